// Test scaffolding for the store: a database file in a fresh temp directory, a clock the test
// sets, and a second raw SQLite connection to the same file for arranging and inspecting rows.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "store/store.hpp"
#include "store/store_queue.hpp"
#include "test_db.hpp"

namespace vantrelle::testing_store {

using test::RawDb;
using test::TempDir;

// The store's wall clock, standing still at whatever the test sets; counts its readings, and
// a test may wait on `readings` to learn that the store has read it.
struct TestClock {
  std::atomic<std::int64_t> nanos{std::int64_t{1'700'000'000} * 1'000'000'000};
  std::atomic<int> readings{0};

  void setSeconds(std::int64_t unix) { nanos = unix * 1'000'000'000; }
  std::int64_t seconds() const { return nanos / 1'000'000'000; }
  std::chrono::system_clock::time_point now() {
    ++readings;
    readings.notify_all();
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(nanos.load())));
  }
};

inline Identity identity(std::string provider, std::string subject, std::string email = "",
                         bool verified = false, std::string name = "", std::string avatar = "") {
  return Identity{std::move(provider), std::move(subject), std::move(email), verified,
                  std::move(name),     std::move(avatar)};
}

// A store on a fresh file with a test clock, plus a raw connection to the same file.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : path_((dir_.path() / "sync.db").string()) {
    auto opened = OpenStore(path_, StoreOptions{.now = [this] { return clock_.now(); }});
    if (!opened) {
      ADD_FAILURE() << "OpenStore: " << opened.error().message;
      return;
    }
    store_ = std::move(*opened);
    raw_ = std::make_unique<RawDb>(path_);
  }

  std::int64_t now() const { return clock_.seconds(); }

  // A bare user row, for tests of the tables that refer to users.
  void addUser(const std::string& id) {
    raw_->exec(fmt::format("INSERT INTO users(id, created_at, last_seen_at) VALUES('{}', 0, 0)", id));
  }

  // Makes every later write to `table` (on `event`: INSERT, UPDATE or DELETE; only rows
  // matching `when`, an SQL condition on NEW or OLD, if given) break a deferred foreign key, so
  // the statement itself succeeds and only its COMMIT fails.
  void failCommitsOn(const std::string& event, const std::string& table,
                     const std::string& when = "") {
    raw_->exec("CREATE TABLE IF NOT EXISTS parent(id TEXT PRIMARY KEY);"
               "CREATE TABLE IF NOT EXISTS guard(parent_id TEXT REFERENCES parent(id) "
               "DEFERRABLE INITIALLY DEFERRED);");
    raw_->exec(fmt::format("CREATE TRIGGER orphan AFTER {} ON {} {} BEGIN "
                           "INSERT INTO guard VALUES('x'); END",
                           event, table, when.empty() ? "" : "WHEN " + when));
  }
  void allowCommits() { raw_->exec("DROP TRIGGER orphan"); }

  std::string signUp(const std::string& provider, const std::string& subject,
                     const std::string& email = "", bool verified = false) {
    auto user = store_->UpsertUser(identity(provider, subject, email, verified));
    EXPECT_TRUE(user.has_value()) << user.error().message;
    return user ? user->ID : std::string();
  }

  // Hands store_ over to a queue's store thread; store_ is not to be called directly after.
  StoreQueue& startQueue(StoreQueueOptions options = {}) {
    queue_ = std::make_unique<StoreQueue>(*store_, options);
    return *queue_;
  }

  // Through the queue, for tests that run after startQueue.
  std::string signUpQueued(const std::string& provider, const std::string& subject) {
    auto user = queue_->writeSync(
        [&](Store& store) { return store.UpsertUser(identity(provider, subject)); });
    EXPECT_TRUE(user.has_value()) << user.error().message;
    return user ? user->ID : std::string();
  }

  TempDir dir_;
  std::string path_;
  TestClock clock_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<RawDb> raw_;
  std::unique_ptr<StoreQueue> queue_;  // destroyed first: it closes store_
};

// Holds the store thread inside a read (or, with Held::write, inside a write batch) until
// open(), so that everything submitted meanwhile queues up and the thread takes it together
// afterwards.
class Gate {
 public:
  enum class Held { read, write };
  explicit Gate(StoreQueue& queue, Held held = Held::read) {
    auto hold = [this](Store&) -> Status {
      entered_.count_down();
      opened_.wait();
      return {};
    };
    auto answered = [this](Status ran) {
      ran_ = ran.has_value();
      done_.count_down();
    };
    if (held == Held::read) queue.read(hold, answered);
    else queue.write(hold, answered);
    entered_.wait();
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  ~Gate() {
    open();
    done_.wait();  // the held read refers to this object until its answer is in
  }

  void open() {
    if (!isOpen_.exchange(true)) opened_.count_down();
  }
  // Waits for the held read's own answer: true when it ran to its end.
  bool ranToItsEnd() {
    done_.wait();
    return ran_;
  }

 private:
  std::latch entered_{1};
  std::latch opened_{1};
  std::latch done_{1};
  std::atomic<bool> isOpen_{false};
  bool ran_ = false;  // written before done_ counts down
};

// The answers of `n` operations submitted without waiting, each in its own slot. Answers
// without an executor arrive on the store thread; wait() orders them before the test's reads.
template <class T>
class Answers {
 public:
  explicit Answers(std::size_t n) : results_(n), done_(static_cast<std::ptrdiff_t>(n)) {}
  auto slot(std::size_t i) {
    return [this, i](T result) {
      results_[i] = std::move(result);
      done_.count_down();
    };
  }
  const std::vector<std::optional<T>>& wait() {
    done_.wait();
    return results_;
  }

 private:
  std::vector<std::optional<T>> results_;
  std::latch done_;
};

// A full disk for this process while it lives: no file may grow past the write-ahead log's
// present end, so the next commit cannot write its frames. SIGXFSZ is ignored meanwhile, so
// the write fails (EFBIG, which SQLite reports as "disk I/O error") instead of the signal
// ending the process.
class FullDisk {
 public:
  explicit FullDisk(const std::string& dbPath) {
    std::error_code ec;
    const auto wal = std::filesystem::file_size(dbPath + "-wal", ec);
    EXPECT_FALSE(ec) << "no write-ahead log beside " << dbPath;
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    limited.rlim_cur = static_cast<rlim_t>(ec ? 0 : wal);
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;
  ~FullDisk() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  sighandler_t previous_ = SIG_DFL;
};

}  // namespace vantrelle::testing_store
