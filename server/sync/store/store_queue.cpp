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
//  5. Reads and writes take turns: a turn is one run of up to kMaxReadRun reads (one read
//     transaction) or one batch of up to maxBatch writes, and when both kinds wait, the kind
//     that did not have the last turn has the next. A read turn beside waiting writes is also
//     cut to the reads that fit, at the recent average cost of a read, in the time the last
//     write turn took, but to no fewer than that turn's writes (and at least one), so that the
//     writes keep about half of the store thread or more while both kinds wait, and reads that
//     cost more than a write (a large document's) still come in runs as long as the batches:
//     cut by time alone, each such run fed the next batch a write or two. A read therefore
//     never runs inside a batch, and neither kind waits behind more than one turn of the
//     other, whatever the number waiting. Writes
//     the Store put off (Store::HasDeferredWrites) count as a write waiting, so they are
//     stored by the turn after the run that put them off, before any operation queued later
//     runs, even when no write of the queue comes.
//  6. The writes of a batch are answered only after Store::WriteBatch has returned, that is,
//     after its COMMIT has returned (or failed); the reads of a run after Store::ReadBatch has,
//     whose COMMIT ends a transaction that wrote nothing.
//  7. The depth told to the metrics is set under `mu_` at each change of the queues, so the
//     gauge ends at the true depth whichever thread changed it last.
//  8. Nothing thrown leaves the store thread: an operation's exception becomes its own error
//     (Job::run), and one from the Store or the queue itself fails the jobs of that turn not
//     yet answered; either is logged.
//  9. With lanes (StoreLanes) there is no store thread: each lane has a thread of its own,
//     the only one that calls that lane until close() has joined it; `waiting_` takes every
//     operation in the order it came, and a lane's thread takes the front one, a write, runs
//     it and completes it alone, or, when the front one is a read, the reads among the first
//     kLaneLook waiting (at most kLaneRun, and no more than its share of them beside the
//     lanes that wait for work, which it wakes; the writes between them left in their order), runs
//     them as one ReadBatch and completes each once it has returned; so no answer waits for a
//     write, nor for more than the reads of its run. Invariants 2, 3, 4 and 7
//     hold for `waiting_` as for the two queues; close() closes the Store once every lane's
//     thread has ended.
// 10. The Store's upkeep (Store::Upkeep) runs on the store thread between turns only, never
//     inside a read run or a batch: before a turn, whenever the Store says it is due. With
//     lanes there is none.
// 11. Without lanes, every answer with an executor goes from the store thread to the courier
//     (`deliveries_`, under `courierMu_`, which is held for nothing else) and from it to its
//     event loop, in the order handed over. The courier ends only after the store thread has
//     (close() joins them in that order), with nothing left to deliver, so no answer handed
//     over is lost; with lanes there is no courier, and each lane answers its own.
#include "store/store_queue.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <span>
#include <string>

#include "core/log.hpp"
#include "core/metrics.hpp"

namespace vantrelle {

StoreQueue::StoreQueue(Store& store, StoreQueueOptions options)
    : store_(store), options_(options), lanes_(dynamic_cast<StoreLanes*>(&store)) {
  assert(options_.maxBatch >= 1);
  store_.ReleaseThread();
  if (lanes_) {
    const std::size_t n = lanes_->laneCount();
    assert(n >= 1);
    laneThreads_.reserve(n);
    laneIDs_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      Store& lane = lanes_->lane(i);
      lane.ReleaseThread();
      laneThreads_.emplace_back([this, &lane] { serveLane(lane); });
      pthread_setname_np(laneThreads_.back().native_handle(), "store-lane");
      laneIDs_.push_back(laneThreads_.back().get_id());
    }
    return;
  }
  courier_ = std::thread([this] { deliver(); });
  thread_ = std::thread([this] { run(); });
  // Named for an operator's `top -H` and a profiler's thread list.
  pthread_setname_np(courier_.native_handle(), "store-courier");
  pthread_setname_np(thread_.native_handle(), "store");
  storeThread_ = thread_.get_id();
}

