// The store thread's queue: answers on the caller's executor, group commits and their rules
// (a failing write alone rolls back, a failed BEGIN or COMMIT takes the whole batch, versions
// stay consecutive, DeleteUser stays whole), reads outside batches, and closing.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/execution/context.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "store_fixture.hpp"

namespace vantrelle::testing_store {
namespace {

namespace asio = boost::asio;
using Rows = std::vector<std::vector<std::string>>;

// The outcome of a store result without its value.
template <class T>
Status statusOf(const Result<T>& result) {
  if (result) return {};
  return std::unexpected(result.error());
}

class QueueTest : public StoreTest {
 protected:
  auto put(const std::string& user, const std::string& document) {
    return [user, document](Store& store) { return store.PutSettings(user, document, "phone"); };
  }
  std::int64_t settingsOf(const std::string& user) {
    return raw_->count("settings WHERE user_id = '" + user + "'");
  }
};

// Writes that take the log past the store's mark are copied into the database file by the store
// thread after their batch, with no commit checkpointing (the log is far below the backstop).
TEST_F(QueueTest, TheStoreThreadCheckpointsTheLogBetweenTurns) {
  addUser("u1");
  StoreQueue& queue = startQueue();
  const auto fileBefore = std::filesystem::file_size(path_);
  // Some 15 pages a write: past the mark, and SQLite's 1,000 frames, in 80 writes, one after
  // another.
  for (int i = 0; i < 80; ++i) {
    Answers<Result<Settings>> answer(1);
    queue.write(put("u1", R"({"k":")" + std::string(60000, static_cast<char>('a' + i % 26)) +
                              R"("})"),
                answer.slot(0));
    ASSERT_TRUE(answer.wait()[0] && *answer.wait()[0]) << i;
  }
  // The document's pages reach the file only by a checkpoint.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::filesystem::file_size(path_) < fileBefore + 60000 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(std::filesystem::file_size(path_), fileBefore + 60000);
}

TEST_F(QueueTest, AwaitedAnswersResumeTheCoroutineOnItsOwnStrand) {
  addUser("u1");
  StoreQueue& queue = startQueue();
  asio::io_context io;
  auto strand = asio::make_strand(io);
  std::optional<Result<Settings>> wrote, read;
  bool onStrand = true;
  std::thread::id resumedOn;
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        wrote = co_await queue.write(put("u1", R"({"a":1})"));
        onStrand = onStrand && strand.running_in_this_thread();
        read = co_await queue.read([](Store& store) { return store.GetSettings("u1"); });
        onStrand = onStrand && strand.running_in_this_thread();
        resumedOn = std::this_thread::get_id();
      },
      asio::detached);
  // run() returns only once the coroutine is done: the queue holds work on `io` while it waits.
  io.run();
  ASSERT_TRUE(wrote && *wrote) << (wrote ? wrote->error().message : "no answer");
  ASSERT_TRUE(read && *read) << (read ? read->error().message : "no answer");
  EXPECT_EQ((*wrote)->Version, 1);
  EXPECT_EQ((*read)->Document, R"({"a":1})");
  EXPECT_TRUE(onStrand);
  EXPECT_EQ(resumedOn, std::this_thread::get_id());
}

TEST_F(QueueTest, WritesWaitingTogetherShareOneCommitUpToTheBatchLimit) {
  constexpr std::size_t kWriters = 64;
  for (std::size_t i = 0; i < kWriters; ++i) addUser(fmt::format("u{}", i));
  const struct {
    std::size_t maxBatch;
    std::uint64_t batches;
  } cases[] = {{kMaxBatch, (kWriters + kMaxBatch - 1) / kMaxBatch}, {16, 4}, {1, kWriters}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxBatch);
    raw_->exec("DELETE FROM settings");
    StoreQueue& queue = startQueue({.maxBatch = c.maxBatch});
    Answers<Result<Settings>> answers(kWriters);
    {
      Gate gate(queue);
      for (std::size_t i = 0; i < kWriters; ++i) {
        queue.write(put(fmt::format("u{}", i), fmt::format(R"({{"n":{}}})", i)), answers.slot(i));
      }
    }
    const auto& results = answers.wait();
    for (std::size_t i = 0; i < kWriters; ++i) {
      ASSERT_TRUE(results[i] && *results[i]) << i;
      EXPECT_EQ((*results[i])->Version, 1);
    }
    // Each write stored its own document (a write's answer carries no text).
    EXPECT_EQ(raw_->rows("SELECT count(*) FROM settings WHERE document = "
                         "'{\"n\":' || substr(user_id, 2) || '}'"),
              (std::vector<std::vector<std::string>>{{std::to_string(kWriters)}}));
    EXPECT_EQ(queue.batches(), c.batches);
    EXPECT_EQ(queue.batchedWrites(), kWriters);
    EXPECT_EQ(raw_->count("settings"), static_cast<std::int64_t>(kWriters));
    queue_.reset();
    auto reopened = OpenStore(path_, StoreOptions{.now = [this] { return clock_.now(); }});
    ASSERT_TRUE(reopened);
    store_ = std::move(*reopened);
  }
}

