// Entry point: reads the configuration, opens the store, serves HTTP, and stops in order on
// the first SIGINT or SIGTERM (listener closed, requests in progress given 10 seconds, store
// closed last). A configuration, database or listening error is fatal: one line, status 1.
// With arguments it runs one operator command on the configured database instead and exits.
#include <pthread.h>
#include <sys/resource.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>
#include <span>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "store/backup.hpp"
#include "app/config.hpp"
#include "app/metrics_listener.hpp"
#include "api/server.hpp"
#include "http/http_server.hpp"
#include "core/log.hpp"
#include "providers/outbound.hpp"
#include "store/store.hpp"

namespace {

using namespace vantrelle;

constexpr std::chrono::seconds kShutdownGrace{10};

constexpr const char* kUsage =
    "用法：vantrelle-sync                 运行服务（配置只来自环境变量）\n"
    "      vantrelle-sync backup 目标文件  把 SYNC_DB 的数据库在线备份到一个新文件\n"
    "      vantrelle-sync check            检查 SYNC_DB 的数据库是否完好\n";

// The database the service would open: SYNC_DB exactly as loadConfig reads it.
std::string configuredDatabase() { return env("SYNC_DB", "sync.db"); }

// One operator command; returns the exit status: 0 done, 1 failed, 2 not understood.
int runCommand(std::span<char* const> args) {
  const std::string_view command = args[0];
  if (command == "backup" && args.size() == 2) {
    const std::string dest = args[1];
    if (Status done = BackupDatabase(configuredDatabase(), dest); !done) {
      logf("备份失败：{}", done.error().message);
      return 1;
    }
    logf("备份完成：{}", dest);
    return 0;
  }
  if (command == "check" && args.size() == 1) {
    if (Status checked = CheckDatabase(configuredDatabase()); !checked) {
      logf("检查失败：{}", checked.error().message);
      return 1;
    }
    std::puts("ok");
    return 0;
  }
  std::fputs(kUsage, stderr);
  return 2;
}

// Many kept-alive connections need many descriptors: take what the hard limit allows.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::string providerList(const Config& cfg) {
  std::string out = "[";
  for (const auto& [key, provider] : cfg.Providers) {
    if (out.size() > 1) out += ' ';
    out += key;
  }
  return out + "]";
}

// Blocks SIGINT and SIGTERM in this thread and every thread started after it; one thread
// takes them with sigwait. The first cancels `stop`; later ones are taken and ignored.
class StopSignals {
 public:
  explicit StopSignals(std::stop_source stop) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    std::thread([set = set_, stop]() mutable {
      while (true) {
        int signal = 0;
        if (sigwait(&set, &signal) == 0) stop.request_stop();
      }
    }).detach();
  }

 private:
  sigset_t set_{};
};

// Interim wiring, until the Server's handlers are coroutines themselves. The synchronous
// ServeHTTP runs on a fixed set of threads of its own, and the connection resumes on its
// strand with the answer: the I/O threads stay free while a request waits on the store or a
// provider, so health, the stop and every other connection go on meanwhile.
constexpr unsigned kBlockingThreads = 64;

boost::asio::awaitable<void> serveBlocking(boost::asio::thread_pool& pool, const Server& server,
                                           Request& r, Response& w) {
  namespace asio = boost::asio;
  std::exception_ptr thrown;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto resume) {
        asio::post(pool, [&, resume = std::move(resume)]() mutable {
          try {
            server.ServeHTTP(r, w);
          } catch (...) {
            thrown = std::current_exception();
          }
          const auto strand = asio::get_associated_executor(resume);
          asio::dispatch(strand, std::move(resume));
        });
      },
      asio::use_awaitable);
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) return runCommand(std::span<char* const>(argv + 1, static_cast<std::size_t>(argc - 1)));

  std::signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();
  (void)httpClient();

  Result<Config> cfg = loadConfig();
  if (!cfg) fatalf("配置错误：{}", cfg.error().message);

  Result<std::unique_ptr<Store>> store = OpenStore(cfg->DBPath);
  if (!store) fatalf("打开数据库失败：{}", store.error().message);

  // Metrics are off, and nothing of them exists, unless SYNC_METRICS_LISTEN names an address;
  // their listener is bound before the API's, and failing to bind it ends the start.
  std::unique_ptr<Metrics> metrics;
  std::unique_ptr<MetricsListener> metricsListener;
  if (!cfg->MetricsListen.empty()) {
    metrics = std::make_unique<Metrics>();
    logf("vantrelle-sync 指标监听 {}", cfg->MetricsListen);
    Result<std::unique_ptr<MetricsListener>> started =
        MetricsListener::Start(cfg->MetricsListen, *metrics);
    if (!started) fatalf("指标服务退出：{}", started.error().message);
    metricsListener = std::move(*started);
  }

  const std::string listen = cfg->Listen;
  const std::string providers = providerList(*cfg);
  const Server server(
      ServerOptions{.BaseURL = std::move(cfg->BaseURL),
                    .Providers = std::move(cfg->Providers),
                    .Meter = metrics.get()},
      **store);

  HttpServerOptions options;
  options.ioThreads = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u);
  // The server's threads start here; they must never take a stop signal themselves, so they
  // start with both blocked, while this thread keeps the default until the registration.
  sigset_t stopSet;
  sigemptyset(&stopSet);
  sigaddset(&stopSet, SIGINT);
  sigaddset(&stopSet, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSet, nullptr);
  boost::asio::thread_pool blocking(kBlockingThreads);
  HttpServer http([&server, &blocking](Request& r, Response& w) {
                    return serveBlocking(blocking, server, r, w);
                  },
                  [&server](std::string_view method, std::string_view path) {
                    return server.bodyLimit(method, path);
                  },
                  options);
  pthread_sigmask(SIG_UNBLOCK, &stopSet, nullptr);

  std::stop_source stop;
  StopSignals signals(stop);

  std::thread([&store, token = stop.get_token()] { (*store)->Housekeeping(token); }).detach();

  std::mutex mu;
  std::condition_variable_any stopped;
  std::thread watcher([&] {
    std::unique_lock lock(mu);
    std::stop_token token = stop.get_token();
    stopped.wait(lock, token, [] { return false; });
    lock.unlock();
    http.shutdown(kShutdownGrace);
  });

  logf("vantrelle-sync 监听 {}，登录方式：{}", listen, providers);

  if (Status bound = http.listen(listen); !bound) fatalf("服务退出：{}", bound.error().message);
  if (Status served = http.serve(); !served) fatalf("服务退出：{}", served.error().message);

  watcher.join();
  (void)(*store)->Close();
  // Requests cut off by the stop may still be suspended in the server: end without running
  // their clean-up.
  std::_Exit(0);
}
