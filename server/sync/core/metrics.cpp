/*
 * Turns calls made while the service runs into Prometheus counters, gauges and histograms, and
 * renders them as text on demand. Impl owns one registry; the families and unlabelled metrics in
 * it are held by reference and live as long as it does. Labelled counts take a path of their own:
 * the label values are mapped to small indexes, the indexes pick an atomic slot, and child() fills
 * that slot from the family the first time. Routes must be registered first, since request() needs
 * the Route that route() or unmatched() gives. scrape() refreshes the process gauges and then
 * collects the whole registry.
 */
#include "core/metrics.hpp"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <atomic>
#include <charconv>
#include <deque>
#include <fstream>

#include "core/mutex.hpp"

namespace vantrelle {
namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;
using prometheus::Labels;

// Label values of the method: anything else a client sends counts as "other".
constexpr std::array<std::string_view, 8> kMethods = {"GET",   "HEAD",  "POST",    "PUT",
                                                      "DELETE", "PATCH", "OPTIONS", "other"};

// The statuses the service and its HTTP layer answer with; each has a slot of its own, so
// counting one is an index and an atomic add. Any other code still gets its own label through
// the family's own (locked) lookup.
constexpr std::array<int, 30> kStatuses = {200, 201, 204, 301, 302, 303, 304, 307, 308, 400,
                                           401, 403, 404, 405, 408, 409, 411, 412, 413, 414,
                                           415, 422, 428, 429, 431, 500, 501, 502, 503, 504};

// Provider keys the adapters use; an unknown key is counted as "other".
constexpr std::array<std::string_view, 4> kProviders = {"github", "google", "apple", "other"};

// Indexed by the numeric value of OutboundOutcome, so the order here must match the enum's; a name
// inserted in only one of the two would shift the labels after it.
constexpr std::array<std::string_view, 6> kOutcomes = {
    "ok", "http_error", "bad_answer", "timeout", "transport_error", "cancelled"};

// Indexed by PasskeyOutcome, in the enum's order.
constexpr std::array<std::string_view, 6> kPasskeyOutcomes = {
    "ok", "expired", "malformed", "unknown_credential", "refused", "cloned"};
// Indexed by PasskeyRoad: browser is 0, app is 1.
constexpr std::array<std::string_view, 2> kPasskeyRoads = {"browser", "app"};

// The loop stops short of the last entry, which is the fallback, so the result is a valid index
// for any input. The match is exact and case-sensitive: "PUT" gives 3, while "TRACE" and "put"
// both give 7, "other".
std::size_t methodSlot(std::string_view method) {
  for (std::size_t i = 0; i + 1 < kMethods.size(); ++i) {
    if (kMethods[i] == method) return i;
  }
  return kMethods.size() - 1;
}

// Unlike methodSlot, an unknown status yields the array's size, which is not a valid index; the
// caller must test for it. 404 gives 12, 418 gives 30.
std::size_t statusSlot(int status) {
  for (std::size_t i = 0; i < kStatuses.size(); ++i) {
    if (kStatuses[i] == status) return i;
  }
  return kStatuses.size();
}

// Works as methodSlot does: "apple" gives 2, and a key not listed gives 3, the last entry.
std::size_t providerSlot(std::string_view provider) {
  for (std::size_t i = 0; i + 1 < kProviders.size(); ++i) {
    if (kProviders[i] == provider) return i;
  }
  return kProviders.size() - 1;
}

// Bounds the number of label values a stray status can create: 418 becomes "418", but 0 or 600
// becomes "other".
std::string statusLabel(int status) {
  return status >= 100 && status <= 599 ? std::to_string(status) : std::string("other");
}

double seconds(Metrics::Duration d) { return std::chrono::duration<double>(d).count(); }

// A child of a labelled family, made on first use. Two threads that race to make it get the
// same child back from the family, so the slot may be stored twice, with the same pointer.
template <typename T>
using Slot = std::atomic<T*>;

// The acquire load pairs with the release store, so a thread that sees the pointer also sees the
// finished child behind it. makeLabels runs only when the slot is empty, which spares later calls
// from building label strings. args are passed on to the family's Add, such as the buckets a
// histogram needs.
template <typename T, typename MakeLabels, typename... Args>
T& child(Slot<T>& slot, Family<T>& family, MakeLabels makeLabels, const Args&... args) {
  T* made = slot.load(std::memory_order_acquire);
  if (made == nullptr) {
    made = &family.Add(makeLabels(), args...);
    slot.store(made, std::memory_order_release);
  }
  return *made;
}

// Upper bounds in seconds, from 0.5 ms to 30 s, and they must stay in ascending order. A request
// of 3 ms first counts in the 0.005 bucket; one above 30 s lands only in the implicit +Inf bucket.
const Histogram::BucketBoundaries kRequestBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                     0.025,  0.05,  0.1,    0.25,  0.5,
                                                     1,      2.5,   5,      10,    30};
