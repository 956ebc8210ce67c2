// What the store queue tells the metrics: its depth as work queues and is taken, and the size
// and duration of every group commit, failed ones included.
#include <gtest/gtest.h>

#include "core/metrics.hpp"
#include "scrape.hpp"
#include "store_fixture.hpp"

namespace vantrelle::testing_store {
namespace {

constexpr const char* kDepth = "vantrelle_sync_store_queue_depth";
constexpr const char* kBatchCount = "vantrelle_sync_store_write_batch_size_count";
constexpr const char* kBatchSum = "vantrelle_sync_store_write_batch_size_sum";
constexpr const char* kCommitCount = "vantrelle_sync_store_commit_duration_seconds_count";

class QueueMetricsTest : public StoreTest {
 protected:
  ::test::Scrape scrape() const { return ::test::Scrape(metrics_.scrape()); }
  auto put(const std::string& user) {
    return [user](Store& store) { return store.PutSettings(user, "{}", "phone"); };
  }

  // The fixture's queue_ would outlive metrics_ (a base's members go last): closed here first.
  void TearDown() override { queue_.reset(); }

  Metrics metrics_;
};

TEST_F(QueueMetricsTest, BatchesShowInTheHistogramAndTheDepthFollowsTheQueue) {
  constexpr std::size_t kWriters = 40;
  constexpr std::size_t kReads = 3;
  for (std::size_t i = 0; i < kWriters; ++i) addUser(fmt::format("u{}", i));
  StoreQueue& queue = startQueue({.maxBatch = 16, .metrics = &metrics_});
  Answers<Result<Settings>> writes(kWriters);
  Answers<Result<Settings>> reads(kReads);
  {
    Gate gate(queue);
    // The store thread holds the gate's read, so everything below waits in the queue.
    for (std::size_t i = 0; i < kWriters; ++i) queue.write(put(fmt::format("u{}", i)), writes.slot(i));
    for (std::size_t i = 0; i < kReads; ++i) {
      queue.read([](Store& store) { return store.GetSettings("u0"); }, reads.slot(i));
    }
    const ::test::Scrape queued = scrape();
    EXPECT_EQ(queued.value(kDepth), kWriters + kReads);
    EXPECT_EQ(queued.count(kBatchCount), 0);
  }
  for (const auto& result : writes.wait()) ASSERT_TRUE(result && *result);
  reads.wait();

  // 40 writes with at most 16 in a commit: 16, 16 and 8.
  const ::test::Scrape done = scrape();
  EXPECT_EQ(done.value(kDepth), 0);
  EXPECT_EQ(done.value(kBatchCount), 3);
  EXPECT_EQ(done.value(kBatchSum), kWriters);
  EXPECT_EQ(done.value("vantrelle_sync_store_write_batch_size_bucket{le=\"8\"}"), 1);
  EXPECT_EQ(done.value("vantrelle_sync_store_write_batch_size_bucket{le=\"16\"}"), 3);
  EXPECT_EQ(done.value(kCommitCount), 3);
  EXPECT_EQ(queue.batches(), 3u);
}

// A failed COMMIT held the store thread and its writers as long as a good one: it is measured.
TEST_F(QueueMetricsTest, AFailedCommitIsMeasuredToo) {
  constexpr std::size_t kWriters = 3;
  for (std::size_t i = 0; i < kWriters; ++i) addUser(fmt::format("u{}", i));
  failCommitsOn("INSERT", "settings");
  StoreQueue& queue = startQueue({.metrics = &metrics_});
  Answers<Result<Settings>> writes(kWriters);
  {
    Gate gate(queue);
    for (std::size_t i = 0; i < kWriters; ++i) queue.write(put(fmt::format("u{}", i)), writes.slot(i));
  }
  for (const auto& result : writes.wait()) ASSERT_TRUE(result && !*result);
  const ::test::Scrape done = scrape();
  EXPECT_EQ(done.value(kBatchCount), 1);
  EXPECT_EQ(done.value(kBatchSum), kWriters);
  EXPECT_EQ(done.value(kCommitCount), 1);
  EXPECT_EQ(done.value(kDepth), 0);
}

// Closing fails what is queued at once; the depth drops with it.
TEST_F(QueueMetricsTest, CloseEmptiesTheDepth) {
  addUser("u0");
  StoreQueue& queue = startQueue({.metrics = &metrics_});
  Answers<Result<Settings>> writes(2);
  Gate gate(queue);
  queue.write(put("u0"), writes.slot(0));
  queue.write(put("u0"), writes.slot(1));
  EXPECT_EQ(scrape().value(kDepth), 2);
  std::thread closer([&] { (void)queue.close(); });
  for (const auto& result : writes.wait()) ASSERT_TRUE(result && !*result);
  EXPECT_EQ(scrape().value(kDepth), 0);
  gate.open();
  closer.join();
  EXPECT_EQ(scrape().count(kBatchCount), 0);
}

}  // namespace
}  // namespace vantrelle::testing_store
