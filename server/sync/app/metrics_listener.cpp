#include "app/metrics_listener.hpp"

#include <pthread.h>
#include <signal.h>

#include "core/log.hpp"

namespace vantrelle {
namespace {

HttpServerOptions listenerOptions() {
  HttpServerOptions options;
  options.ioThreads = 1;  // a scrape every few seconds, from one or two scrapers
  return options;
}

// A scrape reads /proc and formats text, a matter of microseconds: it runs on the listener's
// own I/O thread, never near the API's.
boost::asio::awaitable<void> answer(const Metrics& metrics, Request& r, Response& w) {
  serveMetrics(metrics, r, w);
  co_return;
}

// SIGINT and SIGTERM blocked in this thread while it lives, and so in every thread it starts.
class StopSignalsBlocked {
 public:
  StopSignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
  }
  ~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  StopSignalsBlocked(const StopSignalsBlocked&) = delete;
  StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

 private:
  sigset_t previous_{};
};

}  // namespace

void serveMetrics(const Metrics& metrics, const Request& r, Response& w) {
  if ((r.method == "GET" || r.method == "HEAD") && r.path == "/metrics") {
    w.status = 200;
    w.set("Content-Type", std::string(kMetricsContentType));
    w.set("Cache-Control", "no-store");
    w.body = metrics.scrape();
    return;
  }
  w.status = 404;
  w.set("Content-Type", "text/plain; charset=utf-8");
  w.body = "404 page not found\n";
}

MetricsListener::MetricsListener(const Metrics& metrics)
    : http_([&metrics](Request& r, Response& w) { return answer(metrics, r, w); },
            [](Request&) -> std::size_t { return 0; },
            listenerOptions()) {}

Result<std::unique_ptr<MetricsListener>> MetricsListener::Start(const std::string& address,
                                                                const Metrics& metrics) {
  const StopSignalsBlocked blocked;
  std::unique_ptr<MetricsListener> listener(new MetricsListener(metrics));
  if (Status bound = listener->http_.listen(address); !bound) {
    return std::unexpected(bound.error());
  }
  MetricsListener* self = listener.get();
  listener->serving_ = std::thread([self] {
    // A failure after the start ends the metrics only; the API keeps serving.
    if (Status served = self->http_.serve(); !served) {
      logf("指标服务退出：{}", served.error().message);
    }
  });
  return listener;
}

MetricsListener::~MetricsListener() {
  http_.shutdown(std::chrono::seconds(1));
  if (serving_.joinable()) serving_.join();
}

}  // namespace vantrelle