// Seconds again, but from 0.1 ms to 1 s.
const Histogram::BucketBoundaries kCommitBuckets = {0.0001, 0.00025, 0.0005, 0.001, 0.0025,
                                                    0.005,  0.01,    0.025,  0.05,  0.1,
                                                    0.25,   0.5,     1};
// Numbers of writes, not seconds: a group of 5 first counts in the bucket for 8.
const Histogram::BucketBoundaries kBatchBuckets = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512};
// Seconds, from 25 ms to 30 s.
const Histogram::BucketBoundaries kOutboundBuckets = {0.025, 0.05, 0.1, 0.25, 0.5, 1,
                                                      2.5,   5,    10,  15,   30};

// The resident set in bytes and the thread count, from /proc/self/status; -1 when unread.
struct ProcessFigures {
  // Negative means no figure, which scrape() checks before it touches a gauge.
  double residentBytes = -1;
  double threads = -1;
};

// Blanks are skipped first because from_chars accepts no leading whitespace. Parsing ends at the
// first character that is not part of the number, so "\t  2048 kB" gives 2048. Text with no
// number, or one too large for long long, gives -1.
double leadingNumber(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc{} ? static_cast<double>(value) : -1;
}

// If the file cannot be opened, the loop never runs and both figures stay at -1.
ProcessFigures readProcessFigures() {
  ProcessFigures out;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    const std::string_view l(line);
    if (l.starts_with("VmRSS:")) {
      const double kib = leadingNumber(l.substr(6));
      // The kernel reports this line in units of 1024 bytes, so 2048 becomes 2097152. The check
      // keeps a failed parse from being scaled to -1024.
      if (kib >= 0) out.residentBytes = kib * 1024;
    } else if (l.starts_with("Threads:")) {
      out.threads = leadingNumber(l.substr(8));
    }
  }
  return out;
}

}  // namespace

// Holds a grid of 8 methods by 30 statuses, whose slots start null and are filled by child() as
// combinations occur. The atomics make a Route neither copyable nor movable, so it has to be
// constructed in place and stay there.
struct Metrics::Route {
  Route(std::string path, Histogram& duration) : path(std::move(path)), duration(duration) {}
  const std::string path;
  Histogram& duration;
  std::array<std::array<Slot<Counter>, kStatuses.size()>, kMethods.size()> requests{};
};

struct Metrics::Impl {
  // Must stay the first member: the initialisers below run in declaration order and register with
  // it.
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();

