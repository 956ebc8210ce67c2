// Live change events: which event streams are open, for which user and session, and how a
// change of a user's settings document reaches each of them.
#pragma once

#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/mutex.hpp"

namespace vantrelle {

class Metrics;

// Streams one user may hold open at once (over all of the user's devices).
inline constexpr std::size_t kMaxEventStreamsPerUser = 10;
// Streams the process holds open at once, unless configured otherwise.
inline constexpr std::size_t kDefaultEventStreams = 10'000;
// How often an idle stream sends a comment line, so that proxies keep it open; below the
// usual minute after which they close a quiet connection.
inline constexpr std::chrono::milliseconds kEventHeartbeat{25'000};

// One change of a user's settings document, as its streams are told.
struct SettingsEvent {
  std::int64_t Version = 0;
  std::string Device;
  std::chrono::sys_seconds UpdatedAt{};
};

// Threads: every member of the hub may be called from any thread at once (I/O threads
// subscribe and publish while the entry point closes it); one mutex guards the table of
// streams and what each has been told, and is held only to change them, never across a wait.
// A subscription's news is taken by its stream's producer on the stream's own event loop:
// publishing calls the stream's wake (which only posts a turn to that loop), and the turn
// takes the news.
class EventHub {
 public:
  struct Limits {
    std::size_t perUser = kMaxEventStreamsPerUser;
    std::size_t total = kDefaultEventStreams;
  };

  // What one stream needs from the hub; shared by the hub's table and the stream's ticket.
  class Subscription;

  // Where the hub's own news also goes, for the streams that other processes hold (with
  // several instances on one database); it must not block.
  class Outlet {
   public:
    virtual ~Outlet() = default;
    virtual void published(std::string_view userID, const SettingsEvent& event) = 0;
    virtual void sessionEnded(std::string_view userID, std::string_view sessionID) = 0;
    virtual void userEnded(std::string_view userID) = 0;
  };
  // Whose news it is: this process's (told to its streams and to the outlet), or another
  // process's, come through the outlet's channel (told to this process's streams only).
  enum class From { here, elsewhere };

  // A stream's place in the hub: dropping the ticket releases the place (and counts the
  // stream closed).
  class Ticket {
   public:
    Ticket(EventHub& hub, std::shared_ptr<Subscription> subscription);
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    [[nodiscard]] Subscription& subscription() const { return *subscription_; }

   private:
    EventHub& hub_;
    std::shared_ptr<Subscription> subscription_;
  };

  // `metrics`, when given, is told each stream opened and closed and must outlive the hub;
  // so must `outlet`.
  explicit EventHub(Limits limits, Metrics* metrics = nullptr, Outlet* outlet = nullptr);
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;
  ~EventHub();

  // A place for one more stream of the user's session `sessionID` (the session's public
  // device id); null when the user or the process holds as many streams as allowed, or the
  // hub is closed. Tickets must not outlive the hub.
  [[nodiscard]] std::unique_ptr<Ticket> subscribe(std::string userID, std::string sessionID)
      EXCLUDES(mu_);

  // Tells every stream of the user about the change. Call it only once the change is
  // durable. A stream that has not yet written an earlier event gets only the newest one.
  void publish(std::string_view userID, const SettingsEvent& event, From from = From::here)
      EXCLUDES(mu_);

  // Ends the streams of one session of the user, or of all the user's sessions.
  void endSession(std::string_view userID, std::string_view sessionID, From from = From::here)
      EXCLUDES(mu_);
  void endUser(std::string_view userID, From from = From::here) EXCLUDES(mu_);
  // Asks every stream to read its session and the stored document again, for news this
  // process may have missed (its channel to the other processes was lost for a while).
  void catchUp() EXCLUDES(mu_);
  // Ends every stream, and refuses new ones from now on.
  void closeAll() EXCLUDES(mu_);

  // Streams holding a place now.
  [[nodiscard]] std::size_t streams() const EXCLUDES(mu_);
  // Waits until at most `count` streams hold a place; false when `limit` passed first. For
  // whoever must know that streams have let go of their places (a stop, a test).
  [[nodiscard]] bool waitForStreams(std::size_t count, std::chrono::milliseconds limit) const
      EXCLUDES(mu_);

 private:
  void release(const std::shared_ptr<Subscription>& subscription) EXCLUDES(mu_);
  // Asks the subscription's stream for a turn, once it has begun.
  void wake(const Subscription& subscription) REQUIRES(mu_);

  const Limits limits_;
  Metrics* const metrics_;
  Outlet* const outlet_;

  mutable Mutex mu_;
  mutable CondVar released_{mu_};  // a place was given back
  // The open streams by user id, their number, and whether the hub is closed.
  std::unordered_map<std::string, std::vector<std::shared_ptr<Subscription>>> byUser_
      GUARDED_BY(mu_);
  std::size_t total_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

class EventHub::Subscription {
 public:
  Subscription(EventHub& hub, std::string userID, std::string sessionID);

  // What the producer is to do next: end, or write the newest event not yet taken; and
  // whether to read the session and the stored document again first (catchUp).
  struct News {
    bool ended = false;
    std::optional<SettingsEvent> event;
    bool recheck = false;
  };

  // From attach() to detach() news calls `wake` (under the hub's lock: it must only post).
  // News that came before attach() waits for the first take().
  void attach(std::function<void()> wake) EXCLUDES(hub_.mu_);
  void detach() EXCLUDES(hub_.mu_);
  [[nodiscard]] News take() EXCLUDES(hub_.mu_);

  // Keeps `event` as news unless newer news is already waiting (the stored document when
  // the stream begins may be older than a write published meanwhile).
  void offer(const SettingsEvent& event) EXCLUDES(hub_.mu_);

 private:
  friend class EventHub;

  // Tells the analysis that the lock of `hub`, held by the caller, is this subscription's
  // lock: a subscription is only reached through its own hub's table.
  void ofHub(const EventHub& hub) const REQUIRES(hub.mu_) ASSERT_CAPABILITY(hub_.mu_) {
    assert(&hub == &hub_);
    (void)hub;
  }

  EventHub& hub_;
  const std::string user_;
  const std::string session_;

  std::optional<SettingsEvent> pending_ GUARDED_BY(hub_.mu_);
  bool ended_ GUARDED_BY(hub_.mu_) = false;
  bool recheck_ GUARDED_BY(hub_.mu_) = false;
  std::function<void()> wake_ GUARDED_BY(hub_.mu_);  // while a stream is attached
};

}  // namespace vantrelle
