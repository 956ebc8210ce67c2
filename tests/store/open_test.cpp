// Opening the database: the schema it creates, what it leaves alone, how it fails, and Close.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "store_fixture.hpp"

namespace vantrelle::testing_store {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Lists every table and index, sorted by type and then name, so indexes come before tables and an
// expected list can be written in a fixed order.
Rows schemaOf(RawDb& raw) {
  return raw.rows("SELECT type, name, tbl_name FROM sqlite_master ORDER BY type, name");
}

TEST(OpenStoreTest, NewFileGetsNineTablesAndSevenIndexesInWalMode) {
  TempDir dir;
  const std::string path = (dir.path() / "new.db").string();
  auto store = OpenStore(path);
  ASSERT_TRUE(store) << store.error().message;

  // A connection of the test's own, so it sees what the store really left in the file.
  RawDb raw(path);
  const Rows expected = {
      {"index", "accounts_user", "accounts"},
      {"index", "accounts_user_provider", "accounts"},
      {"index", "passkey_challenges_user", "passkey_challenges"},
      {"index", "passkeys_user", "passkeys"},
      {"index", "sessions_recent", "sessions"},
      {"index", "sessions_user", "sessions"},
      {"index", "users_email", "users"},
      {"table", "accounts", "accounts"},
      {"table", "exchanges", "exchanges"},
      {"table", "logins", "logins"},
      {"table", "passkey_challenges", "passkey_challenges"},
      {"table", "passkey_users", "passkey_users"},
      {"table", "passkeys", "passkeys"},
      {"table", "sessions", "sessions"},
      {"table", "settings", "settings"},
      {"table", "users", "users"},
  };
  // Primary keys of TEXT columns bring SQLite's own autoindexes along; those are not ours.
  Rows ours;
  for (auto& row : schemaOf(raw)) {
    if (!row[1].starts_with("sqlite_autoindex_")) ours.push_back(row);
  }
  EXPECT_EQ(ours, expected);
  EXPECT_EQ(raw.value("PRAGMA journal_mode"), "wal");
  // SQLite keeps the column part of the statement as it was written, so line breaks and
  // indentation count in this comparison.
  EXPECT_EQ(raw.value("SELECT sql FROM sqlite_master WHERE name = 'accounts'"),
            "CREATE TABLE accounts (\n"
            "  provider TEXT NOT NULL,\n"
            "  subject TEXT NOT NULL,\n"
            "  user_id TEXT NOT NULL,\n"
            "  email TEXT,\n"
            "  PRIMARY KEY (provider, subject)\n"
            ")");
}

// Opening a second time must change neither the schema nor the rows, which is checked by comparing
// the contents before and after.
TEST(OpenStoreTest, ExistingDatabaseOpensUnchanged) {
  TempDir dir;
  const std::string path = (dir.path() / "old.db").string();
  {
    auto store = OpenStore(path);
    ASSERT_TRUE(store) << store.error().message;
    // One stored login gives the comparison a row that a careless reopening could lose.
    auto state = (*store)->CreateLogin("github", "challenge");
    ASSERT_TRUE(state) << state.error().message;
    ASSERT_TRUE((*store)->Close());
  }
  RawDb raw(path);
  // Includes the sql column, so a table rebuilt under the same name with other columns would show
  // as well.
  const Rows schemaBefore = raw.rows("SELECT type, name, sql FROM sqlite_master ORDER BY name");
  const Rows loginsBefore = raw.rows("SELECT * FROM logins");
  ASSERT_EQ(loginsBefore.size(), 1u);

  auto reopened = OpenStore(path);
  ASSERT_TRUE(reopened) << reopened.error().message;
  EXPECT_EQ(raw.rows("SELECT type, name, sql FROM sqlite_master ORDER BY name"), schemaBefore);
  EXPECT_EQ(raw.rows("SELECT * FROM logins"), loginsBefore);
}

// A database made before sessions kept their public ids: opening it adds the column, gives
// every session its id, and the device list reads them through its index.
TEST(OpenStoreTest, SessionsOfAnOlderDatabaseGetTheirDeviceIDs) {
  TempDir dir;
  const std::string path = (dir.path() / "older.db").string();
  {
    RawDb raw(path);
    raw.exec("CREATE TABLE users (id TEXT PRIMARY KEY, email TEXT, name TEXT, avatar TEXT, "
             "created_at INTEGER NOT NULL, last_seen_at INTEGER NOT NULL)");
    // This older layout has no device_id column, and the file lacks the sessions_recent index and
    // the passkey tables.
    raw.exec("CREATE TABLE sessions (token_hash TEXT PRIMARY KEY, user_id TEXT NOT NULL, "
             "device TEXT, created_at INTEGER NOT NULL, last_used_at INTEGER NOT NULL)");
    raw.exec("CREATE INDEX sessions_user ON sessions(user_id)");
    raw.exec("INSERT INTO users VALUES('u1', '', '', '', 1, 1)");
    for (const char* token : {"token-1", "token-2"}) {
      // Both sessions get the same creation time (5) and last use (7), so only their ids can tell
      // them apart in the device list.
      raw.exec("INSERT INTO sessions VALUES('" + vantrelle::hashToken(token) + "', 'u1', 'd', 5, 7)");
    }
  }
  auto store = OpenStore(path);
  ASSERT_TRUE(store) << store.error().message;
  RawDb raw(path);
  Rows ids = {{devicePublicID(vantrelle::hashToken("token-1"))},
              {devicePublicID(vantrelle::hashToken("token-2"))}};
  // The ids come from token hashes and need not follow the order of the tokens, so they are sorted
  // to match the query's ORDER BY.
  std::ranges::sort(ids);
  EXPECT_EQ(raw.rows("SELECT device_id FROM sessions ORDER BY device_id"), ids);
  EXPECT_EQ(raw.value("SELECT name FROM sqlite_master WHERE name = 'sessions_recent'"),
            "sessions_recent");
  auto page = (*store)->ListSessions("u1", {});
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_EQ(page->Devices.size(), 2u);
  // As both last uses are 7, the id breaks the tie and the smaller one comes first.
  EXPECT_EQ(page->Devices[0].ID, raw.rows("SELECT device_id FROM sessions ORDER BY device_id")[0][0]);
  // Deleting by public id works only if the id filled in at opening is the one derived from the
  // token's hash.
  EXPECT_TRUE((*store)->DeleteSessionByID("u1", devicePublicID(vantrelle::hashToken("token-1"))));
  // The passkey tables, which the older file lacks, are there for its users.
  Passkey passkey;
  passkey.UserID = "u1";
  passkey.CredentialID = "credential";
  passkey.PublicKey = "key";
  auto added = (*store)->AddPasskey(passkey);
  ASSERT_TRUE(added) << added.error().message;
  // The result holds an optional, so success and a stored passkey are checked separately.
  EXPECT_TRUE(added->has_value());
  EXPECT_TRUE((*store)->PasskeyUserHandle("u1"));
}

// None of the schema's indexes is on settings, so opening does not stumble over the columns this
// table lacks. A users table without email is different, as its index names that column.
TEST(OpenStoreTest, ForeignTableOfTheSameNameIsLeftAsItIs) {
  TempDir dir;
  const std::string path = (dir.path() / "foreign.db").string();
  {
    RawDb raw(path);
    raw.exec("CREATE TABLE settings (user_id TEXT, extra BLOB)");
  }
  auto store = OpenStore(path);
  ASSERT_TRUE(store) << store.error().message;
  RawDb raw(path);
  EXPECT_EQ(raw.value("SELECT sql FROM sqlite_master WHERE name = 'settings'"),
            "CREATE TABLE settings (user_id TEXT, extra BLOB)");
}

// SQLite can create a missing file but not a missing directory, and the store must pass on that
// error rather than create the directory.
TEST(OpenStoreTest, MissingDirectoryFailsWithTheDatabaseError) {
  TempDir dir;
  const auto path = dir.path() / "absent" / "sync.db";
  auto store = OpenStore(path.string());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind, ErrorKind::internal);
  EXPECT_EQ(store.error().message, "unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
}

// The existing users table is kept as it is, so the missing column comes to light only when the
// index on email is created.
TEST(OpenStoreTest, UsersTableWithoutEmailFailsAtItsIndexAndKeepsEarlierStatements) {
  TempDir dir;
  const std::string path = (dir.path() / "noemail.db").string();
  {
    RawDb raw(path);
    raw.exec("CREATE TABLE users (id TEXT PRIMARY KEY, name TEXT)");
  }
  auto store = OpenStore(path);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind, ErrorKind::internal);
  EXPECT_EQ(store.error().message, "no such column: email");