  Family<Counter>& requests = prometheus::BuildCounter()
                                  .Name("vantrelle_sync_http_requests_total")
                                  .Help("HTTP requests answered, by route pattern, method and status.")
                                  .Register(*registry);
  Family<Histogram>& requestDuration =
      prometheus::BuildHistogram()
          .Name("vantrelle_sync_http_request_duration_seconds")
          .Help("Time from routing a request to its answer, by route pattern.")
          .Register(*registry);
  // Metrics without labels get their single child here through Add({}), so they appear in the
  // output from the first scrape, at zero.
  Gauge& inFlight = prometheus::BuildGauge()
                        .Name("vantrelle_sync_http_requests_in_flight")
                        .Help("HTTP requests being handled now.")
                        .Register(*registry)
                        .Add({});
  Gauge& connections = prometheus::BuildGauge()
                           .Name("vantrelle_sync_http_connections_open")
                           .Help("Client connections open now.")
                           .Register(*registry)
                           .Add({});
  Gauge& queueDepth = prometheus::BuildGauge()
                          .Name("vantrelle_sync_store_queue_depth")
                          .Help("Store operations waiting for the store thread.")
                          .Register(*registry)
                          .Add({});
  Histogram& batchSize = prometheus::BuildHistogram()
                             .Name("vantrelle_sync_store_write_batch_size")
                             .Help("Writes committed together in one transaction.")
                             .Register(*registry)
                             .Add({}, kBatchBuckets);
  Histogram& commitDuration = prometheus::BuildHistogram()
                                  .Name("vantrelle_sync_store_commit_duration_seconds")
                                  .Help("Time to commit one group of writes.")
                                  .Register(*registry)
                                  .Add({}, kCommitBuckets);
  Family<Counter>& outbound = prometheus::BuildCounter()
                                  .Name("vantrelle_sync_outbound_exchanges_total")
                                  .Help("Exchanges with identity providers, by provider and outcome.")
                                  .Register(*registry);
  Family<Histogram>& outboundDuration =
      prometheus::BuildHistogram()
          .Name("vantrelle_sync_outbound_exchange_duration_seconds")
          .Help("Duration of exchanges with identity providers, by provider.")
          .Register(*registry);
  Family<Counter>& passkeySignIns =
      prometheus::BuildCounter()
          .Name("vantrelle_sync_passkey_signins_total")
          .Help("Passkey sign-ins that reached their verification, by road and outcome.")
          .Register(*registry);
  Counter& limiterRefusals = prometheus::BuildCounter()
                                 .Name("vantrelle_sync_limiter_refusals_total")
                                 .Help("Requests the per-client rate limiter turned away.")
                                 .Register(*registry)
                                 .Add({});
  Gauge& eventStreams = prometheus::BuildGauge()
                            .Name("vantrelle_sync_event_streams_open")
                            .Help("Event streams held open to clients now.")
                            .Register(*registry)
                            .Add({});
  Gauge& residentMemory = prometheus::BuildGauge()
                              .Name("process_resident_memory_bytes")
                              .Help("Resident memory size in bytes.")
                              .Register(*registry)
                              .Add({});
  Gauge& threads = prometheus::BuildGauge()
                       .Name("process_threads")
                       .Help("Threads of the process.")
                       .Register(*registry)
                       .Add({});

  // The table is only touched under routesMu, by addRoute; a Route it returns is used
  // without the lock afterwards (a deque keeps its elements where they are as it grows).
  Mutex routesMu;
  std::deque<Metrics::Route> routes GUARDED_BY(routesMu);
  // Null until the Metrics constructor sets it; afterwards it is only read, so no lock is needed.
  Metrics::Route* unmatched = nullptr;

  // Indexed by provider, then outcome.
  std::array<std::array<Slot<Counter>, kOutcomes.size()>, kProviders.size()> outboundCounts{};
  std::array<Slot<Histogram>, kProviders.size()> outboundDurations{};
  std::array<std::array<Slot<Counter>, kPasskeyOutcomes.size()>, kPasskeyRoads.size()>
      passkeyCounts{};

  // Registering a path twice returns the first Route, so patterns that differ only in method share
  // counters. The search is linear under the lock, which is acceptable at registration but not per
  // request.
  Metrics::Route& addRoute(std::string path) EXCLUDES(routesMu) {
    MutexLock lock(routesMu);
    for (Metrics::Route& route : routes) {
      if (route.path == path) return route;
    }
    // The label takes a copy of path, so this must come before the move in the next statement.
    Histogram& duration = requestDuration.Add({{"route", path}}, kRequestBuckets);
    return routes.emplace_back(std::move(path), duration);
  }
};

Metrics::Metrics() : impl_(std::make_unique<Impl>()) {
  impl_->unmatched = &impl_->addRoute("unmatched");
}

// Defaulted here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
Metrics::~Metrics() = default;

