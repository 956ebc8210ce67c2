// Mutex, scoped lock and condition variable whose locking rules the compiler checks: members
// marked GUARDED_BY(mu) may only be touched with mu held, functions marked REQUIRES(mu) only
// be called with it, EXCLUDES(mu) only without it. clang's -Wthread-safety reads these
// attributes (the thread-safety build of scripts/test.sh); other compilers ignore them.
#pragma once

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VANTRELLE_TSA(x) __attribute__((x))
#else
#define VANTRELLE_TSA(x)
#endif

#define CAPABILITY(x) VANTRELLE_TSA(capability(x))
#define SCOPED_CAPABILITY VANTRELLE_TSA(scoped_lockable)
#define GUARDED_BY(x) VANTRELLE_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) VANTRELLE_TSA(pt_guarded_by(x))
#define REQUIRES(...) VANTRELLE_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VANTRELLE_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VANTRELLE_TSA(release_capability(__VA_ARGS__))
#define EXCLUDES(...) VANTRELLE_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VANTRELLE_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) VANTRELLE_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VANTRELLE_TSA(no_thread_safety_analysis)

namespace vantrelle {

class CondVar;

// std::mutex with its capability declared, so that the analysis can follow it.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// A condition variable tied to one Mutex: wait() is called with that mutex held and returns
// with it held again. The waits name the mutex, so that the analysis sees which one they need
// (it cannot tell that this object's reference is the caller's member).
class CondVar {
 public:
  explicit CondVar(Mutex& mu) : mu_(mu) {}

  void wait(Mutex& mu) REQUIRES(mu) {
    assert(&mu == &mu_);
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  template <class Clock, class Duration>
  std::cv_status waitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline)
      REQUIRES(mu) {
    assert(&mu == &mu_);
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const std::cv_status status = cv_.wait_until(lock, deadline);
    lock.release();
    return status;
  }
  void notifyOne() noexcept { cv_.notify_one(); }
  void notifyAll() noexcept { cv_.notify_all(); }

 private:
  [[maybe_unused]] Mutex& mu_;  // the one mutex its waits may name; checked by the asserts
  std::condition_variable cv_;
};

}  // namespace vantrelle
