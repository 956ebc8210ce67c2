// Checkpoints of the write-ahead log taken over from SQLite: commits no longer checkpoint at
// SQLite's mark, a log that reaches the backstop is checkpointed inside the commit all the
// same, the connection's own checkpoint copies everything and the log begins afresh, and the
// store asks for its checkpoint once its writes pass its mark, a few hundred pages, and its
// upkeep copies them.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <filesystem>
#include <string>

#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "test_db.hpp"

namespace vantrelle::sqlite {
namespace {

constexpr std::int64_t kNever = 1'000'000'000;

class CheckpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Connection::open(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(opened) << opened.error().message;
    db_ = std::move(*opened);
    // The log's behaviour does not depend on the syncs, which would only slow the test.
    // The table goes into the file itself, before the log exists.
    ASSERT_TRUE(db_.exec("CREATE TABLE t(x BLOB); PRAGMA journal_mode(WAL);"
                         "PRAGMA synchronous(OFF)"));
  }

  // One commit of `rows` rows of about a page each: a frame or more per row.
  void commit(int rows) {
    auto tx = db_.begin();
    ASSERT_TRUE(tx);
    for (int i = 0; i < rows; ++i) ASSERT_TRUE(db_.run("INSERT INTO t VALUES (randomblob(3000))"));
    ASSERT_TRUE(tx->commit());
    committed_ += rows;
  }

  // Rows of the database file alone, read from a copy of it without its log.
  std::int64_t rowsInFileAlone() {
    const std::string copy = (dir_.path() / "copy.db").string();
    std::filesystem::copy_file(path_, copy, std::filesystem::copy_options::overwrite_existing);
    test::RawDb raw(copy);
    return raw.count("t");
  }

  test::TempDir dir_;
  std::string path_ = (dir_.path() / "log.db").string();
  Connection db_;
  std::int64_t committed_ = 0;
};

TEST_F(CheckpointTest, CommitsLeaveTheLogToItsOwnerPastSQLitesMark) {
  db_.manageCheckpoints(kNever);
  while (db_.logFrames() < 1500) commit(100);
  // SQLite's own checkpoint at 1,000 frames would have begun the log afresh by now.
  EXPECT_GE(db_.logFrames(), 1500);
  EXPECT_EQ(rowsInFileAlone(), 0) << "a commit checkpointed";

  const Result<bool> ran = db_.checkpoint();
  ASSERT_TRUE(ran && *ran);
  EXPECT_EQ(db_.logFrames(), 0);
  EXPECT_EQ(rowsInFileAlone(), committed_);
  commit(1);
  EXPECT_LT(db_.logFrames(), 10) << "the log did not begin afresh";
}

TEST_F(CheckpointTest, AtTheBackstopTheCommitCheckpointsAndTheLogStaysBounded) {
  constexpr std::int64_t kBackstop = 300;
  db_.manageCheckpoints(kBackstop);
  std::int64_t longest = 0;
  bool restarted = false;
  for (int i = 0; i < 30; ++i) {
    const std::int64_t before = db_.logFrames();
    commit(50);
    longest = std::max(longest, db_.logFrames());
    restarted = restarted || db_.logFrames() < before;
  }
  EXPECT_TRUE(restarted);
  // At most one commit (some 50 to 100 frames) past the backstop.
  EXPECT_LT(longest, kBackstop + 150);
  std::error_code ec;
  const auto walBytes = std::filesystem::file_size(path_ + "-wal", ec);
  ASSERT_FALSE(ec);
  EXPECT_LT(walBytes, static_cast<std::uintmax_t>(kBackstop + 150) * 4200);
}

// A store on a file of its own with one user, as the store thread has it (no queue here: the
// test calls what the store thread would), and the 60 KiB documents that make some 15 pages
// of log a write, each unlike the one before.
class StoreCheckpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = OpenStore(path_);
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = std::move(*opened);
    auto user = store_->UpsertUser(Identity{.Provider = "github", .Subject = "1"});
    ASSERT_TRUE(user) << user.error().message;
    userID_ = user->ID;
  }
  static std::string largeDocument(int i) {
    return R"({"k":")" + std::string(60000, static_cast<char>('a' + i % 26)) + R"("})";
  }

  test::TempDir dir_;
  const std::string path_ = (dir_.path() / "sync.db").string();
  std::unique_ptr<Store> store_;
  std::string userID_;
};

// The store's checkpoint comes due while its log is a few hundred pages long, well before
// SQLite's mark: the checkpoint holds up every operation waiting for as long as it copies, so
// its length is bounded by the pages it has to copy. It does not come due after every write.
TEST_F(StoreCheckpoints, TheStoresCheckpointIsDueBeforeTheLogGrowsLong) {
  Store& store = *store_;
  const std::string& path = path_;
  // Frames of the log so far: nothing has checkpointed it, so it has not begun afresh.
  auto frames = [&] {
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(path + "-wal", ec);
    return ec ? std::int64_t{0} : static_cast<std::int64_t>(bytes / (4096 + 24));
  };
  int writes = 0;
  for (; writes < 80 && !store.UpkeepDue(); ++writes) {
    ASSERT_TRUE(store.PutSettings(userID_, largeDocument(writes), "phone"));
    if (writes == 0) {
      EXPECT_FALSE(store.UpkeepDue()) << "due after one write";
    }
  }
  ASSERT_TRUE(store.UpkeepDue()) << "not due after " << frames() << " frames";
  EXPECT_GE(frames(), 200);
  EXPECT_LT(frames(), 300);
  store.Upkeep();
  EXPECT_FALSE(store.UpkeepDue());
  ASSERT_TRUE(store.Close());
}

// The store's writes past SQLite's mark make its upkeep due, without a checkpoint inside any
// commit (the log is far below the backstop); its upkeep, which the store thread runs between
// turns, puts them into the database file alone.
TEST_F(StoreCheckpoints, WritesPastTheMarkAreCheckpointedByTheStoresUpkeep) {
  Store& store = *store_;
  const std::string& path = path_;
  EXPECT_FALSE(store.UpkeepDue());
  // Some 15 pages a write: past the store's mark, and SQLite's 1,000 frames, in 80 writes.
  std::int64_t version = 0;
  for (int i = 0; i < 80; ++i) {
    auto put = store.PutSettings(userID_, largeDocument(i), "phone");
    ASSERT_TRUE(put) << put.error().message;
    version = put->Version;
  }
  // The version of the document in the database file by itself, without the log.
  const std::string copy = (dir_.path() / "copy.db").string();
  auto versionInFileAlone = [&]() -> std::int64_t {
    std::filesystem::remove(copy + "-wal");
    std::filesystem::remove(copy + "-shm");
    std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
    sqlite3* db = nullptr;
    std::int64_t found = 0;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT coalesce(max(version), 0) FROM settings", -1, &stmt,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      found = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return found;
  };
  EXPECT_EQ(versionInFileAlone(), 0) << "a commit checkpointed";
  ASSERT_TRUE(store.UpkeepDue());
  store.Upkeep();
  EXPECT_FALSE(store.UpkeepDue());
  EXPECT_EQ(versionInFileAlone(), version);
  ASSERT_TRUE(store.Close());
  // Closed: the whole log is in the file, and the log is gone.
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
  test::RawDb raw(path);
  EXPECT_EQ(raw.value("SELECT version FROM settings"), std::to_string(version));
}

}  // namespace
}  // namespace vantrelle::sqlite