Metrics::Route& Metrics::route(std::string_view pattern) {
  // The router's patterns start with their method: "GET /api/v1/health".
  const std::size_t blank = pattern.find(' ');
  // "GET /api/v1/health" loses its first 4 characters and becomes "/api/v1/health"; a pattern
  // without a blank is kept whole.
  if (blank != std::string_view::npos) pattern.remove_prefix(blank + 1);
  return impl_->addRoute(std::string(pattern));
}

Metrics::Route& Metrics::unmatched() { return *impl_->unmatched; }

// A GET answered 404 increments requests[0][12]. A PUT answered 418 has no slot and asks the
// family on every call, which returns the same child for equal labels. The duration is observed
// per route only, with methods and statuses mixed.
void Metrics::request(Route& route, std::string_view method, int status, Duration took) {
  const std::size_t m = methodSlot(method);
  const auto labels = [&] {
    return Labels{{"route", route.path},
                  {"method", std::string(kMethods[m])},
                  {"status", statusLabel(status)}};
  };
  const std::size_t s = statusSlot(status);
  if (s < kStatuses.size()) {
    child(route.requests[m][s], impl_->requests, labels).Increment();
  } else {
    impl_->requests.Add(labels()).Increment();
  }
  route.duration.Observe(seconds(took));
}

void Metrics::requestStarted() { impl_->inFlight.Increment(); }
void Metrics::requestFinished() { impl_->inFlight.Decrement(); }
void Metrics::connectionOpened() { impl_->connections.Increment(); }
void Metrics::connectionClosed() { impl_->connections.Decrement(); }

// Sets an absolute depth rather than adding to it, so the latest call wins.
void Metrics::storeQueueDepth(std::size_t depth) {
  impl_->queueDepth.Set(static_cast<double>(depth));
}

void Metrics::writeBatch(std::size_t writes, Duration commit) {
  impl_->batchSize.Observe(static_cast<double>(writes));
  impl_->commitDuration.Observe(seconds(commit));
}

void Metrics::outbound(std::string_view provider, OutboundOutcome outcome, Duration took) {
  const std::size_t p = providerSlot(provider);
  const auto o = static_cast<std::size_t>(outcome);
  // Guards the array indexes below; a value outside the enum's range records neither count nor
  // duration.
  if (o >= kOutcomes.size()) return;
  child(impl_->outboundCounts[p][o], impl_->outbound, [&] {
    return Labels{{"provider", std::string(kProviders[p])}, {"outcome", std::string(kOutcomes[o])}};
  }).Increment();
  // The duration has no outcome label, so timeouts and failures share a histogram with successes.
  child(impl_->outboundDurations[p], impl_->outboundDuration,
        [&] { return Labels{{"provider", std::string(kProviders[p])}}; }, kOutboundBuckets)
      .Observe(seconds(took));
}

void Metrics::passkeySignIn(PasskeyRoad road, PasskeyOutcome outcome) {
  const auto r = static_cast<std::size_t>(road);
  const auto o = static_cast<std::size_t>(outcome);
  // Both indexes are checked before either is used; a negative enum value would wrap to a huge
  // size_t and be caught too.
  if (r >= kPasskeyRoads.size() || o >= kPasskeyOutcomes.size()) return;
  child(impl_->passkeyCounts[r][o], impl_->passkeySignIns, [&] {
    return Labels{{"road", std::string(kPasskeyRoads[r])},
                  {"outcome", std::string(kPasskeyOutcomes[o])}};
  }).Increment();
}

void Metrics::limiterRefused() { impl_->limiterRefusals.Increment(); }
void Metrics::eventStreamOpened() { impl_->eventStreams.Increment(); }
void Metrics::eventStreamClosed() { impl_->eventStreams.Decrement(); }

std::string Metrics::scrape() const {
  const ProcessFigures figures = readProcessFigures();
  // A figure that could not be read leaves the gauge at its previous value. Both gauges are set
  // before Collect() so that this scrape already shows them.
  if (figures.residentBytes >= 0) impl_->residentMemory.Set(figures.residentBytes);
  if (figures.threads >= 0) impl_->threads.Set(figures.threads);
  return prometheus::TextSerializer{}.Serialize(impl_->registry->Collect());
}

}  // namespace vantrelle
