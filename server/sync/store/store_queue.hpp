// The one way into the Store while the service runs: a store thread that owns the Store and
// runs its operations from a queue, the reads waiting together in one read transaction
// between write batches and the writes waiting together in one commit; callers await the
// result on their own executor.
//
// A Store with lanes (StoreLanes: PostgreSQL, a lane per pooled connection) is driven
// otherwise: one thread per lane, each taking the next waiting operation (reads and writes in
// the order they came), running it on its lane as its own transactions, and answering it as
// soon as it has ended, with no turn and no batch of writes: reads that wait are taken
// together (up to kLaneRun of them, passing the writes between them) and given to the lane as one
// Store::ReadBatch, which on PostgreSQL sends their statements in one pipeline (and may run
// each read more than once, keeping its last run's result). Invariants 1, 2, 3 and 5 below
// are the one-thread store's, and of 4 only the delivery through the waiter's executor holds
// (each answer is posted alone). Invariant 6, close() (queued work fails at once, the operations
// running finish) and the blocking forms hold for both.
//
// Invariants (the implementation's are at the top of store_queue.cpp):
//  1. Every Store call made through the queue runs on the store thread, one after another.
//  2. A read runs outside any write transaction, so it sees committed data only. Reads that
//     wait together run in one read transaction (up to kMaxReadRun of them), which writes
//     nothing (a read's refresh of its session's last use goes out with the next batch), so
//     its end costs no sync of the log; one read that fails does not fail the others.
//  3. A write is answered only after the COMMIT of its batch has returned; a failed COMMIT
//     answers every write of its batch with the commit's error.
//  4. Each answer is delivered through the awaiting handler's associated executor (a
//     coroutine resumes on its connection's executor), never on the store thread, unless the
//     handler has no executor of its own (the blocking calls below). The answers of a read run
//     or a batch are handed over once the run or batch has ended, in one post per event loop:
//     each I/O thread runs a loop of its own, so an answer never waits for another loop. The
//     posts are made by a courier thread beside the store thread: each post that finds its
//     loop asleep wakes it, which costs the poster a system call, and the store thread hands
//     a turn's answers over with one wake of the courier at most.
//  5. Reads and writes take turns of at most kMaxReadRun reads or one batch of at most
//     maxBatch writes, so neither kind waits behind more than one turn of the other, however
//     many of it are waiting; beside waiting writes a read turn takes about as long as the
//     write turn before it at most, or as many reads as that turn had writes when more, so the
//     writes keep about half of the store thread or more.
//  6. An operation that throws fails alone, with what it threw as its error, and is logged;
//     the store thread goes on serving.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/mutex.hpp"
#include "store/store.hpp"
#include "store/store_lanes.hpp"