TEST_F(QueueTest, AWriteIsAnsweredOnlyOnceItsCommitIsVisibleToOthers) {
  constexpr int kWriters = 3;
  for (int i = 0; i < kWriters; ++i) addUser(fmt::format("u{}", i));
  StoreQueue& queue = startQueue();
  // Answers without an executor run on the store thread as they are given, so what another
  // connection sees at that moment is what was committed before the answer.
  std::vector<std::int64_t> seenWithAnswer(kWriters, -1);
  std::latch answered(kWriters);
  {
    Gate gate(queue);
    for (int i = 0; i < kWriters; ++i) {
      const std::string user = fmt::format("u{}", i);
      queue.write(put(user, "{}"), [&, i, user](Result<Settings> result) {
        EXPECT_TRUE(result);
        seenWithAnswer[i] = settingsOf(user);
        answered.count_down();
      });
    }
  }
  answered.wait();
  EXPECT_EQ(queue.batches(), 1u);
  EXPECT_EQ(seenWithAnswer, std::vector<std::int64_t>(kWriters, 1))
      << "answered before its commit was visible";
}

TEST_F(QueueTest, AFailingWriteRollsBackAloneAndTheBatchGoesOn) {
  for (const char* user : {"good1", "bad", "good2"}) addUser(user);
  raw_->exec("CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN NEW.user_id = 'bad' "
             "BEGIN SELECT RAISE(ABORT, 'boom'); END");
  // An expired login: taking it answers errNotFound(), which is not a failure: it is spent.
  raw_->exec(fmt::format("INSERT INTO logins VALUES('old', 'github', 'c', {})", now() - 601));
  StoreQueue& queue = startQueue();
  Answers<Status> answers(4);
  {
    Gate gate(queue);
    queue.write([&](Store& s) { return statusOf(s.PutSettings("good1", "{}", "d")); },
                answers.slot(0));
    // Two statements, the second refused: the first is undone with it.
    queue.write(
        [&](Store& s) -> Status {
          if (auto session = s.CreateSession("bad", "d"); !session) return statusOf(session);
          return statusOf(s.PutSettings("bad", "{}", "d"));
        },
        answers.slot(1));
    queue.write([&](Store& s) { return statusOf(s.TakeLogin("old")); }, answers.slot(2));
    queue.write([&](Store& s) { return statusOf(s.PutSettings("good2", "{}", "d")); },
                answers.slot(3));
  }
  const auto& results = answers.wait();
  EXPECT_TRUE(*results[0]);
  ASSERT_FALSE(*results[1]);
  EXPECT_EQ(results[1]->error().message, "boom");
  ASSERT_FALSE(*results[2]);
  EXPECT_TRUE(results[2]->error().isNotFound());
  EXPECT_TRUE(*results[3]);
  EXPECT_EQ(queue.batches(), 1u);
  EXPECT_EQ(raw_->rows("SELECT user_id FROM settings ORDER BY user_id"),
            (Rows{{"good1"}, {"good2"}}));
  EXPECT_EQ(raw_->count("sessions"), 0);
  EXPECT_EQ(raw_->count("logins"), 0) << "the expired login was not spent";
}

TEST_F(QueueTest, AFailedCommitFailsEveryWriteOfTheBatchAndStoresNothing) {
  for (const char* user : {"u1", "u2"}) addUser(user);
  // Only u2's write breaks the constraint; the others fail with it because they share its
  // transaction.
  failCommitsOn("INSERT", "settings", "NEW.user_id = 'u2'");
  StoreQueue& queue = startQueue();
  Answers<Status> answers(3);
  {
    Gate gate(queue);
    queue.write([](Store& s) { return statusOf(s.CreateLogin("github", "c")); },
                answers.slot(0));
    queue.write([&](Store& s) { return statusOf(put("u1", "{}")(s)); },
                answers.slot(1));
    queue.write([&](Store& s) { return statusOf(put("u2", "{}")(s)); },
                answers.slot(2));
  }
  for (const auto& result : answers.wait()) {
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().message, "FOREIGN KEY constraint failed");
  }
  EXPECT_EQ(queue.batches(), 1u);
  EXPECT_EQ(raw_->count("logins"), 0);
  EXPECT_EQ(raw_->count("settings"), 0);
  EXPECT_EQ(raw_->count("guard"), 0);
  // The connection is outside any transaction again: the next batch commits.
  allowCommits();
  auto again = queue.writeSync(put("u2", "{}"));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->Version, 1);
}

