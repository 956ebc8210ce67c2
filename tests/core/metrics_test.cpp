// The metrics unit: the families and their types, label values kept to fixed sets, counts that
// stay exact across threads, and the process figures read at scrape time.
#include "core/metrics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scrape.hpp"

namespace vantrelle {
namespace {

using namespace std::chrono_literals;
using ::test::Scrape;

// Scrapes once before anything is recorded and once after, then compares the families with a fixed
// table. A family added to Metrics has to be added to the table too, since the count at the end
// must agree.
TEST(MetricsTest, EveryFamilyIsExposedWithItsType) {
  Metrics metrics;
  // A labelled family shows once it has a child; the others show from the start, at zero.
  const Scrape fresh(metrics.scrape());
  EXPECT_EQ(fresh.value("vantrelle_sync_limiter_refusals_total"), 0);
  EXPECT_EQ(fresh.value("vantrelle_sync_event_streams_open"), 0);
  EXPECT_EQ(fresh.value("vantrelle_sync_store_write_batch_size_count"), 0);
  // The `unmatched` route has its duration series from construction, so this labelled histogram
  // reads zero instead of being absent.
  EXPECT_EQ(fresh.value("vantrelle_sync_http_request_duration_seconds_count{route=\"unmatched\"}"),
            0);

  // One request and one outbound exchange give the remaining labelled families their first child.
  // Without them the request counter and both outbound families would be missing from the second
  // scrape.
  metrics.request(metrics.unmatched(), "GET", 404, 1ms);
  metrics.outbound("github", OutboundOutcome::ok, 1ms);
  const Scrape scrape(metrics.scrape());
  const std::pair<const char*, const char*> expected[] = {
      {"vantrelle_sync_http_requests_total", "counter"},
      {"vantrelle_sync_http_request_duration_seconds", "histogram"},
      {"vantrelle_sync_http_requests_in_flight", "gauge"},
      {"vantrelle_sync_http_connections_open", "gauge"},
      {"vantrelle_sync_store_queue_depth", "gauge"},
      {"vantrelle_sync_store_write_batch_size", "histogram"},
      {"vantrelle_sync_store_commit_duration_seconds", "histogram"},
      {"vantrelle_sync_outbound_exchanges_total", "counter"},
      {"vantrelle_sync_outbound_exchange_duration_seconds", "histogram"},
      {"vantrelle_sync_limiter_refusals_total", "counter"},
      {"vantrelle_sync_event_streams_open", "gauge"},
      {"process_resident_memory_bytes", "gauge"},
      {"process_threads", "gauge"},
  };
  for (const auto& [name, type] : expected) {
    SCOPED_TRACE(name);
    // The ASSERT has to come first: `at` throws on a missing name, and the trace would then not
    // say which family it was.
    ASSERT_TRUE(scrape.types.contains(name));
    EXPECT_EQ(scrape.types.at(name), type);
  }
  // Catches a family that is exposed but not in the table, which the loop above cannot see.
  EXPECT_EQ(scrape.types.size(), std::size(expected));
}

// The route label is the pattern without its method, and the method label comes from what is
// passed to request(). So `health`, registered for GET, can still count a HEAD.
TEST(MetricsTest, RequestsAreCountedByRoutePatternMethodAndStatus) {
  Metrics metrics;
  // A pattern served for two methods is one route.
  Metrics::Route& get = metrics.route("GET /api/v1/auth/{provider}/callback");
  Metrics::Route& post = metrics.route("POST /api/v1/auth/{provider}/callback");
  // Compared by address: both calls must hand back one and the same Route object. `get` is used
  // again after `health` has been registered, so adding a route must leave earlier references
  // valid.
  EXPECT_EQ(&get, &post);
  Metrics::Route& health = metrics.route("GET /api/v1/health");
  EXPECT_NE(&health, &get);

  metrics.request(get, "GET", 302, 2ms);
  metrics.request(post, "POST", 302, 3ms);
  metrics.request(post, "POST", 302, 1ms);
  metrics.request(health, "HEAD", 200, 1ms);
  metrics.request(metrics.unmatched(), "GET", 404, 1ms);

  const Scrape scrape(metrics.scrape());
  const std::string callback = "route=\"/api/v1/auth/{provider}/callback\"";
  EXPECT_EQ(scrape.value("vantrelle_sync_http_requests_total{method=\"GET\"," + callback +
                         ",status=\"302\"}"),
            1);
  EXPECT_EQ(scrape.value("vantrelle_sync_http_requests_total{method=\"POST\"," + callback +
                         ",status=\"302\"}"),
            2);
  EXPECT_EQ(scrape.value("vantrelle_sync_http_requests_total{method=\"HEAD\","
                         "route=\"/api/v1/health\",status=\"200\"}"),
            1);
  EXPECT_EQ(scrape.value("vantrelle_sync_http_requests_total{method=\"GET\","
                         "route=\"unmatched\",status=\"404\"}"),
            1);
  EXPECT_EQ(scrape.value("vantrelle_sync_http_request_duration_seconds_count{" + callback + "}"), 3);
  // The durations are 2 + 3 + 1 = 6 ms over both methods, exposed in seconds. The comparison
  // allows for rounding in the floating-point sum.
  EXPECT_NEAR(*scrape.value("vantrelle_sync_http_request_duration_seconds_sum{" + callback + "}"),
              0.006, 1e-9);
  // Buckets are cumulative and the histogram is not split by method: of 2, 3 and 1 ms, two lie at
  // or below 2.5 ms.
  EXPECT_EQ(scrape.value("vantrelle_sync_http_request_duration_seconds_bucket{" + callback +
                         ",le=\"0.0025\"}"),
            2);
}

// A label value never carries what a client sent: methods, statuses and provider keys outside
// the known sets collapse to "other".
TEST(MetricsTest, LabelValuesComeOnlyFromFixedSets) {
  Metrics metrics;
  Metrics::Route& route = metrics.unmatched();
  // Only the unknown part collapses: the method becomes `other` while the status stays 404. The
  // next call is the reverse, a known method with a status outside the set.
  metrics.request(route, "BREW-secret-token", 404, 1ms);
  metrics.request(route, "GET", 999, 1ms);
  metrics.request(route, "GET", 418, 1ms);  // a real code without a slot of its own
  metrics.outbound("ada@example.test", OutboundOutcome::ok, 10ms);

  const std::string text = metrics.scrape();
  // The raw text is searched as well as the parsed values, so a client's string would be found
  // wherever in the scrape it had ended up.
  EXPECT_EQ(text.find("BREW"), std::string::npos);
  EXPECT_EQ(text.find("ada@example.test"), std::string::npos);
  // The process figures (resident bytes) may hold any digits: look for the label only.
  EXPECT_EQ(text.find("\"999\""), std::string::npos);
  const Scrape scrape(text);
  EXPECT_EQ(scrape.value("vantrelle_sync_http_requests_total{method=\"other\","
                         "route=\"unmatched\",status=\"404\"}"),
            1);
  EXPECT_EQ(scrape.value("vantrelle_sync_http_requests_total{method=\"GET\","
                         "route=\"unmatched\",status=\"other\"}"),
            1);
  EXPECT_EQ(scrape.value("vantrelle_sync_http_requests_total{method=\"GET\","
                         "route=\"unmatched\",status=\"418\"}"),
            1);
  EXPECT_EQ(scrape.value("vantrelle_sync_outbound_exchanges_total{outcome=\"ok\","
                         "provider=\"other\"}"),
            1);
}

TEST(MetricsTest, OutboundExchangesByProviderAndOutcome) {
  Metrics metrics;
  const std::pair<OutboundOutcome, const char*> outcomes[] = {
      {OutboundOutcome::ok, "ok"},
      {OutboundOutcome::httpError, "http_error"},
      {OutboundOutcome::badAnswer, "bad_answer"},
      {OutboundOutcome::timeout, "timeout"},
      {OutboundOutcome::transportError, "transport_error"},
      {OutboundOutcome::cancelled, "cancelled"},
  };
  // One exchange for each outcome, so that each count below must be exactly 1 and none can stand
  // in for another.
  for (const auto& [outcome, name] : outcomes) metrics.outbound("google", outcome, 20ms);
  metrics.outbound("github", OutboundOutcome::ok, 20ms);
  metrics.outbound("github", OutboundOutcome::ok, 40ms);

  const Scrape scrape(metrics.scrape());
  for (const auto& [outcome, name] : outcomes) {
    SCOPED_TRACE(name);
    EXPECT_EQ(scrape.value("vantrelle_sync_outbound_exchanges_total{outcome=\"" +
                           std::string(name) + "\",provider=\"google\"}"),
              1);
  }
  EXPECT_EQ(scrape.value("vantrelle_sync_outbound_exchanges_total{outcome=\"ok\","
                         "provider=\"github\"}"),
            2);
  // The duration histogram is labelled by provider alone, so failed, timed out and cancelled
  // exchanges are timed along with the good one: six in all.
  EXPECT_EQ(scrape.value("vantrelle_sync_outbound_exchange_duration_seconds_count{"
                         "provider=\"google\"}"),
            6);
  // 20 ms + 40 ms = 0.06 s; the 20 ms exchanges of the other provider must not leak in.
  EXPECT_NEAR(*scrape.value("vantrelle_sync_outbound_exchange_duration_seconds_sum{"
                            "provider=\"github\"}"),
              0.06, 1e-9);
  // No exchange was made with this provider, so it has no series at all. An absent value is empty,
  // which is different from a zero.
  EXPECT_FALSE(scrape.value("vantrelle_sync_outbound_exchange_duration_seconds_count{"
                            "provider=\"apple\"}"));
}

TEST(MetricsTest, GaugesFollowWhatIsOpenNow) {
  Metrics metrics;
  metrics.connectionOpened();
  metrics.connectionOpened();
  metrics.connectionClosed();
  metrics.eventStreamOpened();
  metrics.storeQueueDepth(7);
  // The depth is set, not added to: after 7 and then 3 the gauge reads 3, not 10.
  metrics.storeQueueDepth(3);
  {
    // Each guard counts up when made and down when destroyed, so the scrape has to be taken inside
    // the block. After the closing brace the gauge must be back at zero.
    const RequestInFlight first(&metrics);
    const RequestInFlight second(&metrics);
    const Scrape during(metrics.scrape());
    EXPECT_EQ(during.value("vantrelle_sync_http_requests_in_flight"), 2);
  }
  const RequestInFlight off(nullptr);  // metrics off: nothing to count into

  const Scrape scrape(metrics.scrape());
  EXPECT_EQ(scrape.value("vantrelle_sync_http_requests_in_flight"), 0);
  // Two opened and one closed leave one.
  EXPECT_EQ(scrape.value("vantrelle_sync_http_connections_open"), 1);
  EXPECT_EQ(scrape.value("vantrelle_sync_event_streams_open"), 1);
  EXPECT_EQ(scrape.value("vantrelle_sync_store_queue_depth"), 3);
}

// The batches hold 1 + 3 + 40 = 44 writes, two of them no larger than 4. Their commits took 0.2 +
// 2 + 20 = 22.2 ms, or 0.0222 s, and two of them fall within the 2.5 ms bucket.
TEST(MetricsTest, WriteBatchesAndCommitDurations) {
  Metrics metrics;
  metrics.writeBatch(1, 200us);
  metrics.writeBatch(3, 2ms);
  metrics.writeBatch(40, 20ms);
  metrics.limiterRefused();

  const Scrape scrape(metrics.scrape());
  EXPECT_EQ(scrape.value("vantrelle_sync_store_write_batch_size_count"), 3);
  EXPECT_EQ(scrape.value("vantrelle_sync_store_write_batch_size_sum"), 44);
  EXPECT_EQ(scrape.value("vantrelle_sync_store_write_batch_size_bucket{le=\"4\"}"), 2);
  EXPECT_EQ(scrape.value("vantrelle_sync_store_write_batch_size_bucket{le=\"+Inf\"}"), 3);
  EXPECT_EQ(scrape.value("vantrelle_sync_store_commit_duration_seconds_bucket{le=\"0.0025\"}"), 2);
  EXPECT_NEAR(*scrape.value("vantrelle_sync_store_commit_duration_seconds_sum"), 0.0222, 1e-9);
  EXPECT_EQ(scrape.value("vantrelle_sync_limiter_refusals_total"), 1);
}

// Children are made on first use from many threads at once: every count lands in one child.
TEST(MetricsTest, CountsFromManyThreadsAreExact) {
  Metrics metrics;
  Metrics::Route& route = metrics.route("GET /api/v1/me");
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        metrics.request(route, "GET", 200, 1us);
        // This status has no slot of its own, so its child is made on first use, here with eight
        // threads arriving at once. Two children for one label set would split the count.
        metrics.request(route, "GET", 418, 1us);
        metrics.outbound("apple", OutboundOutcome::timeout, 1ms);
        metrics.connectionOpened();
        metrics.connectionClosed();
      }
    });
  }
  std::string during;
  // These texts are thrown away, as their counts depend on timing. What matters is that scraping
  // while others count neither breaks nor loses anything in the final figures.
  for (int i = 0; i < 20; ++i) during = metrics.scrape();  // scrapes race the counting
  for (std::thread& t : threads) t.join();

  const Scrape scrape(metrics.scrape());
  // 8 threads × 2,000 rounds = 16,000 for each series. The duration count is twice that, 32,000,
  // because both statuses go to the same route. The final scrape is read only after all threads
  // are joined.
  const double total = kThreads * kEach;
  EXPECT_EQ(scrape.value("vantrelle_sync_http_requests_total{method=\"GET\","
                         "route=\"/api/v1/me\",status=\"200\"}"),
            total);
  EXPECT_EQ(scrape.value("vantrelle_sync_http_requests_total{method=\"GET\","
                         "route=\"/api/v1/me\",status=\"418\"}"),
            total);
  EXPECT_EQ(scrape.value("vantrelle_sync_http_request_duration_seconds_count{"
                         "route=\"/api/v1/me\"}"),
            2 * total);
  EXPECT_EQ(scrape.value("vantrelle_sync_outbound_exchanges_total{outcome=\"timeout\","
                         "provider=\"apple\"}"),
            total);
  EXPECT_EQ(scrape.value("vantrelle_sync_http_connections_open"), 0);
}

