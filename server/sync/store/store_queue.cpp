// The store thread and its queue.
//
// Invariants:
//  1. `thread_` is the only thread that calls `store_` between the constructor and the end of
//     close(); it takes the Store over at its start (ReleaseThread on the constructing side)
//     and closes it as its last act.
//  2. `mu_` guards the two queues and `closing_`, nothing else; it is never held while an
//     operation runs or an answer is delivered, so a caller never waits for the database to
//     submit work.
//  3. A job is taken off its queue exactly once, by the store thread (to run it) or by close()
//     (to fail it), and is completed exactly once, after which it is destroyed.
//  4. Once `closing_` is set nothing more is queued: close() takes whatever is queued at that
//     moment, and enqueue() fails everything later, both with "database is closed" at once.
//     The store thread finishes the job or batch it holds, then leaves.
//  5. Reads and writes take turns: a round runs the reads that were waiting when the previous
//     batch ended (in runs of up to kMaxReadRun, each run one read transaction), then one batch
//     of up to maxBatch writes; with no write waiting, a run takes every read waiting. A read
//     therefore never runs inside a batch, a run never holds a write that was queued before it
//     began for more than kMaxReadRun reads, and neither kind waits behind more than one round
//     of the other.
//  6. The writes of a batch are answered only after Store::WriteBatch has returned, that is,
//     after its COMMIT has returned (or failed); the reads of a run after Store::ReadBatch has.
//  7. The depth told to the metrics is set under `mu_` at each change of the queues, so the
//     gauge ends at the true depth whichever thread changed it last.
#include "store/store_queue.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "core/log.hpp"
#include "core/metrics.hpp"

namespace vantrelle {

StoreQueue::StoreQueue(Store& store, StoreQueueOptions options)
    : store_(store), options_(options) {
  assert(options_.maxBatch >= 1);
  store_.ReleaseThread();
  thread_ = std::thread([this] { run(); });
}

StoreQueue::~StoreQueue() { (void)close(); }

void StoreQueue::enqueue(Kind kind, JobPtr job) {
  {
    std::lock_guard lock(mu_);
    if (!closing_) {
      (kind == Kind::read ? reads_ : writes_).push_back(std::move(job));
      reportDepth();
      wake_.notify_one();
      return;
    }
  }
  job->fail(errClosed());
  job->complete();
}

Status StoreQueue::close() {
  assert(std::this_thread::get_id() != thread_.get_id() && "close() from an operation");
  std::deque<JobPtr> refused;
  {
    std::lock_guard lock(mu_);
    if (!closing_) {
      closing_ = true;
      refused = std::move(reads_);
      for (auto& write : writes_) refused.push_back(std::move(write));
      reads_.clear();
      writes_.clear();
      reportDepth();
    }
  }
  wake_.notify_all();
  for (auto& job : refused) {
    job->fail(errClosed());
    job->complete();
  }
  refused.clear();
  std::call_once(joined_, [this] { thread_.join(); });
  return closed_;
}

void StoreQueue::reportDepth() {
  if (Metrics* m = options_.metrics) m->storeQueueDepth(reads_.size() + writes_.size());
}

void StoreQueue::run() {
  // Reads that may still run before the next batch (invariant 5).
  std::size_t readTurn = 0;
  std::vector<JobPtr> reads;  // kept between rounds, so a run allocates nothing
  reads.reserve(kMaxReadRun);
  for (;;) {
    std::deque<JobPtr> batch;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return closing_ || !reads_.empty() || !writes_.empty(); });
      if (closing_) break;
      if (!reads_.empty() && (readTurn > 0 || writes_.empty())) {
        const std::size_t n =
            std::min({reads_.size(), writes_.empty() ? kMaxReadRun : readTurn, kMaxReadRun});
        readTurn -= std::min(readTurn, n);
        for (std::size_t i = 0; i < n; ++i) {
          reads.push_back(std::move(reads_.front()));
          reads_.pop_front();
        }
        reportDepth();
      } else {
        auto take = [&] {
          while (!writes_.empty() && batch.size() < options_.maxBatch) {
            batch.push_back(std::move(writes_.front()));
            writes_.pop_front();
          }
          reportDepth();
        };
        take();
        if (batch.size() < options_.maxBatch && options_.maxWait.count() > 0) {
          const auto until = std::chrono::steady_clock::now() + options_.maxWait;
          while (batch.size() < options_.maxBatch && !closing_ &&
                 wake_.wait_until(lock, until, [&] { return closing_ || !writes_.empty(); })) {
            take();
          }
        }
      }
    }
    if (!reads.empty()) {
      runReads(reads);
      continue;
    }
    runBatch(batch);
    std::lock_guard lock(mu_);
    readTurn = reads_.size();
  }
  closed_ = store_.Close();
  store_.ReleaseThread();
}

void StoreQueue::runBatch(std::deque<JobPtr>& batch) {
  std::vector<BatchedWrite*> writes;
  writes.reserve(batch.size());
  for (auto& job : batch) writes.push_back(job.get());
  Metrics* const metrics = options_.metrics;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point began = metrics ? Clock::now() : Clock::time_point{};
  store_.WriteBatch(writes);
  // Every group is measured, a failed COMMIT's too: it held the store thread and its writers as
  // long, and a slow failing disk must show in the commit times. The size is the writes the
  // transaction held, also those its savepoints rolled back.
  if (metrics) metrics->writeBatch(batch.size(), Clock::now() - began);
  batches_.fetch_add(1);
  batchedWrites_.fetch_add(batch.size());
  lastBatchSize_.store(batch.size());
  answer(batch);
}

void StoreQueue::runReads(std::vector<JobPtr>& reads) {
  std::array<BatchedRead*, kMaxReadRun> run{};
  for (std::size_t i = 0; i < reads.size(); ++i) run[i] = reads[i].get();
  store_.ReadBatch(std::span(run.data(), reads.size()));
  answer(reads);
}

template <class Jobs>
void StoreQueue::answer(Jobs& jobs) {
  // Each answer posted alone would wake a thread of the waiters' event loop for each: a
  // wake-up costs the store thread more than most operations do. All in one post would have
  // one thread do every answer of the round while the others idle.
  std::vector<JobPtr> group;
  group.reserve(kAnswersPerWake);
  auto post = [&group] {
    store_queue_detail::Job& first = *group.front();
    first.completeAll(std::exchange(group, {}));
    group.reserve(kAnswersPerWake);
  };
  for (JobPtr& job : jobs) {
    if (job->answersInline()) {
      job->complete();
      continue;
    }
    group.push_back(std::move(job));
    if (group.size() == kAnswersPerWake) post();
  }
  jobs.clear();
  if (!group.empty()) post();
}

void StoreQueue::housekeeping(std::stop_token stop) {
  RunHourly(std::move(stop), [this] {
    auto purged = writeSync([](Store& store) -> Status {
      store.expire();
      return {};
    });
    if (!purged) {
      // Neither purge was stored: the queue refused it, or the batch did not commit.
      logf("清理 logins 失败：{}", purged.error().message);
      logf("清理 exchanges 失败：{}", purged.error().message);
    }
  });
}

}  // namespace vantrelle
