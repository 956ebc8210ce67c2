// Settings documents: one per user, a version that grows by one per write, bytes unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <thread>

#include "store_fixture.hpp"

namespace vantrelle::testing_store {
namespace {

// Exercises the one settings row a user has, from not found through repeated, failing and
// concurrent writes. SetUp adds the user but no settings, so the first PutSettings of a test
// creates version 1. Most calls go straight to store_; the concurrent test sends them through the
// queue from startQueue instead. raw_ plants rows and triggers and checks what is stored.
class SettingsTest : public StoreTest {
 protected:
  void SetUp() override { addUser("u1"); }
};

TEST_F(SettingsTest, NeverWrittenIsNotFound) {
  auto settings = store_->GetSettings("u1");
  ASSERT_FALSE(settings);
  EXPECT_TRUE(settings.error().isNotFound());
  EXPECT_EQ(settings.error().message, "not found");
}

TEST_F(SettingsTest, EachWriteAddsOneAndTheLastWins) {
  const struct {
    const char* document;
    const char* device;
  } writes[] = {{R"({"a":1})", "phone"}, {R"({"a":2})", "laptop"}, {R"({"a":3})", ""}};
  std::int64_t expected = 0;
  for (const auto& w : writes) {
    // Moving the clock before each write shows that UpdatedAt belongs to this write and not to an
    // earlier one.
    clock_.setSeconds(now() + 10);
    auto put = store_->PutSettings("u1", w.document, w.device);
    ASSERT_TRUE(put) << put.error().message;
    EXPECT_EQ(put->Version, ++expected);
    EXPECT_EQ(put->Document, "");  // the caller holds the text it wrote
    EXPECT_EQ(put->Device, w.device);
    EXPECT_EQ(put->UpdatedAt.time_since_epoch().count(), now());

    auto read = store_->GetSettings("u1");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->Version, put->Version);
    EXPECT_EQ(read->Document, w.document);
    EXPECT_EQ(read->Device, put->Device);
    EXPECT_EQ(read->UpdatedAt, put->UpdatedAt);
  }
  // Three writes leave a single row, and quote() shows the last empty device stored as text, not
  // NULL.
  EXPECT_EQ(raw_->rows("SELECT user_id, version, quote(device) FROM settings"),
            (std::vector<std::vector<std::string>>{{"u1", "3", "''"}}));
}

TEST_F(SettingsTest, UpdatedAtHasNoFractionOfASecond) {
  clock_.nanos = clock_.nanos + 999'999'999;
  auto put = store_->PutSettings("u1", "{}", "d");
  ASSERT_TRUE(put);
  // The tick count is compared with now() directly, so UpdatedAt must count in whole seconds.
  EXPECT_EQ(put->UpdatedAt.time_since_epoch().count(), now());
  EXPECT_EQ(raw_->value("SELECT updated_at FROM settings"), std::to_string(now()));
}

TEST_F(SettingsTest, DocumentBytesComeBackUnchanged) {
  const std::string document =
      "{ \"z\" : [1.0, 2E0,\n\t\"<&>\"],\"a\":{\"\\u00e9\":\"é\"} ,\"m\" : null }";
  ASSERT_TRUE(store_->PutSettings("u1", document, "d"));
  auto read = store_->GetSettings("u1");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Document, document);
  EXPECT_EQ(raw_->value("SELECT typeof(document) FROM settings"), "text");
}

TEST_F(SettingsTest, NullDeviceReadsAsEmpty) {
  // Planted by SQL because PutSettings stores an empty device as '' rather than NULL.
  raw_->exec("INSERT INTO settings VALUES('u1', 7, '{}', NULL, 5)");
  auto read = store_->GetSettings("u1");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->Version, 7);
  EXPECT_EQ(read->Device, "");
  EXPECT_EQ(read->UpdatedAt.time_since_epoch().count(), 5);
}

TEST_F(SettingsTest, FailedWriteChangesNothing) {
  ASSERT_TRUE(store_->PutSettings("u1", R"({"a":1})", "phone"));
  // The row already exists, so the next write is an update and meets this trigger, whose text
  // comes back as the error's message.
  raw_->exec("CREATE TRIGGER refuse BEFORE UPDATE ON settings BEGIN SELECT RAISE(ABORT,'boom'); END");
  auto put = store_->PutSettings("u1", R"({"a":2})", "laptop");
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind, ErrorKind::internal);
  EXPECT_EQ(put.error().message, "boom");
  EXPECT_EQ(raw_->rows("SELECT version, document, device FROM settings"),
            (std::vector<std::vector<std::string>>{{"1", R"({"a":1})", "phone"}}));
}

TEST_F(SettingsTest, ConcurrentWritesGetConsecutiveVersionsAndTheLastStays) {
  constexpr int kWriters = 16;
  std::vector<std::int64_t> versions(kWriters);
  // The count must equal the number of threads: each waits until all 16 have arrived, so that
  // their writes compete.
  std::latch start(kWriters);
  StoreQueue& queue = startQueue();
  {
    // The jthreads join at the end of this block, so versions is complete before it is read.
    std::vector<std::jthread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        start.arrive_and_wait();
        auto put = queue.writeSync([i](Store& s) {
          return s.PutSettings("u1", fmt::format(R"({{"writer":{}}})", i),
                               fmt::format("device-{}", i));
        });
        // Each thread writes only its own element, so no lock is needed. A failed write leaves -1,
        // which the check for 1 to 16 catches.
        versions[i] = put ? put->Version : -1;
      });
    }
  }
  // Sorts a copy because an index in versions is the writer's number, needed below.
  std::vector<std::int64_t> sorted = versions;
  std::sort(sorted.begin(), sorted.end());
  for (int v = 1; v <= kWriters; ++v) EXPECT_EQ(sorted[v - 1], v);

  // The writer given version 16 wrote last: if versions[5] is 16, the stored document must be
  // {"writer":5} from device-5.
  const auto last = std::find(versions.begin(), versions.end(), kWriters) - versions.begin();
  auto read = queue.readSync([](Store& s) { return s.GetSettings("u1"); });
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Version, kWriters);
  EXPECT_EQ(read->Document, fmt::format(R"({{"writer":{}}})", last));
  EXPECT_EQ(read->Device, fmt::format("device-{}", last));
}

}  // namespace
}  // namespace vantrelle::testing_store
