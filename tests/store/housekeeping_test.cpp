// The purge of stale sign-in records and the task that runs it.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "store_fixture.hpp"

namespace vantrelle::testing_store {
namespace {

// Checks the purge that expire runs over the sign-in tables, and what it logs when a delete fails.
// Rows are seeded around a cutoff 900 s before the test's clock, expire runs with stderr captured,
// and then the remaining rows or the log lines are compared. A failure in one table must not keep
// the others from being purged.
class ExpireTest : public StoreTest {
 protected:
  // Rows on both sides of the cutoff in both tables.
  void seedAroundCutoff() {
    const std::int64_t cutoff = now() - 900;
    // One second either side of the cutoff and exactly on it: only "old" may go, so the comparison
    // has to be strictly older.
    for (auto [name, at] : {std::pair{"old", cutoff - 1}, std::pair{"edge", cutoff},
                            std::pair{"new", cutoff + 1}}) {
      raw_->exec(fmt::format("INSERT INTO logins VALUES('{}', 'github', 'c', {})", name, at));
      raw_->exec(fmt::format("INSERT INTO exchanges VALUES('{}', 'u', 'c', {})", name, at));
    }
  }
  std::vector<std::vector<std::string>> left(const std::string& table, const char* key) {
    return raw_->rows(fmt::format("SELECT {} FROM {} ORDER BY {}", key, table, key));
  }
};

// One log line: the local date and time, a blank, then `text`.
void expectLogLines(const std::string& captured, const std::vector<std::string>& texts) {
  std::string pattern;
  for (const auto& text : texts) {
    // The text goes into the pattern unescaped, so characters special to a regex would not be
    // matched literally.
    pattern += R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + text + "\n";
  }
  // regex_match has to cover the whole output, so a missing, extra or reordered line fails.
  EXPECT_TRUE(std::regex_match(captured, std::regex(pattern))) << captured;
}

TEST_F(ExpireTest, DeletesRowsOlderThanTheCutoffOnly) {
  seedAroundCutoff();
  ::testing::internal::CaptureStderr();
  store_->expire();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  const std::vector<std::vector<std::string>> kept = {{"edge"}, {"new"}};
  EXPECT_EQ(left("logins", "state"), kept);
  EXPECT_EQ(left("exchanges", "code"), kept);
}

TEST_F(ExpireTest, FailingLoginsDeleteIsLoggedAndExchangesAreStillPurged) {
  seedAroundCutoff();
  raw_->exec("CREATE TRIGGER no_purge BEFORE DELETE ON logins BEGIN SELECT RAISE(ABORT,'boom'); END");
  ::testing::internal::CaptureStderr();
  store_->expire();
  expectLogLines(::testing::internal::GetCapturedStderr(), {"清理 logins 失败：boom"});
  // ABORT undoes the whole DELETE statement, so even the old row is still there.
  EXPECT_EQ(raw_->count("logins"), 3);
  EXPECT_EQ(left("exchanges", "code"), (std::vector<std::vector<std::string>>{{"edge"}, {"new"}}));
}

TEST_F(ExpireTest, ClosedStoreLogsEachPurgesLine) {
  // With the store closed each purge fails by itself, and each must log its own line in this
  // order.
  ASSERT_TRUE(store_->Close());
  ::testing::internal::CaptureStderr();
  store_->expire();
  expectLogLines(::testing::internal::GetCapturedStderr(),
                 {"清理 logins 失败：database is closed", "清理 exchanges 失败：database is closed",
                  "清理 passkey_challenges 失败：database is closed"});
}

}  // namespace
}  // namespace vantrelle::testing_store