// Another process holds the write lock beyond the busy timeout (5 s): the batch cannot begin.
TEST_F(QueueTest, AFailedBeginFailsEveryWriteOfTheBatch) {
  for (const char* user : {"u1", "u2"}) addUser(user);
  StoreQueue& queue = startQueue();
  RawDb locker(path_);
  Answers<Result<Settings>> answers(2);
  {
    Gate gate(queue);
    locker.exec("BEGIN EXCLUSIVE");
    queue.write(put("u1", "{}"), answers.slot(0));
    queue.write(put("u2", "{}"), answers.slot(1));
  }
  for (const auto& result : answers.wait()) {
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().message, "database is locked");
  }
  EXPECT_EQ(queue.batches(), 1u);
  locker.exec("ROLLBACK");
  EXPECT_EQ(raw_->count("settings"), 0);
  EXPECT_TRUE(queue.writeSync(put("u1", "{}")));
}

TEST_F(QueueTest, VersionsOfOneUserStayConsecutiveWithinABatch) {
  for (const char* user : {"u1", "u2"}) addUser(user);
  StoreQueue& queue = startQueue();
  ASSERT_TRUE(queue.writeSync(put("u1", R"({"n":0})")));
  Answers<Result<Settings>> answers(4);
  {
    Gate gate(queue);
    queue.write(put("u1", R"({"n":1})"), answers.slot(0));
    queue.write(put("u2", R"({"n":1})"), answers.slot(1));
    queue.write(put("u1", R"({"n":2})"), answers.slot(2));
    queue.write(put("u1", R"({"n":3})"), answers.slot(3));
  }
  std::vector<std::int64_t> versions;
  for (const auto& result : answers.wait()) versions.push_back(*result ? (*result)->Version : -1);
  EXPECT_EQ(versions, (std::vector<std::int64_t>{2, 1, 3, 4}));
  EXPECT_EQ(raw_->rows("SELECT user_id, version, document FROM settings ORDER BY user_id"),
            (Rows{{"u1", "4", R"({"n":3})"}, {"u2", "1", R"({"n":1})"}}));
}

TEST_F(QueueTest, DeleteUserInABatchLeavesNothingOfTheUser) {
  StoreQueue& queue = startQueue();
  const std::string user = signUpQueued("github", "1");
  Answers<Status> answers(4);
  {
    Gate gate(queue);
    queue.write([&](Store& s) { return statusOf(s.PutSettings(user, "{}", "d")); },
                answers.slot(0));
    queue.write([&](Store& s) { return s.DeleteUser(user); }, answers.slot(1));
    queue.write([&](Store& s) { return statusOf(s.PutSettings(user, "{}", "d")); },
                answers.slot(2));
    queue.write([&](Store& s) { return statusOf(s.CreateSession(user, "d")); }, answers.slot(3));
  }
  const auto& results = answers.wait();
  EXPECT_TRUE(*results[0]);
  EXPECT_TRUE(*results[1]);
  for (int late : {2, 3}) {
    ASSERT_FALSE(*results[late]);
    EXPECT_TRUE(results[late]->error().isNotFound()) << results[late]->error().message;
  }
  EXPECT_EQ(queue.batches(), 2u) << "the sign-up, then one batch";
  for (const char* table : {"users", "accounts", "settings", "sessions"}) {
    EXPECT_EQ(raw_->count(table), 0) << table;
  }
}

TEST_F(QueueTest, DeleteUserFailingInABatchUndoesItsOwnDeletesOnly) {
  StoreQueue& queue = startQueue();
  const std::string kept = signUpQueued("github", "1");
  const std::string other = signUpQueued("github", "2");
  ASSERT_TRUE(queue.writeSync(put(kept, "{}")));
  raw_->exec(fmt::format("CREATE TRIGGER refuse BEFORE DELETE ON users WHEN OLD.id = '{}' "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                         kept));
  Answers<Status> answers(2);
  {
    Gate gate(queue);
    queue.write([&](Store& s) { return s.DeleteUser(kept); }, answers.slot(0));
    queue.write([&](Store& s) { return s.DeleteUser(other); }, answers.slot(1));
  }
  const auto& results = answers.wait();
  ASSERT_FALSE(*results[0]);
  EXPECT_EQ(results[0]->error().message, "refused");
  EXPECT_TRUE(*results[1]);
  // Its settings and account, deleted before the refused statement, are back.
  EXPECT_EQ(raw_->rows("SELECT id FROM users"), (Rows{{kept}}));
  EXPECT_EQ(raw_->rows("SELECT user_id FROM accounts"), (Rows{{kept}}));
  EXPECT_EQ(raw_->rows("SELECT user_id FROM settings"), (Rows{{kept}}));
}