TEST(MetricsTest, ProcessFiguresAreReadAtScrapeTime) {
  // A sanitizer runtime starts a helper thread of its own at the first thread creation; have
  // that happen before the first reading.
  std::thread([] {}).join();
  Metrics metrics;
  const Scrape before(metrics.scrape());
  ASSERT_TRUE(before.value("process_resident_memory_bytes"));
  ASSERT_TRUE(before.value("process_threads"));
  // Over 1 MiB shows that the figure is in bytes: a process of ordinary size counted in KiB or
  // pages would stay below this.
  EXPECT_GT(*before.value("process_resident_memory_bytes"), 1024 * 1024);
  const double threads = *before.value("process_threads");
  EXPECT_GE(threads, 1);

  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // The thread sleeps until `release` is set, so it is sure to exist while the next scrape reads
  // the thread count.
  std::thread extra([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  });
  const Scrape during(metrics.scrape());
  // An EXPECT on purpose fits here: leaving the test early with `extra` still joinable would end
  // the program through std::terminate.
  EXPECT_EQ(during.value("process_threads"), threads + 1);
  {
    // The flag is changed under the mutex the waiter checks it with. Otherwise the change and the
    // notify could fall between its check and its sleep, and the join below would hang.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  extra.join();
}

}  // namespace
}  // namespace vantrelle