StoreQueue::~StoreQueue() { (void)close(); }

void StoreQueue::enqueue(Kind kind, JobPtr job) {
  {
    MutexLock lock(mu_);
    if (!closing_) {
      if (lanes_) waiting_.push_back(Waiting{kind, std::move(job)});
      else (kind == Kind::read ? reads_ : writes_).push_back(std::move(job));
      reportDepth();
      wake_.notifyOne();
      return;
    }
  }
  job->fail(errClosed());
  job->complete();
}

Status StoreQueue::close() {
  assert(std::this_thread::get_id() != storeThread_ && "close() from an operation");
  assert(std::ranges::find(laneIDs_, std::this_thread::get_id()) == laneIDs_.end() &&
         "close() from an operation");
  std::deque<JobPtr> refused;
  {
    MutexLock lock(mu_);
    if (!closing_) {
      closing_ = true;
      refused = std::move(reads_);
      for (auto& write : writes_) refused.push_back(std::move(write));
      for (auto& waiting : waiting_) refused.push_back(std::move(waiting.job));
      reads_.clear();
      writes_.clear();
      waiting_.clear();
      reportDepth();
    }
  }
  wake_.notifyAll();
  for (auto& job : refused) {
    job->fail(errClosed());
    job->complete();
  }
  refused.clear();
  std::call_once(joined_, [this] {
    if (!lanes_) {
      thread_.join();
      {
        MutexLock lock(courierMu_);
        storeEnded_ = true;
      }
      courierWake_.notifyOne();
      courier_.join();
      return;
    }
    // Each lane finishes the operation it holds; then the lanes are the store's again.
    for (std::thread& lane : laneThreads_) lane.join();
    closed_ = store_.Close();
    store_.ReleaseThread();
  });
  return closed_;
}

void StoreQueue::reportDepth() {
  if (Metrics* m = options_.metrics) {
    m->storeQueueDepth(reads_.size() + writes_.size() + waiting_.size());
  }
}

void StoreQueue::takeWrites(std::deque<JobPtr>& batch) {
  while (!writes_.empty() && batch.size() < options_.maxBatch) {
    batch.push_back(std::move(writes_.front()));
    writes_.pop_front();
  }
  reportDepth();
}

