// Events across instances: with several service processes on one PostgreSQL database, the
// event hub's news (a committed settings write, the end of a session or of a user) is carried
// to the other processes over a notification channel of the process's own (store/pg_listener),
// and theirs is brought to this process's streams.
//
// What goes out, and when: the hub tells its outlet after the store has answered, which is
// after the commit, so no other instance ever hears of a write that did not commit. Each
// notification is small JSON naming the user, the version, the device label (as clipped for
// storage, at most 80 bytes), the write's time and the origin instance; a session is named by
// its device public id, a one-way digest of the stored token hash, never by the token or the
// hash. A process skips the notifications that carry its own instance id: its own streams were
// told directly.
//
// What is missed, and how it is caught up: notifications sent while the channel is away are
// lost to it, so each time LISTEN takes effect again the hub asks every stream to read its
// session and the stored document again (EventHub::catchUp): the newest version reaches it and
// a session that ended meanwhile ends its streams. When the outgoing queue overflows, one
// notification in its place asks every other instance to do the same.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "api/events.hpp"
#include "store/pg_listener.hpp"

namespace vantrelle {

// The channel all instances of one database share.
inline constexpr std::string_view kEventChannel = "vantrelle_sync_events";

struct EventRelayOptions {
  std::string uri;  // the store's PostgreSQL URI
  std::string channel = std::string(kEventChannel);
  std::chrono::milliseconds timeout{5000};  // the store's bound, for connecting and each statement
  std::chrono::milliseconds firstBackoff{100};
  std::chrono::milliseconds mostBackoff{5000};
};

// Threads: the Outlet members are called by the hub on any thread and only queue; what comes
// in is told to the hub on the channel's own thread.
class EventRelay final : public EventHub::Outlet {
 public:
  explicit EventRelay(EventRelayOptions options);
  EventRelay(const EventRelay&) = delete;
  EventRelay& operator=(const EventRelay&) = delete;
  ~EventRelay() override;  // stop()

  // Starts the channel, feeding `hub` (the hub whose outlet this is; it outlives the relay's
  // stop()). Once only.
  void start(EventHub& hub);
  // Ends the channel: nothing more goes out or comes in.
  void stop();

  // This process's id on the channel, and the application_name of its connection.
  [[nodiscard]] const std::string& instanceID() const { return instance_; }
  [[nodiscard]] const std::string& applicationName() const { return applicationName_; }
  [[nodiscard]] const PgListener& channel() const { return channel_; }

  void published(std::string_view userID, const SettingsEvent& event) override;
  void sessionEnded(std::string_view userID, std::string_view sessionID) override;
  void userEnded(std::string_view userID) override;

 private:
  void received(EventHub& hub, std::string_view payload) const;

  const std::string instance_;
  const std::string applicationName_;
  PgListener channel_;
};

}  // namespace vantrelle