TEST_F(QueueTest, AReadIssuedDuringABatchNeverSeesItsUncommittedWrites) {
  addUser("u1");
  // The batch writes u1's settings, then its COMMIT fails: a read that ran inside the batch
  // would have seen version 1.
  failCommitsOn("INSERT", "settings");
  StoreQueue& queue = startQueue();
  std::latch inBatch(1), readQueued(1);
  Answers<Status> writes(2);
  Answers<Result<Settings>> reads(1);
  {
    Gate gate(queue);
    queue.write([&](Store& s) { return statusOf(put("u1", "{}")(s)); },
                writes.slot(0));
    queue.write(
        [&](Store&) -> Status {
          inBatch.count_down();
          readQueued.wait();
          return {};
        },
        writes.slot(1));
  }
  inBatch.wait();
  queue.read([](Store& s) { return s.GetSettings("u1"); }, reads.slot(0));
  readQueued.count_down();
  for (const auto& result : writes.wait()) ASSERT_FALSE(*result);
  const auto& read = reads.wait()[0];
  ASSERT_FALSE(*read) << "read version " << (*read)->Version << " before it was committed";
  EXPECT_TRUE(read->error().isNotFound()) << read->error().message;
}

// Reads queued together while a batch holds the store thread run together after it, in one
// read transaction: none of them sees the batch's rows before its COMMIT, and they all see
// them after it.
TEST_F(QueueTest, ARunOfReadsQueuedDuringABatchSeesOnlyWhatTheBatchCommitted) {
  for (const bool commits : {false, true}) {
    SCOPED_TRACE(commits ? "commit succeeds" : "commit fails");
    raw_->exec("DELETE FROM settings; DELETE FROM users");
    addUser("u1");
    if (!commits) failCommitsOn("INSERT", "settings");
    StoreQueue& queue = startQueue();
    constexpr std::size_t kReads = 5;
    std::latch inBatch(1), readsQueued(1);
    Answers<Status> writes(2);
    Answers<Result<Settings>> reads(kReads);
    {
      Gate gate(queue);
      queue.write([&](Store& s) { return statusOf(put("u1", "{}")(s)); }, writes.slot(0));
      queue.write(
          [&](Store&) -> Status {
            inBatch.count_down();
            readsQueued.wait();
            return {};
          },
          writes.slot(1));
    }
    inBatch.wait();
    for (std::size_t i = 0; i < kReads; ++i) {
      queue.read([](Store& s) { return s.GetSettings("u1"); }, reads.slot(i));
    }
    readsQueued.count_down();
    for (const auto& result : writes.wait()) EXPECT_EQ(result->has_value(), commits);
    for (const auto& read : reads.wait()) {
      if (commits) {
        ASSERT_TRUE(*read) << read->error().message;
        EXPECT_EQ((*read)->Version, 1);
      } else {
        ASSERT_FALSE(*read) << "read version " << (*read)->Version << " before its commit";
        EXPECT_TRUE(read->error().isNotFound()) << read->error().message;
      }
    }
    queue_.reset();
    if (!commits) allowCommits();
    auto reopened = OpenStore(path_, StoreOptions{.now = [this] { return clock_.now(); }});
    ASSERT_TRUE(reopened);
    store_ = std::move(*reopened);
  }
}

// The reads waiting together share one snapshot: a change another connection commits while
// the run is under way is not seen by the reads after it. Read alone, each would see it.
TEST_F(QueueTest, ReadsWaitingTogetherRunInOneReadTransaction) {
  addUser("u1");
  raw_->exec("INSERT INTO settings VALUES('u1', 1, '{}', 'd', 0)");
  StoreQueue& queue = startQueue();
  Answers<Result<Settings>> reads(2);
  {
    Gate gate(queue);
    queue.read(
        [&](Store& s) {
          auto seen = s.GetSettings("u1");
          raw_->exec("UPDATE settings SET version = 2");
          return seen;
        },
        reads.slot(0));
    queue.read([](Store& s) { return s.GetSettings("u1"); }, reads.slot(1));
  }
  const auto& results = reads.wait();
  for (const auto& read : results) ASSERT_TRUE(*read) << read->error().message;
  EXPECT_EQ((*results[0])->Version, 1);
  EXPECT_EQ((*results[1])->Version, 1) << "the second read took a snapshot of its own";
  // The next run begins a new snapshot.
  auto later = queue.readSync([](Store& s) { return s.GetSettings("u1"); });
  ASSERT_TRUE(later);
  EXPECT_EQ(later->Version, 2);
}

