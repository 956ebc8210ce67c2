// The metrics listener: an HTTP server of its own, on one I/O thread, that answers GET (and
// HEAD) /metrics with the scrape and 404 to everything else. It shares no route, thread or
// connection with the API's listener, so a scraper never reaches the API and a client of the
// API never reaches the metrics.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "core/error.hpp"
#include "core/metrics.hpp"
#include "http/http.hpp"
#include "http/http_server.hpp"

namespace vantrelle {

// The metrics listener's answer to one request.
void serveMetrics(const Metrics& metrics, const Request& r, Response& w);

class MetricsListener {
 public:
  // Binds `address` ("host:port") and serves `metrics` on a thread of its own; the listener's
  // threads never take SIGINT or SIGTERM. The error names the bind or address failure.
  [[nodiscard]] static Result<std::unique_ptr<MetricsListener>> Start(const std::string& address,
                                                                      const Metrics& metrics);
  // Stops serving and waits for the thread.
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  [[nodiscard]] std::uint16_t port() const { return http_.port(); }

 private:
  explicit MetricsListener(const Metrics& metrics);

  HttpServer http_;
  std::thread serving_;
};

}  // namespace vantrelle