namespace vantrelle {

// The most writes in one group commit, and so in one turn of the writes. It bounds what one
// failed COMMIT takes down with it and how long the batch holds up the reads queued behind it
// (some tens of µs of statements per write, so about 2 ms for a full batch, against the one
// fsync of the commit); 64 is also as many writers as the service has connections in its
// benchmark, so a full round of them fits in one commit.
inline constexpr std::size_t kMaxBatch = 64;

// The longest the store thread waits for more writes before it begins a batch that is not
// full. None: the batch is whatever queued while the previous commit ran, which under load is
// everything that arrived during one fsync, and a write that comes to an idle store is
// committed at once instead of paying for company that may not come.
inline constexpr std::chrono::microseconds kMaxBatchWait{0};

// The most reads in one read transaction, and so in one turn of the reads. The run holds up
// the writes waiting behind it, so it is bounded like a batch: some tens of µs per read, about
// 2 ms for a full run; beside waiting writes a run is cut shorter still when a write turn
// takes less time than that (store_queue.cpp, invariant 5).
inline constexpr std::size_t kMaxReadRun = 64;

// With lanes: the most reads a lane takes at once (one ReadBatch). Enough for a pipeline to
// pay for its round trip many times over; few enough that a lane does not take every waiting
// read from the lanes beside it.
inline constexpr std::size_t kLaneRun = 16;

class Metrics;

struct StoreQueueOptions {
  std::size_t maxBatch = kMaxBatch;                   // writes per group commit, at least 1
  std::chrono::microseconds maxWait = kMaxBatchWait;  // longest a write waits for company
  // Told the queue's depth as it changes and each group commit's size and duration; must
  // outlive the queue. Nothing is measured when null.
  Metrics* metrics = nullptr;
};

// A store operation's result: the error branch carries a database error, errNotFound(), or
// "database is closed" when the queue refuses the work.
template <class T>
concept StoreResult = requires { typename T::value_type; typename T::error_type; } &&
                      std::is_same_v<T, std::expected<typename T::value_type, Error>>;

template <class Op>
concept StoreOperation = std::invocable<Op&, Store&> &&
                         StoreResult<std::invoke_result_t<Op&, Store&>>;

namespace store_queue_detail {

// One queued operation: the work, its result, and whom to hand the result to.
class Job;
using JobPtr = std::unique_ptr<Job>;

// The error for an operation that threw `thrown` (the exception being handled); logs it.
[[nodiscard]] Error caught(std::exception_ptr thrown);

class Job : public BatchedWrite, public BatchedRead {
 public:
  virtual ~Job() = default;
  // As a read: runs and keeps the result, whatever it is, as the answer.
  void serve(Store& store) final { (void)run(store); }
  // Whether the waiter has no executor of its own, so its answer runs where it is given.
  [[nodiscard]] virtual bool answersInline() const = 0;
  // The execution context (event loop) of the waiter's executor; null for one that answers
  // inline.
  [[nodiscard]] virtual const void* loop() const = 0;
  // Hands the result to the waiter. Called once, after run() or fail(), on the store thread
  // or, for a waiter that answers inline, anywhere.
  virtual void complete() = 0;
  // Posts `answers` (this job among them, each with its result, all of this job's loop) to
  // this job's executor in one go, where each is handed over with a dispatch: the loop wakes
  // once for the lot, and an answer whose executor is free runs at once.
  virtual void completeAll(std::vector<JobPtr> answers) = 0;
  // Hands the result over on the calling thread, through the waiter's executor.
  virtual void completeHere() = 0;
};

template <class Op, class Handler>
class JobFor final : public Job {
 public:
  using T = std::invoke_result_t<Op&, Store&>;

  JobFor(Op op, Handler handler)
      : op_(std::move(op)),
        handler_(std::move(handler)),
        work_(boost::asio::prefer(
            boost::asio::get_associated_executor(handler_, boost::asio::system_executor()),
            boost::asio::execution::outstanding_work.tracked)) {}

  std::optional<Error> run(Store& store) override {
    try {
      result_.emplace(op_(store));
    } catch (...) {
      result_.emplace(std::unexpected(caught(std::current_exception())));
    }
    if (*result_ || result_->error().isNotFound()) return std::nullopt;
    return result_->error();
  }

  void fail(const Error& error) override { result_.emplace(std::unexpected(error)); }

  [[nodiscard]] bool answersInline() const override { return kInline; }

  [[nodiscard]] const void* loop() const override {
    if constexpr (kInline) {
      return nullptr;
    } else {
      return std::addressof(boost::asio::query(work_, boost::asio::execution::context));
    }
  }

  void complete() override {
    if constexpr (kInline) {
      finisher()();
    } else {
      // The work guard keeps the waiter's event loop running until this answer is in.
      boost::asio::post(work_, finisher());
    }
  }

  void completeAll(std::vector<JobPtr> answers) override {
    if constexpr (kInline) {
      for (JobPtr& job : answers) job->completeHere();
    } else {
      // The executor is copied before the jobs (this one too) move into the function.
      auto work = work_;
      boost::asio::post(std::move(work), [answers = std::move(answers)]() mutable {
        for (JobPtr& job : answers) job->completeHere();
      });
    }
  }