// A read whose statement fails, whether SQLite ends only the statement or the whole read
// transaction with it, gets its own error; the reads before and after it are answered as if
// it had not been there.
TEST_F(QueueTest, AReadThatFailsInARunFailsAlone) {
  addUser("u1");
  for (const char* raise : {"ABORT", "ROLLBACK"}) {
    SCOPED_TRACE(raise);
    raw_->exec("INSERT OR REPLACE INTO settings VALUES('u1', 1, '{\"a\":1}', 'd', 0)");
    raw_->exec(fmt::format("CREATE TRIGGER refuse BEFORE INSERT ON logins "
                           "BEGIN SELECT RAISE({}, 'boom'); END",
                           raise));
    StoreQueue& queue = startQueue();
    Answers<Result<Settings>> reads(4);
    {
      Gate gate(queue);
      queue.read([](Store& s) { return s.GetSettings("u1"); }, reads.slot(0));
      queue.read(
          [](Store& s) -> Result<Settings> {
            if (auto made = s.CreateLogin("github", "c"); !made) {
              return std::unexpected(made.error());
            }
            return s.GetSettings("u1");
          },
          reads.slot(1));
      queue.read([](Store& s) { return s.GetSettings("u1"); }, reads.slot(2));
      queue.read([](Store& s) { return s.GetSettings("nobody"); }, reads.slot(3));
    }
    const auto& results = reads.wait();
    for (int ok : {0, 2}) {
      ASSERT_TRUE(*results[ok]) << ok << ": " << results[ok]->error().message;
      EXPECT_EQ((*results[ok])->Document, R"({"a":1})");
    }
    ASSERT_FALSE(*results[1]);
    EXPECT_EQ(results[1]->error().message, "boom");
    ASSERT_FALSE(*results[3]);
    EXPECT_TRUE(results[3]->error().isNotFound());
    // The connection is left outside any transaction: a batch begins and commits.
    EXPECT_TRUE(queue.writeSync(put("u1", "{}")));
    queue_.reset();
    raw_->exec("DROP TRIGGER refuse");
    auto reopened = OpenStore(path_, StoreOptions{.now = [this] { return clock_.now(); }});
    ASSERT_TRUE(reopened);
    store_ = std::move(*reopened);
  }
}

// The answers of one run go out in one post per event loop: every waiter still resumes on its
// own strand, whichever strand of its loop that is.
TEST_F(QueueTest, AnswersOfOneRunResumeEachWaiterOnItsOwnStrand) {
  addUser("u1");
  StoreQueue& queue = startQueue();
  constexpr int kReads = 19;
  asio::io_context loops[2];
  std::atomic<int> answered{0}, onOwnStrand{0};
  {
    Gate gate(queue);
    for (int i = 0; i < kReads; ++i) {
      auto strand = asio::make_strand(loops[i % 2]);
      asio::co_spawn(
          strand,
          [&, strand]() -> asio::awaitable<void> {
            auto read = co_await queue.read([](Store& s) { return s.GetUser("u1"); });
            if (read && strand.running_in_this_thread()) ++onOwnStrand;
            ++answered;
          },
          asio::detached);
    }
    // Each coroutine has queued its read once its loop has run it up to the await.
    for (auto& loop : loops) {
      loop.poll();
      loop.restart();
    }
  }
  // run() returns once every coroutine of its loop is done: the queue holds work on each.
  std::jthread second([&] { loops[1].run(); });
  loops[0].run();
  second.join();
  EXPECT_EQ(answered.load(), kReads);
  EXPECT_EQ(onOwnStrand.load(), kReads);
}

