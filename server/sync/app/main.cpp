// Entry point: reads the configuration, opens the store behind its queue, serves HTTP, and
// stops in order on the first SIGINT or SIGTERM (listener closed, requests in progress given
// 10 seconds, store closed last). A configuration, database or listening error is fatal: one
// line, status 1. With arguments it runs one operator command on the configured database
// instead and exits.
//
// Threads, and all of them: this one, which runs serve() and is one of the I/O threads; the
// other I/O threads; the store thread of the queue; the outbound thread of httpClient(); the
// control thread, which waits for the stop signal and runs the graceful stop; and the
// housekeeping thread, which sleeps between hourly purges; with metrics on, the metrics
// listener's own I/O thread; on PostgreSQL, the event relay's channel thread. None is started
// per request.
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <stop_token>
#include <string>
#include <thread>

#include "store/backup.hpp"
#include "app/config.hpp"
#include "app/metrics_listener.hpp"
#include "api/event_relay.hpp"
#include "api/server.hpp"
#include "http/http_server.hpp"
#include "core/log.hpp"
#include "providers/outbound.hpp"
#include "store/postgres.hpp"
#include "store/store.hpp"
#include "store/store_queue.hpp"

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
  // Both read an SQLite file; a PostgreSQL database has its own tools for either.
  if ((command == "backup" || command == "check") && isPostgresURI(configuredDatabase())) {
    logf("{}失败：SYNC_DB 是 PostgreSQL 数据库，请用 PostgreSQL 自己的工具（pg_dump、pg_amcheck）",
         command == "backup" ? "备份" : "检查");
    return 1;
  }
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
  if (cfg.Passkeys) out += out.size() > 1 ? " passkey" : "passkey";
  return out + "]";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) return runCommand(std::span<char* const>(argv + 1, static_cast<std::size_t>(argc - 1)));

  std::signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();
  (void)httpClient();

  Result<Config> cfg = loadConfig();
  if (!cfg) fatalf("配置错误：{}", cfg.error().message);

  const StoreOptions storeOptions{.sessionIdleDays = cfg->SessionIdleDays};
  Result<std::unique_ptr<Store>> store =
      isPostgresURI(cfg->DBPath)
          ? OpenPostgresStore(
                cfg->DBPath, storeOptions,
                PostgresOptions{.poolSize = cfg->DBPool,
                                .timeout = std::chrono::seconds(cfg->DBTimeoutSeconds)})
          : OpenStore(cfg->DBPath, storeOptions);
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

  // From here on only the queue's store thread uses the Store.
  StoreQueue queue(**store, StoreQueueOptions{.metrics = metrics.get()});

  // On PostgreSQL other instances may share the database: the event hub's news goes to them
  // and theirs comes in over a channel of its own (api/event_relay).
  std::unique_ptr<EventRelay> relay;
  if (isPostgresURI(cfg->DBPath)) {
    relay = std::make_unique<EventRelay>(EventRelayOptions{
        .uri = cfg->DBPath, .timeout = std::chrono::seconds(cfg->DBTimeoutSeconds)});
  }

  const std::string listen = cfg->Listen;
  const std::string providers = providerList(*cfg);
  const Server server(
      ServerOptions{.BaseURL = std::move(cfg->BaseURL),
                    .Providers = std::move(cfg->Providers),
                    .Passkeys = std::move(cfg->Passkeys),
                    .Meter = metrics.get(),
                    .MaxEventStreams = cfg->EventStreams,
                    .EventOutlet = relay.get(),
                    // On PostgreSQL every instance counts into one window per client.
                    .SharedLimiter = isPostgresURI(cfg->DBPath)},
      queue);
  if (relay) relay->start(server.events());

  HttpServerOptions options;
  options.metrics = metrics.get();
  options.ioThreads = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u);
  options.maxConnections = cfg->MaxConnections;
  HttpServer http([&server](Request& r, Response& w) { return server.ServeHTTP(r, w); },
                  [&server](Request& r) { return server.bodyLimit(r); },
                  options, [&server](Request& r) { return server.admit(r); });

  // The registration: from here on SIGINT and SIGTERM only ever reach `signals`, whichever
  // thread they are delivered to, until the process ends. The first one starts the graceful
  // stop on the control thread; the set is not waited on again, so later ones are taken and
  // dropped.
  boost::asio::io_context control(1);
  boost::asio::signal_set signals(control, SIGINT, SIGTERM);
  std::stop_source stop;
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    stop.request_stop();
    // Streams have no end of their own to wait for: they end now, not after the grace.
    server.closeEventStreams();
    // Blocks this thread, which runs nothing else, until the requests in progress have
    // finished or the grace has passed; then serve() returns.
    http.shutdown(kShutdownGrace);
    control.stop();
  });
  std::thread watcher([&control] { control.run(); });

  // Returns at its next wait once the stop is requested; nothing waits for it.
  std::thread([&queue, token = stop.get_token()] { queue.housekeeping(token); }).detach();

  logf("vantrelle-sync 监听 {}，登录方式：{}", listen, providers);

  if (Status bound = http.listen(listen); !bound) fatalf("服务退出：{}", bound.error().message);
  if (Status served = http.serve(); !served) fatalf("服务退出：{}", served.error().message);

  watcher.join();
  if (relay) relay->stop();
  // Work still queued for requests the grace cut off fails with "database is closed".
  (void)queue.close();
  // Requests cut off by the stop may still be suspended in the server: end without running
  // their clean-up.
  std::_Exit(0);
}