  void completeHere() override {
    if constexpr (kInline) {
      finisher()();
    } else {
      boost::asio::dispatch(work_, finisher());
    }
  }

 private:
  using Executor = boost::asio::associated_executor_t<Handler, boost::asio::system_executor>;
  static constexpr bool kInline = std::is_same_v<Executor, boost::asio::system_executor>;
  using Work = std::decay_t<decltype(boost::asio::prefer(
      std::declval<Executor>(), boost::asio::execution::outstanding_work.tracked))>;

  auto finisher() {
    assert(result_.has_value());
    return [handler = std::move(handler_), result = std::move(*result_)]() mutable {
      std::move(handler)(std::move(result));
    };
  }

  Op op_;
  Handler handler_;
  Work work_;
  std::optional<T> result_;
};

}  // namespace store_queue_detail

// Threads: every member may be called from any thread at once, except that the operations
// must not call the queue themselves (they run on the store thread, which would wait for
// itself). The Store given must not be used otherwise until close() has returned; it is closed
// by then.
class StoreQueue {
 public:
  // Starts the store thread; from now on it alone uses `store`.
  explicit StoreQueue(Store& store, StoreQueueOptions options = {});
  StoreQueue(const StoreQueue&) = delete;
  StoreQueue& operator=(const StoreQueue&) = delete;
  ~StoreQueue();  // close()

  // Runs `op(store)` on the store thread between write batches, in a read transaction shared
  // with the other reads waiting (or alone in autocommit mode), and
  // completes `token` with its result, of type std::expected<U, Error>. With the default token
  // it returns boost::asio::awaitable<that type>, and the awaiting coroutine resumes on its
  // own executor. What `op` captures must live until the answer (a coroutine's locals do).
  template <StoreOperation Op, class Token = boost::asio::use_awaitable_t<>>
  auto read(Op op, Token&& token = {}) {
    return submit(Kind::read, std::move(op), std::forward<Token>(token));
  }

  // As read, but `op` runs inside the next group commit, in a savepoint of its own: a result
  // that is an error other than errNotFound() rolls that savepoint back, and only it. The answer
  // comes after the COMMIT is durable; a failed COMMIT answers with its error instead.
  template <StoreOperation Op, class Token = boost::asio::use_awaitable_t<>>
  auto write(Op op, Token&& token = {}) {
    return submit(Kind::write, std::move(op), std::forward<Token>(token));
  }

  // Blocking forms, for plain threads (housekeeping, tests, the entry point). Never on the
  // store thread or an I/O thread.
  template <StoreOperation Op>
  std::invoke_result_t<Op&, Store&> readSync(Op op) {
    return waitFor(Kind::read, std::move(op));
  }
  template <StoreOperation Op>
  std::invoke_result_t<Op&, Store&> writeSync(Op op) {
    return waitFor(Kind::write, std::move(op));
  }

  // Purges stale sign-in records through the queue (as a write) now and then every hour,
  // blocking the calling thread until `stop` is requested. A purge the queue refuses logs its
  // failure as the purge itself would.
  void housekeeping(std::stop_token stop);

  // Stops taking work: everything queued, and everything submitted later, fails at once with
  // "database is closed"; the operation or batch running finishes. Then closes the Store on
  // the store thread, ends that thread and returns the Store's close result (with lanes: ends
  // every lane's thread once its operation has finished, then closes the Store on the calling
  // thread). Idempotent.
  Status close() EXCLUDES(mu_);

  // For metrics and tests: write batches committed or failed so far, the writes they held,
  // and the size of the latest one.
  [[nodiscard]] std::uint64_t batches() const { return batches_.load(); }
  [[nodiscard]] std::uint64_t batchedWrites() const { return batchedWrites_.load(); }
  [[nodiscard]] std::size_t lastBatchSize() const { return lastBatchSize_.load(); }

 private:
  enum class Kind { read, write };
  using JobPtr = store_queue_detail::JobPtr;