// With many of one kind waiting, one of the other kind waits behind one turn of them at most:
// a turn serves up to kMaxReadRun reads or one batch of up to kMaxBatch writes, whichever kind
// was waiting when the turn before ended.
TEST_F(QueueTest, NeitherKindWaitsBehindMoreThanOneTurnOfTheOther) {
  constexpr std::size_t kMany = 5 * std::max(kMaxReadRun, kMaxBatch);
  const struct {
    const char* name;
    Gate::Held held;
    char crowd, single;  // 'r' for a read, 'w' for a write
    std::size_t turn;
  } cases[] = {
      {"a write behind many reads, queued during a batch", Gate::Held::write, 'r', 'w',
       kMaxReadRun},
      {"a write behind many reads, queued during a read run", Gate::Held::read, 'r', 'w',
       kMaxReadRun},
      {"a read behind many writes, queued during a batch", Gate::Held::write, 'w', 'r', kMaxBatch},
      {"a read behind many writes, queued during a read run", Gate::Held::read, 'w', 'r',
       kMaxBatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreQueue& queue = startQueue();
    std::vector<char> ran;  // on the store thread; read once every answer is in
    Answers<Status> answers(kMany + 1);
    auto submit = [&](char kind, std::size_t slot) {
      auto op = [&ran, kind](Store&) -> Status {
        ran.push_back(kind);
        return {};
      };
      if (kind == 'r') queue.read(op, answers.slot(slot));
      else queue.write(op, answers.slot(slot));
    };
    {
      Gate gate(queue, c.held);
      for (std::size_t i = 0; i < kMany; ++i) submit(c.crowd, i);
      submit(c.single, kMany);
    }
    for (const auto& answer : answers.wait()) ASSERT_TRUE(*answer);
    const auto at = std::ranges::find(ran, c.single);
    ASSERT_NE(at, ran.end());
    EXPECT_LE(static_cast<std::size_t>(at - ran.begin()), c.turn)
        << "waited behind that many of the other kind";
    queue_.reset();
    auto reopened = OpenStore(path_, StoreOptions{.now = [this] { return clock_.now(); }});
    ASSERT_TRUE(reopened);
    store_ = std::move(*reopened);
  }
}

// Reads that cost more than a write (a large document's) still come in runs as long as the
// batches beside them while writes keep coming: cut by the time of a write turn alone, each
// such read would take a turn of its own between two batches.
TEST_F(QueueTest, SlowReadsBesideWaitingWritesComeInRunsAsLongAsTheBatches) {
  StoreQueue& queue = startQueue();
  constexpr std::size_t kReads = 6, kBatch = 4, kWrites = 40;
  constexpr auto kSlowRead = std::chrono::milliseconds(40);
  std::vector<char> ran;  // on the store thread; read once every answer is in
  std::atomic<std::size_t> submitted{0};
  std::latch writesDone(kWrites), readsDone(kReads);
  // Each write, when it runs, brings the next one, so that writes wait beside every read turn
  // and every batch has kBatch of them.
  std::function<void()> submitWrite = [&] {
    if (submitted.fetch_add(1) >= kWrites) return;
    queue.write(
        [&](Store&) -> Status {
          ran.push_back('w');
          submitWrite();
          return {};
        },
        [&](Status) { writesDone.count_down(); });
  };
  const auto slowRead = [&](Store&) -> Status {
    ran.push_back('r');
    std::this_thread::sleep_for(kSlowRead);
    return {};
  };
  ASSERT_TRUE(queue.readSync(slowRead));  // the cost of a read, known to the queue
  ran.clear();
  {
    Gate gate(queue, Gate::Held::write);
    for (std::size_t i = 0; i < kBatch; ++i) submitWrite();
    for (std::size_t i = 0; i < kReads; ++i) {
      queue.read(slowRead, [&](Status) { readsDone.count_down(); });
    }
  }
  readsDone.wait();
  writesDone.wait();
  std::size_t longest = 0, run = 0;
  for (const char kind : ran) {
    run = kind == 'r' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  EXPECT_GE(longest, kBatch) << std::string(ran.begin(), ran.end());
}

// Each event loop gets the answers meant for it in a post of its own: a loop that is busy
// holds up its own answers only.
TEST_F(QueueTest, AnAnswerForOneLoopDoesNotWaitForAnotherLoop) {
  addUser("u1");
  StoreQueue& queue = startQueue();
  asio::io_context busy, free;
  auto busyWork = asio::make_work_guard(busy);
  auto freeWork = asio::make_work_guard(free);
  std::jthread busyThread([&] { busy.run(); });
  std::jthread freeThread([&] { free.run(); });
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<bool> freeAnswered;
  std::atomic<bool> busyAnswered{false};
  {
    Gate gate(queue);
    // The busy loop's waiter comes first, so it leads the run's answers.
    queue.read([](Store& s) { return s.GetUser("u1"); },
               asio::bind_executor(busy, [&](Result<User> user) { busyAnswered = user.has_value(); }));
    queue.read([](Store& s) { return s.GetUser("u1"); },
               asio::bind_executor(free, [&](Result<User> user) {
                 freeAnswered.set_value(user.has_value());
               }));
    // Bounded, so that a failure still ends the test.
    asio::post(busy, [released] { released.wait_for(std::chrono::seconds(30)); });
  }
  auto answer = freeAnswered.get_future();
  const bool inTime = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(inTime) << "the free loop's answer waited for the busy loop";
  if (inTime) {
    EXPECT_TRUE(answer.get());
  }
  busyWork.reset();
  freeWork.reset();
  busyThread.join();
  freeThread.join();
  EXPECT_TRUE(busyAnswered.load());
}

// A read that refreshes its session's last use writes nothing in its read run, so neither
// its answer nor the others' waits for a commit that must reach the disk: the refresh goes
// out with the next batch of writes, which comes before any later operation runs.
TEST_F(QueueTest, AReadRunIsAnsweredBeforeItsSessionRefreshIsWritten) {
  addUser("u1");
  auto token = store_->CreateSession("u1", "phone");
  ASSERT_TRUE(token);
  const std::string hash = hashToken(*token);
  const std::string stale = std::to_string(now() - 7200);
  raw_->exec(fmt::format("UPDATE sessions SET last_used_at = {}", stale));
  auto lastUsed = [&] {
    return raw_->text("SELECT last_used_at FROM sessions WHERE token_hash = '" + hash + "'");
  };
  StoreQueue& queue = startQueue();
  // Answers without an executor are handed over on the store thread as the queue gives them,
  // so what the database holds then is what the run had written before its answers.
  std::vector<std::string> seenWithAnswer;
  Answers<Result<User>> reads(2);
  {
    Gate gate(queue);
    for (std::size_t i = 0; i < 2; ++i) {
      queue.read([&](Store& s) { return s.UserForToken(TokenHash::of(*token)); },
                 [&, i](Result<User> user) {
                   seenWithAnswer.push_back(lastUsed());
                   reads.slot(i)(std::move(user));
                 });
    }
  }
  for (const auto& read : reads.wait()) ASSERT_TRUE(*read) << read->error().message;
  EXPECT_EQ(seenWithAnswer, (std::vector<std::string>{stale, stale}))
      << "the answers waited for the run to write the refresh";
  // The next operation, a read, finds the refresh stored.
  auto seenNext = queue.readSync([&](Store&) -> Result<std::string> { return lastUsed(); });
  ASSERT_TRUE(seenNext);
  EXPECT_EQ(*seenNext, std::to_string(now()));
}

// A refresh that fails to be stored costs the batch it went out with nothing.
TEST_F(QueueTest, ARefreshThatFailsDoesNotFailTheWritesOfItsBatch) {
  addUser("u1");
  auto token = store_->CreateSession("u1", "phone");
  ASSERT_TRUE(token);
  raw_->exec(fmt::format("UPDATE sessions SET last_used_at = {}", now() - 7200));
  raw_->exec("CREATE TRIGGER refuse BEFORE UPDATE ON sessions BEGIN SELECT RAISE(ABORT,'boom'); END");
  StoreQueue& queue = startQueue();
  Answers<Result<User>> read(1);
  Answers<Result<Settings>> write(1);
  {
    Gate gate(queue);
    queue.read([&](Store& s) { return s.UserForToken(TokenHash::of(*token)); }, read.slot(0));
    queue.write(put("u1", "{}"), write.slot(0));
  }
  ASSERT_TRUE(*read.wait()[0]);
  const auto& wrote = write.wait()[0];
  ASSERT_TRUE(*wrote) << wrote->error().message;
  EXPECT_EQ(settingsOf("u1"), 1);
  EXPECT_EQ(raw_->text("SELECT last_used_at FROM sessions"), std::to_string(now() - 7200));
}

// An operation that throws fails alone, with what it threw as its error, and what it wrote is
// undone; the store thread logs it and goes on serving.
TEST_F(QueueTest, AnOperationThatThrowsFailsAloneAndTheThreadGoesOn) {
  for (const char* user : {"u1", "u2"}) addUser(user);
  StoreQueue& queue = startQueue();
  Answers<Status> writes(3);
  Answers<Result<Settings>> reads(3);
  ::testing::internal::CaptureStderr();
  {
    Gate gate(queue);
    queue.write([&](Store& s) { return statusOf(put("u1", "{}")(s)); }, writes.slot(0));
    queue.write(
        [](Store& s) -> Status {
          (void)s.PutSettings("u2", "{}", "d");
          throw std::runtime_error("boom");
        },
        writes.slot(1));
    queue.write([](Store& s) { return statusOf(s.CreateLogin("github", "c")); }, writes.slot(2));
    queue.read([](Store& s) { return s.GetSettings("u1"); }, reads.slot(0));
    queue.read([](Store&) -> Result<Settings> { throw 7; }, reads.slot(1));
    queue.read([](Store& s) { return s.GetSettings("u1"); }, reads.slot(2));
  }
  const auto& wrote = writes.wait();
  const auto& read = reads.wait();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(*wrote[0]);
  ASSERT_FALSE(*wrote[1]);
  EXPECT_EQ(wrote[1]->error().message, "boom");
  EXPECT_TRUE(*wrote[2]);
  EXPECT_TRUE(*read[0]);
  ASSERT_FALSE(*read[1]);
  EXPECT_EQ(read[1]->error().message, "未知异常");
  EXPECT_TRUE(*read[2]);
  EXPECT_EQ(raw_->rows("SELECT user_id FROM settings"), (Rows{{"u1"}}));
  EXPECT_EQ(raw_->count("logins"), 1);
  for (const char* line : {"存储操作抛出异常：boom", "存储操作抛出异常：未知异常"}) {
    EXPECT_NE(log.find(line), std::string::npos) << log;
  }
  EXPECT_TRUE(queue.writeSync(put("u2", "{}")));
}

TEST_F(QueueTest, CloseFailsQueuedWorkAtOnceAndLetsTheRunningOperationFinish) {
  addUser("u1");
  StoreQueue& queue = startQueue();
  const Error closed = errClosed();
  Answers<Status> queued(3);
  std::optional<Status> closeResult;
  std::jthread closer;
  {
    Gate gate(queue);
    queue.write([&](Store& s) { return statusOf(put("u1", "{}")(s)); },
                queued.slot(0));
    queue.read([](Store& s) { return statusOf(s.GetUser("u1")); },
               queued.slot(1));
    queue.write([](Store& s) { return statusOf(s.CreateLogin("github", "c")); },
                queued.slot(2));
    closer = std::jthread([&] { closeResult = queue.close(); });
    // The gate is still shut, so the running read has not finished: the queued work is
    // answered without waiting for it.
    for (const auto& result : queued.wait()) {
      ASSERT_FALSE(*result);
      EXPECT_EQ(result->error().message, closed.message);
    }
    gate.open();
    EXPECT_TRUE(gate.ranToItsEnd());
  }
  closer.join();
  ASSERT_TRUE(closeResult);
  EXPECT_TRUE(*closeResult);
  // Later work is refused at once too, and the store itself is closed.
  auto late = queue.writeSync(put("u1", "{}"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, closed.message);
  EXPECT_EQ(store_->GetUser("u1").error().message, closed.message);
  EXPECT_EQ(raw_->count("settings"), 0);
  EXPECT_EQ(raw_->count("logins"), 0);
}

// An executor of `loop` whose first hand-over waits for `release`: whoever delivers to it is
// held inside that delivery.
struct HeldExecutor {
  asio::io_context* loop;
  std::shared_ptr<std::latch> release;
  std::shared_ptr<std::atomic<bool>> first;

  asio::execution_context& query(asio::execution::context_t) const noexcept { return *loop; }
  // It never runs a function in the caller: each goes to the loop.
  HeldExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
  template <class F>
  void execute(F&& f) const {
    if (first->exchange(false)) release->wait();
    asio::post(*loop, std::forward<F>(f));
  }
  bool operator==(const HeldExecutor& other) const noexcept { return loop == other.loop; }
};

// Answers handed over while the one before them is still being delivered, and the queue
// closed meanwhile, all reach their waiters: the store thread's end loses none on their way.
TEST_F(QueueTest, AnswersHandedOverBeforeCloseAllArriveWhileDeliveryIsHeld) {
  addUser("u1");
  StoreQueue& queue = startQueue();
  asio::io_context loop;
  auto work = asio::make_work_guard(loop);
  std::jthread thread([&] { loop.run(); });
  const HeldExecutor held{&loop, std::make_shared<std::latch>(1),
                          std::make_shared<std::atomic<bool>>(true)};
  constexpr int kWrites = 8;
  std::atomic<int> ran{0}, answered{0};
  {
    Gate gate(queue);
    // Queued together behind the gate: a batch of writes, then a run of one read. The first
    // turn's answers hold their delivery; the second's are handed over meanwhile.
    for (int i = 0; i < kWrites; ++i) {
      queue.write(
          [&](Store& s) {
            ran.fetch_add(1);
            return statusOf(put("u1", "{}")(s));
          },
          asio::bind_executor(held, [&answered](Status) { answered.fetch_add(1); }));
    }
    queue.read(
        [&](Store& s) {
          ran.fetch_add(1);
          return s.GetUser("u1");
        },
        asio::bind_executor(held, [&answered](Result<User>) { answered.fetch_add(1); }));
  }
  // Bounded waits, so that a lost answer fails the test rather than hanging it.
  auto waitFor = [](const std::atomic<int>& count, int n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (count.load() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return count.load();
  };
  // Every operation has run, so the store thread holds their answers, not the queue: close()
  // can only wait for them.
  ASSERT_EQ(waitFor(ran, kWrites + 1), kWrites + 1);
  std::optional<Status> closed;
  std::jthread closer([&] { closed = queue.close(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // close() gets under way
  held.release->count_down();
  EXPECT_EQ(waitFor(answered, kWrites + 1), kWrites + 1);
  closer.join();
  ASSERT_TRUE(closed);
  EXPECT_TRUE(*closed);
  loop.stop();
}

// Closers on several threads at once while the store thread is still busy: one joins it, the
// others wait for that, and each gets the Store's close result (under ThreadSanitizer, none
// may touch the thread being joined).
TEST_F(QueueTest, CloseFromSeveralThreadsAtOnceGivesEachTheCloseResult) {
  StoreQueue& queue = startQueue();
  constexpr std::size_t kClosers = 4;
  std::array<std::optional<Status>, kClosers> results;
  {
    Gate gate(queue);
    std::latch started(kClosers);
    std::vector<std::jthread> closers;
    for (std::size_t i = 0; i < kClosers; ++i) {
      closers.emplace_back([&, i] {
        started.count_down();
        results[i] = queue.close();
      });
    }
    started.wait();
    gate.open();
    EXPECT_TRUE(gate.ranToItsEnd());
  }
  for (const auto& result : results) {
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);
  }
  EXPECT_EQ(store_->GetUser("u1").error().message, errClosed().message);
}

}  // namespace
}  // namespace vantrelle::testing_store
