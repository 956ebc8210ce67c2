// Sessions: only the token's digest is stored; a token resolves to its user and refreshes its
// last use at most once an hour.
#include <gtest/gtest.h>

#include "read_to_end.hpp"
#include "store_fixture.hpp"

namespace vantrelle::testing_store {
namespace {

// Follows a session token from issue to its end on a real SQLite file: lookup, refresh of the last
// use, and deletion. SetUp signs up one user and opens one session, keeping the plain token in
// token_ because the table holds nothing to rebuild it from. Lookups go through store_ with the
// token's hash, while raw_ reads or alters the same rows directly to plant states and see what was
// written. Tests that count sessions or update them without a WHERE rely on that session being the
// only one.
class SessionsTest : public StoreTest {
 protected:
  void SetUp() override {
    user_ = signUp("github", "1", "a@x.io", true);
    auto token = store_->CreateSession(user_, "Ann's phone");
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with an empty
    // token_.
    ASSERT_TRUE(token) << token.error().message;
    token_ = *token;
  }
  // Reads by SQL because a lookup through the store could itself refresh the time being checked.
  // The session's row must exist, since the value is dereferenced.
  std::string lastUsed() {
    return *raw_->value("SELECT last_used_at FROM sessions WHERE token_hash = '" +
                        hashToken(token_) + "'");
  }
  std::string user_, token_;
};

TEST_F(SessionsTest, StoresOnlyTheDigestOfTheToken) {
  EXPECT_EQ(token_.size(), 43u);
  const auto rows =
      raw_->rows("SELECT token_hash, user_id, device, created_at, last_used_at FROM sessions");
  ASSERT_EQ(rows.size(), 1u);
  const std::string& hash = rows[0][0];
  EXPECT_EQ(hash, hashToken(token_));
  EXPECT_EQ(hash.size(), 64u);
  // npos means that no character falls outside lowercase hex; 64 such digits spell 32 bytes.
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(rows[0], (std::vector<std::string>{hash, user_, "Ann's phone", std::to_string(now()),
                                               std::to_string(now())}));

  // Not in any column of any table, nor anywhere in the file or its write-ahead log.
  for (const auto& table : raw_->rows("SELECT name FROM sqlite_master WHERE type = 'table'")) {
    // Table names come from sqlite_master, so a table added to the schema later is searched too.
    for (const auto& row : raw_->rows("SELECT * FROM " + table[0])) {
      for (const auto& column : row) EXPECT_EQ(column.find(token_), std::string::npos);
    }
  }
  // With write-ahead logging, a recent write may still be only in the log, so the main file alone
  // would not prove the token absent.
  for (const char* suffix : {"", "-wal"}) {
    const std::string bytes = test::readFile(path_ + suffix);
    EXPECT_EQ(bytes.find(token_), std::string::npos) << path_ << suffix;
  }
}

TEST_F(SessionsTest, TokenResolvesToItsUser) {
  auto user = store_->UserForToken(TokenHash::of(token_));
  ASSERT_TRUE(user) << user.error().message;
  EXPECT_EQ(user->ID, user_);
  EXPECT_EQ(user->Email, "a@x.io");
  EXPECT_EQ(user->Providers, std::vector<std::string>{"github"});
}

// The session's read gathers the user and the providers itself: it must agree with GetUser
// field by field, for a user without providers or profile and for account rows another
// program wrote (duplicates, byte-wise order, a comma or nothing in a key).
TEST_F(SessionsTest, TokenReadsTheUserAsGetUserDoes) {
  raw_->exec("INSERT INTO users(id, created_at, last_seen_at) VALUES('bare', 1, 1)");
  raw_->exec("INSERT INTO users(id, email, name, avatar, created_at, last_seen_at) "
             "VALUES('many', 'm@x.io', 'Mo', 'http://a/m', 1, 1)");
  // The rows go in unsorted, so providers returned in insertion order would fail.
  raw_->exec("INSERT INTO accounts VALUES('google', '1', 'many', ''), "
             "('apple', '1', 'many', ''), ('google', '2', 'many', ''),"
             " ('Zed', '1', 'many', ''), ('a,b', '1', 'many', ''),"
             " ('', '1', 'many', '')");
  // Expected order for 'many': the empty key, then "Zed" because 'Z' (0x5A) is below 'a' (0x61),
  // then "a,b" before "apple" because ',' (0x2C) is below 'p' (0x70), then "google" once per
  // account.
  const struct {
    std::string id;
    std::string device;
    std::vector<std::string> providers;
  } cases[] = {
      {user_, "a device label longer than a short string", {"github"}},
      {"bare", "", {}},
      {"many", "tablet", {"", "Zed", "a,b", "apple", "google", "google"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto token = store_->CreateSession(c.id, c.device);
    ASSERT_TRUE(token) << token.error().message;
    auto viaToken = store_->UserForToken(TokenHash::of(*token));
    ASSERT_TRUE(viaToken) << viaToken.error().message;
    auto viaID = store_->GetUser(c.id);
    ASSERT_TRUE(viaID) << viaID.error().message;
    EXPECT_EQ(viaToken->ID, c.id);
    EXPECT_EQ(viaToken->Email, viaID->Email);
    EXPECT_EQ(viaToken->Name, viaID->Name);
    EXPECT_EQ(viaToken->Avatar, viaID->Avatar);
    // Both reads are held to the fixed list, so they cannot pass by agreeing on the same wrong
    // answer.
    EXPECT_EQ(viaToken->Providers, c.providers);
    EXPECT_EQ(viaID->Providers, c.providers);
    EXPECT_EQ(viaToken->SessionDevice, c.device);
  }
  // The first token must survive the user's second session. On an error value_or gives an empty
  // User, so the comparison fails instead of reading a missing value.
  EXPECT_EQ(store_->UserForToken(TokenHash::of(token_)).value_or(User{}).Email, "a@x.io");
}

TEST_F(SessionsTest, UnknownOrAlteredTokenIsNotFound) {
  std::string altered = token_;
  // Guarantees a change: a final 'A' becomes 'B', and any other final character becomes 'A'.
  altered.back() = altered.back() == 'A' ? 'B' : 'A';
  for (const std::string& token : {std::string("never-issued"), altered, token_ + "x",
                                   token_.substr(1)}) {
    SCOPED_TRACE(token);
    auto user = store_->UserForToken(TokenHash::of(token));
    ASSERT_FALSE(user);
    EXPECT_TRUE(user.error().isNotFound());
  }
}

TEST_F(SessionsTest, LastUseIsRefreshedOnlyAfterMoreThanAnHour) {
  // The limit is exclusive: 3600 seconds idle keeps the stored time, 3601 replaces it. An idle of
  // -10 puts the last use in the future, and that is left alone too.
  const struct {
    std::int64_t idle;
    bool refreshed;
  } cases[] = {{3600, false}, {3601, true}, {0, false}, {-10, false}, {100'000'000, true}};
  const std::int64_t current = now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.idle);
    const std::int64_t stored = current - c.idle;
    // Each case sets the time afresh, so a refresh made by the case before does not carry over.
    raw_->exec(fmt::format("UPDATE sessions SET last_used_at = {}", stored));
    auto user = store_->UserForToken(TokenHash::of(token_));
    ASSERT_TRUE(user) << user.error().message;
    EXPECT_EQ(lastUsed(), std::to_string(c.refreshed ? current : stored));
  }
}

TEST_F(SessionsTest, FailedRefreshDoesNotFailTheCall) {
  // Two hours idle makes the refresh due, so the lookup runs into the trigger below.
  raw_->exec(fmt::format("UPDATE sessions SET last_used_at = {}", now() - 7200));
  raw_->exec("CREATE TRIGGER refuse BEFORE UPDATE ON sessions BEGIN SELECT RAISE(ABORT,'boom'); END");
  ::testing::internal::CaptureStderr();
  auto user = store_->UserForToken(TokenHash::of(token_));
  // The failed refresh must also stay out of stderr.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(user) << user.error().message;
  EXPECT_EQ(user->ID, user_);
  EXPECT_EQ(lastUsed(), std::to_string(now() - 7200));
}

TEST_F(SessionsTest, SessionWhoseUserIsGoneIsNotFoundAndStays) {
  // Deleting through raw_ goes round DeleteUser and leaves the session row without its user.
  raw_->exec("DELETE FROM users");
  auto user = store_->UserForToken(TokenHash::of(token_));
  ASSERT_FALSE(user);
  EXPECT_TRUE(user.error().isNotFound());
  EXPECT_EQ(raw_->count("sessions"), 1);
}

TEST_F(SessionsTest, DeleteUserEndsEveryTokenOfThatUser) {
  // A second session shows that the deletion reaches more than the token made in SetUp.
  auto second = store_->CreateSession(user_, "");
  ASSERT_TRUE(second);
  ASSERT_TRUE(store_->DeleteUser(user_));
  for (const std::string& token : {token_, *second}) {
    auto user = store_->UserForToken(TokenHash::of(token));
    ASSERT_FALSE(user);
    EXPECT_TRUE(user.error().isNotFound());
  }
}

TEST_F(SessionsTest, DeleteSessionEndsOnlyThatTokenAndRepeatsHarmlessly) {
  auto other = store_->CreateSession(user_, "laptop");
  ASSERT_TRUE(other);
  ASSERT_TRUE(store_->DeleteSession(TokenHash::of(token_)));
  // Deleting a token already gone, or one never issued, reports success, so a caller can repeat
  // the call.
  ASSERT_TRUE(store_->DeleteSession(TokenHash::of(token_)));
  ASSERT_TRUE(store_->DeleteSession(TokenHash::of("never-issued")));
  auto gone = store_->UserForToken(TokenHash::of(token_));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().isNotFound());
  EXPECT_TRUE(store_->UserForToken(TokenHash::of(*other)));
}

TEST_F(SessionsTest, EmptyDeviceIsStoredAsEmptyText) {
  auto token = store_->CreateSession(user_, "");
  ASSERT_TRUE(token);
  // quote() tells the two apart: empty text gives '' while a NULL would give the word NULL.
  EXPECT_EQ(raw_->value("SELECT quote(device) FROM sessions WHERE token_hash = '" +
                        hashToken(*token) + "'"),
            "''");
}

}  // namespace
}  // namespace vantrelle::testing_store