namespace store_queue_detail {

Error caught(std::exception_ptr thrown) {
  std::string what = "未知异常";
  try {
    std::rethrow_exception(std::move(thrown));
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  logf("存储操作抛出异常：{}", what);
  return Error{ErrorKind::internal, std::move(what)};
}

}  // namespace store_queue_detail

void StoreQueue::run() {
  using Clock = std::chrono::steady_clock;
  Kind lastTurn = Kind::write;  // invariant 5
  // What the last write turn took (and how many writes it had), and what a read of the latest
  // runs took on average: a read turn beside waiting writes takes the reads that fit in the
  // time of a write turn, or as many as its writes when more.
  Clock::duration writeTurnTime{}, readTime{};
  std::size_t lastBatchWrites = 0;
  std::vector<JobPtr> reads;  // kept between turns, so a run allocates nothing
  reads.reserve(kMaxReadRun);
  for (;;) {
    std::deque<JobPtr> batch;
    if (store_.UpkeepDue()) upkeep();  // invariant 10
    // Only this thread calls the Store, so what it put off cannot change while it waits.
    const bool deferred = store_.HasDeferredWrites();
    Kind turn = Kind::write;
    {
      MutexLock lock(mu_);
      while (!closing_ && !deferred && reads_.empty() && writes_.empty()) wake_.wait(mu_);
      if (closing_) break;
      const bool writesWait = deferred || !writes_.empty();
      if (!reads_.empty() && (lastTurn == Kind::write || !writesWait)) {
        turn = Kind::read;
        std::size_t n = std::min(reads_.size(), kMaxReadRun);
        if (writesWait && readTime.count() > 0) {
          // As many as fit in the last write turn's time, and no fewer than its writes.
          const auto fit = std::max(static_cast<std::size_t>(writeTurnTime / readTime),
                                    lastBatchWrites);
          n = std::clamp<std::size_t>(fit, 1, n);
        }
        for (std::size_t i = 0; i < n; ++i) {
          reads.push_back(std::move(reads_.front()));
          reads_.pop_front();
        }
        reportDepth();
      } else {
        takeWrites(batch);
        if (batch.size() < options_.maxBatch && options_.maxWait.count() > 0) {
          const auto until = std::chrono::steady_clock::now() + options_.maxWait;
          while (batch.size() < options_.maxBatch && !closing_) {
            // Until more writes come, closing begins or the wait is over.
            bool timedOut = false;
            while (!closing_ && writes_.empty() && !timedOut) {
              timedOut = wake_.waitUntil(mu_, until) == std::cv_status::timeout;
            }
            if (closing_ || writes_.empty()) break;
            takeWrites(batch);
          }
        }
      }
    }
    lastTurn = turn;
    const Clock::time_point began = Clock::now();
    const std::size_t readCount = reads.size();
    const std::size_t batchWrites = batch.size();
    try {
      if (turn == Kind::read) runReads(reads);
      else runBatch(batch);
      const Clock::duration took = Clock::now() - began;
      if (turn == Kind::write) {
        writeTurnTime = took;
        lastBatchWrites = batchWrites;
      } else {
        // Averaged over the last few runs, so that one slow read does not starve the next run.
        const Clock::duration each = took / static_cast<Clock::rep>(readCount);
        readTime = readTime.count() == 0 ? each : (3 * readTime + each) / 4;
      }
    } catch (...) {
      // Whatever of the turn was answered stays answered; the rest gets the error.
      const Error error = store_queue_detail::caught(std::current_exception());
      failRest(reads, error);
      failRest(batch, error);
    }
  }
  closed_ = store_.Close();
  store_.ReleaseThread();
}

void StoreQueue::upkeep() {
  try {
    store_.Upkeep();
  } catch (...) {
    (void)store_queue_detail::caught(std::current_exception());
  }
}

// With lanes: how far into the waiting operations a lane looks for reads to take together.
constexpr std::size_t kLaneLook = 4 * kLaneRun;

void StoreQueue::serveLane(Store& lane) {
  std::vector<JobPtr> reads;  // a run of reads, kept between runs so a run allocates nothing
  reads.reserve(kLaneRun);
  std::array<BatchedRead*, kLaneRun> run{};
  for (;;) {
    JobPtr write;
    {
      MutexLock lock(mu_);
      ++idleLanes_;
      while (!closing_ && waiting_.empty()) wake_.wait(mu_);
      --idleLanes_;
      if (closing_) break;
      if (waiting_.front().kind == Kind::write) {
        write = std::move(waiting_.front().job);
        waiting_.pop_front();
      } else {
        // The reads among the first waiting, passing the writes between them: those stay in
        // their order for the next lanes, and a read that passes a write could have run
        // beside it on another lane all the same.
        // Only this lane's share of them while other lanes are free, so that the database's
        // backends work on them side by side rather than one backend on all of them.
        const std::size_t looked = std::min(waiting_.size(), kLaneLook);
        const std::size_t share =
            std::clamp<std::size_t>((looked + idleLanes_) / (idleLanes_ + 1), 1, kLaneRun);
        auto kept = waiting_.begin();
        for (auto it = waiting_.begin(); it != waiting_.begin() + looked; ++it) {
          if (it->kind == Kind::read && reads.size() < share) {
            reads.push_back(std::move(it->job));
          } else {
            if (kept != it) *kept = std::move(*it);
            ++kept;
          }
        }
        waiting_.erase(kept, waiting_.begin() + looked);
      }
      reportDepth();
      if (!waiting_.empty() && idleLanes_ > 0) wake_.notifyOne();  // the rest, for a free lane
    }
    if (write) {
      // A write's error is its answer already: each operation is its own transactions on the
      // lane, with no batch to roll back. Job::run turns what the operation throws into its
      // error.
      (void)write->run(lane);
      try {
        write->complete();
      } catch (...) {
        // Its waiter cannot be reached (no memory for the hand-over): it is dropped with it.
        (void)store_queue_detail::caught(std::current_exception());
      }
      continue;
    }
    for (std::size_t i = 0; i < reads.size(); ++i) run[i] = reads[i].get();
    try {
      lane.ReadBatch(std::span(run.data(), reads.size()));
    } catch (...) {
      // The lane itself threw (an operation's exception is its own error, Job::run): every
      // read of the run fails with it.
      failRest(reads, store_queue_detail::caught(std::current_exception()));
      continue;
    }
    for (JobPtr& job : reads) {
      try {
        job->complete();
      } catch (...) {
        // Its waiter cannot be reached (no memory for the hand-over): it is dropped with it.
        (void)store_queue_detail::caught(std::current_exception());
      }
    }
    reads.clear();
  }
  lane.ReleaseThread();
}

template <class Jobs>
void StoreQueue::failRest(Jobs& jobs, const Error& error) {
  for (JobPtr& job : jobs) {
    if (!job) continue;
    job->fail(error);
    try {
      job->complete();
    } catch (...) {
      // Its waiter cannot be reached (no memory for the hand-over): it is dropped with it.
      (void)store_queue_detail::caught(std::current_exception());
    }
  }
  jobs.clear();
}

void StoreQueue::runBatch(std::deque<JobPtr>& batch) {
  if (batch.empty()) {
    // Only what the Store put off: not a group of the queue's writes, so not counted as one.
    store_.WriteBatch({});
    return;
  }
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
  // Each answer posted alone would wake its event loop for each: a wake-up costs the store
  // thread more than most operations do. One post per loop wakes each loop once, and since a
  // loop is one thread, nothing is gained by spreading a loop's answers over several posts;
  // an answer posted through another loop would wait for whatever that loop is doing.
  struct Group {
    const void* loop;
    std::vector<JobPtr> answers;
  };
  std::vector<Group> groups;  // a handful: one per I/O thread at most
  groups.reserve(8);
  for (JobPtr& job : jobs) {
    if (job->answersInline()) {
      JobPtr done = std::move(job);
      done->complete();
      continue;
    }
    const void* loop = job->loop();
    auto group = std::ranges::find(groups, loop, &Group::loop);
    if (group == groups.end()) {
      groups.push_back(Group{loop, {}});
      group = std::prev(groups.end());
      // Room for all at once rather than a regrowth per doubling, each one more allocation
      // on this thread and a free on the loop's.
      group->answers.reserve(jobs.size());
    }
    group->answers.push_back(std::move(job));
  }
  jobs.clear();
  if (groups.empty()) return;
  {
    MutexLock lock(courierMu_);
    for (Group& group : groups) deliveries_.push_back(std::move(group.answers));
  }
  courierWake_.notifyOne();
}

void StoreQueue::deliver() {
  std::vector<std::vector<JobPtr>> taken;  // swapped with deliveries_, so both keep their room
  for (;;) {
    {
      MutexLock lock(courierMu_);
      while (deliveries_.empty() && !storeEnded_) courierWake_.wait(courierMu_);
      if (deliveries_.empty()) return;  // invariant 11
      taken.swap(deliveries_);
    }
    for (std::vector<JobPtr>& answers : taken) {
      try {
        store_queue_detail::Job& first = *answers.front();
        first.completeAll(std::move(answers));
      } catch (...) {
        // Their waiters cannot be reached (no memory for the hand-over): dropped with them.
        (void)store_queue_detail::caught(std::current_exception());
      }
    }
    taken.clear();
  }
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
