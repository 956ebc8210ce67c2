// A PostgreSQL notification channel of the process's own: one libpq connection, apart from the
// store's pool, that LISTENs on one channel and sends NOTIFYs on it, driven by a thread of its
// own. What the payloads mean is its user's business; this unit carries text.
//
// Invariants:
//  1. The connection belongs to the channel's thread, which alone calls libpq on it; the thread
//     waits only in poll() on the connection's socket and a wake descriptor, so send() and
//     stop() never wait for the database.
//  2. The thread connects, LISTENs, and only then calls `listening`; after a lost connection
//     (the server restarted, the backend terminated, a statement or a ping missed its deadline)
//     it connects again, no sooner than a backoff doubling from `firstBackoff` to
//     `mostBackoff`, and calls `listening` again. Notifications sent while it was away are not
//     delivered to it (PostgreSQL keeps none for a listener that is not there): `listening`
//     tells its user to read what it may have missed from the store.
//  3. Payloads queued with send() go out in order, several in one statement (one transaction),
//     once connected; a statement lost with its connection is sent again after the reconnect,
//     so a payload may arrive twice, never not at all while the process runs. The queue is
//     bounded: beyond kMaxQueuedPayloads the queued payloads are dropped and `overflow` is sent
//     once in their place.
//  4. `message` and `listening` run on the channel's thread, one at a time; they must not block.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "core/mutex.hpp"

namespace vantrelle {

// Payloads waiting to be sent at most (invariant 3).
inline constexpr std::size_t kMaxQueuedPayloads = 10'000;
// PostgreSQL refuses a NOTIFY payload of this many bytes or more.
inline constexpr std::size_t kMaxNotifyPayload = 8000;

struct PgListenerOptions {
  std::string uri;  // libpq connection URI, as for the store
  std::string channel;
  // The connection's application_name, so an operator finds it in pg_stat_activity.
  std::string applicationName;
  // The bound on connecting and on each statement, and the time after which a quiet
  // connection is pinged (a lost peer that sent no farewell is found within twice this).
  std::chrono::milliseconds timeout{5000};
  std::chrono::milliseconds ping{30'000};
  std::chrono::milliseconds firstBackoff{100};
  std::chrono::milliseconds mostBackoff{5000};
  // Sent in place of the payloads dropped when the queue overflowed.
  std::string overflow;
};

class PgListener {
 public:
  struct Handlers {
    std::function<void(std::string_view payload)> message;  // a notification on the channel
    std::function<void()> listening;  // LISTEN took effect (the first time and after each loss)
  };

  explicit PgListener(PgListenerOptions options);
  PgListener(const PgListener&) = delete;
  PgListener& operator=(const PgListener&) = delete;
  ~PgListener();  // stop()

  // Starts the thread; once only.
  void start(Handlers handlers) EXCLUDES(mu_);
  // Queues `payload` (shorter than kMaxNotifyPayload) for every listener of the channel, this
  // one included. Any thread; never blocks on the database.
  void send(std::string payload) EXCLUDES(mu_);
  // Ends the thread and closes the connection; payloads still queued are dropped.
  void stop() EXCLUDES(mu_);

  // How many times LISTEN has taken effect.
  [[nodiscard]] std::size_t listens() const EXCLUDES(mu_);
  // Waits until LISTEN has taken effect `count` times, or until the channel is listening or
  // not, as `listening` says; false when `limit` passed first. For whoever must know (a test).
  [[nodiscard]] bool waitForListens(std::size_t count, std::chrono::milliseconds limit) const
      EXCLUDES(mu_);
  [[nodiscard]] bool waitForListening(bool listening, std::chrono::milliseconds limit) const
      EXCLUDES(mu_);

 private:
  class Session;
  void run();
  void wakeThread();

  const PgListenerOptions options_;
  Handlers handlers_;  // set before the thread starts, then read by it alone
  int wakeFd_ = -1;    // an eventfd: written to wake the thread's poll

  mutable Mutex mu_;
  mutable CondVar changed_{mu_};
  std::deque<std::string> queued_ GUARDED_BY(mu_);
  bool overflowed_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool started_ GUARDED_BY(mu_) = false;
  std::size_t listens_ GUARDED_BY(mu_) = 0;
  bool listening_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // joined by stop()
};

}  // namespace vantrelle