  template <class Op, class Token>
  auto submit(Kind kind, Op op, Token&& token) {
    using T = std::invoke_result_t<Op&, Store&>;
    return boost::asio::async_initiate<Token, void(T)>(
        [this, kind](auto handler, Op op) {
          using Handler = std::decay_t<decltype(handler)>;
          enqueue(kind, std::make_unique<store_queue_detail::JobFor<Op, Handler>>(
                            std::move(op), std::move(handler)));
        },
        token, std::move(op));
  }

  template <class Op>
  std::invoke_result_t<Op&, Store&> waitFor(Kind kind, Op op) {
    using T = std::invoke_result_t<Op&, Store&>;
    std::promise<T> answered;
    auto answer = answered.get_future();
    submit(kind, std::move(op), [&answered](T result) { answered.set_value(std::move(result)); });
    return answer.get();
  }

  void enqueue(Kind kind, JobPtr job) EXCLUDES(mu_);
  // A lane's thread (a store with lanes): runs the next waiting operation on `lane` and
  // answers it, until closing.
  void serveLane(Store& lane) EXCLUDES(mu_);
  // Tells the metrics how many operations wait; called with mu_ held, so the last value told
  // is the depth now.
  void reportDepth() REQUIRES(mu_);
  // Moves waiting writes into `batch` up to maxBatch.
  void takeWrites(std::deque<JobPtr>& batch) REQUIRES(mu_);
  void run() EXCLUDES(mu_);
  void runBatch(std::deque<JobPtr>& batch);
  void runReads(std::vector<JobPtr>& reads);
  // Store::Upkeep, with what it throws logged.
  void upkeep();
  // Answers `jobs`, each run or failed: those without an executor at once, the others
  // grouped by event loop and handed to the courier, which makes one completeAll per group.
  // Leaves `jobs` empty.
  template <class Jobs>
  void answer(Jobs& jobs) EXCLUDES(courierMu_);
  // The courier thread: delivers the groups handed over, until close() has joined the store
  // thread and nothing is left.
  void deliver() EXCLUDES(courierMu_);
  // Fails and answers what is left of `jobs` (those not handed over yet) with `error`.
  template <class Jobs>
  static void failRest(Jobs& jobs, const Error& error);

  // Constant after construction.
  Store& store_;
  const StoreQueueOptions options_;

  Mutex mu_;
  CondVar wake_{mu_};  // work queued, or closing
  bool closing_ GUARDED_BY(mu_) = false;
  std::deque<JobPtr> reads_ GUARDED_BY(mu_);
  std::deque<JobPtr> writes_ GUARDED_BY(mu_);
  // With lanes: every operation waiting, reads and writes in the order they came.
  struct Waiting {
    Kind kind;
    JobPtr job;
  };
  std::deque<Waiting> waiting_ GUARDED_BY(mu_);
  std::size_t idleLanes_ GUARDED_BY(mu_) = 0;  // with lanes: those waiting for work

  std::atomic<std::uint64_t> batches_{0};
  std::atomic<std::uint64_t> batchedWrites_{0};
  std::atomic<std::size_t> lastBatchSize_{0};

  std::once_flag joined_;
  Status closed_;      // written by the store thread as it ends; read after the join
  // The store thread's id, written once by the constructor: close() reads it rather than
  // `thread_`, which another close() may be joining.
  std::thread::id storeThread_;
  // The answers the store thread has handed to the courier, a group per event loop.
  Mutex courierMu_;
  CondVar courierWake_{courierMu_};  // a group handed over, or the store thread has ended
  std::vector<std::vector<JobPtr>> deliveries_ GUARDED_BY(courierMu_);
  bool storeEnded_ GUARDED_BY(courierMu_) = false;
  std::thread courier_;  // the courier, when the store has no lanes; started before thread_
  std::thread thread_;   // the store thread, when the store has no lanes; started last
  StoreLanes* const lanes_;  // the store's lanes, or null
  // With lanes: their threads and, written once by the constructor, their ids (for close()).
  std::vector<std::thread> laneThreads_;
  std::vector<std::thread::id> laneIDs_;
};

}  // namespace vantrelle