  // The script stops at the index: nothing after it was created.
  RawDb raw(path);
  // The filter hides SQLite's own objects, such as the autoindex for the TEXT primary key, leaving
  // users as the only entry.
  EXPECT_EQ(raw.rows("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name"),
            (Rows{{"users"}}));
}

TEST(OpenStoreTest, UriPathIsReadAsUri) {
  TempDir dir;
  const auto file = dir.path() / "uri.db";
  // In a URI, mode=rwc allows the file to be created. Taken as a plain file name, the string would
  // not lead to the path checked below.
  auto store = OpenStore("file:" + file.string() + "?mode=rwc");
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(StoreTest, EveryOperationFailsAfterClose) {
  const std::string user = signUp("github", "1");
  // A real token from before Close, so the token calls below cannot fail merely because the
  // session is unknown.
  auto token = store_->CreateSession(user, "phone");
  ASSERT_TRUE(token);
  ASSERT_TRUE(store_->Close());

  const Error closed{ErrorKind::internal, "database is closed"};
  // Generic because the operations return different result types. A failed ASSERT leaves only this
  // lambda, so the remaining operations are still checked.
  auto same = [&](const auto& result) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, closed.kind);
    EXPECT_EQ(result.error().message, closed.message);
  };
  same(store_->CreateLogin("github", "c"));
  same(store_->TakeLogin("s"));
  same(store_->CreateExchange(user, "c"));
  same(store_->TakeExchange("c"));
  same(store_->UpsertUser(identity("github", "1")));
  same(store_->GetUser(user));
  same(store_->DeleteUser(user));
  same(store_->CreateSession(user, "d"));
  same(store_->UserForToken(TokenHash::of(*token)));
  same(store_->DeleteSession(TokenHash::of(*token)));
  same(store_->GetSettings(user));
  same(store_->PutSettings(user, "{}", "d"));
  // Closing again is no error, unlike every other call on the closed store.
  EXPECT_TRUE(store_->Close());

  // Nothing was written after Close.
  EXPECT_EQ(raw_->count("logins"), 0);
  // The one session is the phone's from before Close: the refused calls neither added a second nor
  // deleted it.
  EXPECT_EQ(raw_->count("sessions"), 1);
}

