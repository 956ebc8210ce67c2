// Counts what the service does, for an operator's Prometheus to scrape: requests by route
// pattern, connections, the store's queue and commits, outbound exchanges, passkey sign-ins,
// limiter refusals, and the process's memory and threads. Every label value comes from a fixed
// set (route patterns, methods, status codes, provider keys, roads and outcome names), never
// from what a client sent, so no token, code or e-mail address can reach the output.
//
// Threads: routes are registered before requests are counted (the API does it while it builds
// its route table); after that every call is safe from any thread at once. A count is an
// atomic add on a child made on its first use, found by index in the route's slots (method,
// status, provider, outcome). Only a status outside the known set goes through the family's
// own locked lookup, and only route() looks a pattern up, at registration.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vantrelle {

// How an outbound exchange with an identity provider ended.
enum class OutboundOutcome {
  ok,              // a 2xx answer, decoded
  httpError,       // an answer with another status
  badAnswer,       // a 2xx answer whose body did not decode
  timeout,         // the overall time limit ran out
  transportError,  // DNS, connect, TLS or the connection broke
  cancelled,       // the client went away and the exchange was abandoned
};

// How a passkey sign-in ended.
enum class PasskeyOutcome {
  ok,                  // signed in
  expired,             // the sign-in record was absent, expired or already used
  malformed,           // the credential was not an AuthenticationResponseJSON
  unknown_credential,  // no passkey has this credential id
  refused,             // a check of the assertion failed (signature, origin, user handle, ...)
  cloned,              // the sign count did not go forward: a possibly cloned authenticator
};

// Which road a passkey sign-in came by: the service's page in the browser, or an app's own
// prompt.
enum class PasskeyRoad { browser, app };

class Metrics {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // The counters of one route pattern; made by route(), owned by the Metrics.
  struct Route;

  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The counters of a route pattern's path, "/api/v1/auth/{provider}/start"; the same path
  // (served for several methods) gives the same counters. Before requests are counted.
  [[nodiscard]] Route& route(std::string_view pattern);
  // Requests no route took (the router's own 301, 404 and 405): route="unmatched".
  [[nodiscard]] Route& unmatched();

  // HTTP: one answered request, and the requests and connections open now.
  void request(Route& route, std::string_view method, int status, Duration took);
  void requestStarted();
  void requestFinished();
  void connectionOpened();
  void connectionClosed();

  // Store: writes waiting for the store thread, and one committed group of `writes`.
  void storeQueueDepth(std::size_t depth);
  void writeBatch(std::size_t writes, Duration commit);

  // Providers: one outbound exchange of the provider with this key ("github", ...).
  void outbound(std::string_view provider, OutboundOutcome outcome, Duration took);

  // Passkeys: one sign-in attempt that reached its verification, by road and outcome.
  void passkeySignIn(PasskeyRoad road, PasskeyOutcome outcome);

  // API: one request the rate limiter turned away.
  void limiterRefused();

  // Event streams held open to clients.
  void eventStreamOpened();
  void eventStreamClosed();

  // Every family in the Prometheus text format (0.0.4), the process's resident memory and
  // thread count read at this moment.
  [[nodiscard]] std::string scrape() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The Content-Type of scrape()'s text.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Holds one request in flight for its lifetime and measures it; does nothing with no Metrics.
class RequestInFlight {
 public:
  explicit RequestInFlight(Metrics* metrics) : metrics_(metrics) {
    if (metrics_ == nullptr) return;
    metrics_->requestStarted();
    started_ = std::chrono::steady_clock::now();
  }
  ~RequestInFlight() {
    if (metrics_ != nullptr) metrics_->requestFinished();
  }
  RequestInFlight(const RequestInFlight&) = delete;
  RequestInFlight& operator=(const RequestInFlight&) = delete;

  [[nodiscard]] Metrics::Duration elapsed() const {
    return std::chrono::steady_clock::now() - started_;
  }

 private:
  Metrics* metrics_;
  std::chrono::steady_clock::time_point started_{};
};

}  // namespace vantrelle