// Another process holds the write lock, so every batch waits out the busy timeout (5 s) in
// turn. Closing waits for the batch that is running, not for the ones queued behind it: those
// end at once with the closed store's error.
TEST_F(StoreTest, CloseDoesNotWaitForQueuedWork) {
  addUser("u1");
  RawDb locker(path_);
  // Taken on a separate connection and held until the close has been timed, so no write can
  // succeed in the meantime.
  locker.exec("BEGIN EXCLUSIVE");
  constexpr int kWriters = 5;
  // One write per batch makes five batches. Waiting out 5 s for each in turn would take about 25
  // s, which the time limit below tells apart from a single wait.
  StoreQueue& queue = startQueue({.maxBatch = 1});
  Answers<Result<Settings>> answers(kWriters);
  for (int i = 0; i < kWriters; ++i) {
    queue.write([](Store& s) { return s.PutSettings("u1", "{}", "phone"); }, answers.slot(i));
  }
  const auto closing = std::chrono::steady_clock::now();
  ASSERT_TRUE(queue.close());
  const auto took = std::chrono::steady_clock::now() - closing;
  // Released only after the time is taken, so the measured close ran entirely under the lock.
  locker.exec("ROLLBACK");

  int locked = 0, closed = 0;
  for (const auto& result : answers.wait()) {
    ASSERT_FALSE(*result) << "a write succeeded although the database was locked";
    locked += result->error().message == "database is locked";
    closed += result->error().message == "database is closed";
  }
  // May also be 0, if the close gets in before the first batch has started. The next check makes
  // sure that every write ended with one of the two errors.
  EXPECT_LE(locked, 1);
  EXPECT_EQ(locked + closed, kWriters);
  // One busy timeout of 5 s plus 3 s of slack, well under the 10 s that even two waits would take.
  EXPECT_LT(took, std::chrono::seconds(5 + 3)) << "one busy wait and slack";
  EXPECT_EQ(raw_->count("settings"), 0);
}

}  // namespace
}  // namespace vantrelle::testing_store
