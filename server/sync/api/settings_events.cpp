// The live change events of a user's settings document: a Server-Sent Events stream behind the
// bearer guard, fed by the event hub.
#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/answers.hpp"
#include "api/respond.hpp"
#include "api/server.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"

namespace vantrelle {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kEventContentType = "text/event-stream";
// Nothing but the comment itself: a client's EventSource ignores it.
constexpr std::string_view kHeartbeat = ": keep-alive\n\n";

// The version a reconnecting client saw last: its Last-Event-ID, else the query's since=.
// A value that is not a plain non-negative decimal integer counts as absent.
std::optional<std::int64_t> seenVersion(const Request& r) {
  auto parse = [](std::string_view text) -> std::optional<std::int64_t> {
    std::int64_t value = 0;
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
  };
  if (const auto id = r.header("Last-Event-ID")) return parse(*id);
  Form query;
  (void)parsePairs(r.query, query, false);
  return parse(firstValue(query, "since"));
}

// event: settings / id: <version> / data: {"device","updatedAt","version"}, as the settings
// answer spells them.
std::string eventText(const SettingsEvent& event) {
  json::Writer data;
  data.beginObject()
      .key("device")
      .string(event.Device)
      .key("updatedAt")
      .string(rfc3339(event.UpdatedAt))
      .key("version")
      .integer(event.Version)
      .endObject();
  return "event: settings\nid: " + std::to_string(event.Version) + "\ndata: " + data.take() +
         "\n\n";
}

// The session `session` looked up again and, while it lasts, the user's stored document (none
// when the user has not written one): errNotFound() when the session has ended.
asio::awaitable<Result<std::optional<Settings>>> sessionAndSettings(StoreQueue& store,
                                                                    const TokenHash& session,
                                                                    const std::string& userID) {
  co_return co_await store.read([&](Store& s) -> Result<std::optional<Settings>> {
    if (Result<User> still = s.UserForToken(session); !still) {
      return std::unexpected(still.error());
    }
    Result<Settings> stored = s.GetSettings(userID);
    if (!stored) {
      if (stored.error().isNotFound()) return std::optional<Settings>();
      return std::unexpected(stored.error());
    }
    return std::optional<Settings>(std::move(*stored));
  });
}

// The stream of one subscription, in turns: each writes the newest news not yet written, or,
// when the stream has been quiet for a heartbeat, a comment line. Between turns it is this
// object and its ticket, nothing else. The heartbeat first looks the session up again, so a
// session that ended without a word to the hub (removed as idle by the housekeeping, or by
// another process) ends its streams too; the lookup counts as a use of the session, as any
// request does. Asked to catch up (the hub's catchUp, after news from other instances may
// have been missed), a turn reads the session and the stored document again first: a session
// that ended meanwhile ends the stream, and a stored version newer than any the stream has
// written or found when it began is written. A catch-up that meets a store error is tried
// again at the next heartbeat; with other instances (`relayed`) every heartbeat catches up,
// so a write whose notification never came (its instance died between the commit and the
// NOTIFY) still arrives within a heartbeat.
class EventStream final : public StreamProducer {
 public:
  EventStream(std::unique_ptr<EventHub::Ticket> ticket, StoreQueue& store, TokenHash session,
              std::string userID, std::int64_t began, std::chrono::milliseconds heartbeat,
              bool relayed)
      : ticket_(std::move(ticket)),
        store_(store),
        session_(session),
        user_(std::move(userID)),
        heartbeat_(heartbeat),
        began_(began),
        relayed_(relayed) {}
  ~EventStream() override { ticket_->subscription().detach(); }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  void begin(std::function<void()> wake) override {
    ticket_->subscription().attach(std::move(wake));
  }

  std::chrono::milliseconds quiet() const override { return heartbeat_; }

  asio::awaitable<bool> turn(BodyStream& out, Cause cause) override {
    EventHub::Subscription::News news = ticket_->subscription().take();
    if (news.ended) co_return false;
    bool checked = false;  // the session was looked up in this turn
    if (news.recheck || (cause == Cause::quiet && (relayed_ || catchUpFailed_))) {
      const Result<std::optional<Settings>> stored =
          co_await sessionAndSettings(store_, session_, user_);
      if (!stored && stored.error().isNotFound()) co_return false;
      catchUpFailed_ = !stored;
      checked = stored.has_value();
      if (stored && *stored) {
        const Settings& s = **stored;
        if (s.Version > std::max(sent_, began_) && (!news.event || news.event->Version < s.Version)) {
          news.event = SettingsEvent{.Version = s.Version, .Device = s.Device,
                                     .UpdatedAt = s.UpdatedAt};
        }
      }
    }
    if (news.event && news.event->Version > sent_) {
      if (!co_await out.write(eventText(*news.event))) co_return false;
      sent_ = news.event->Version;
      co_return true;
    }
    if (cause != Cause::quiet) co_return true;
    if (checked) co_return co_await out.write(kHeartbeat);
    const Result<User> still =
        co_await store_.read([&](Store& s) { return s.UserForToken(session_); });
    // Any other error is the store's, not the session's: the next heartbeat asks again.
    if (!still && still.error().isNotFound()) co_return false;
    co_return co_await out.write(kHeartbeat);
  }

 private:
  const std::unique_ptr<EventHub::Ticket> ticket_;
  StoreQueue& store_;
  const TokenHash session_;
  const std::string user_;
  const std::chrono::milliseconds heartbeat_;
  const std::int64_t began_;  // the stored version when the stream began (0: none)
  const bool relayed_;        // other instances' news comes through the hub's outlet
  std::int64_t sent_ = 0;     // the version of the last event written
  bool catchUpFailed_ = false;
};

}  // namespace

boost::asio::awaitable<void> Server::settingsEvents(const Request& r, Response& w, const User& user,
                                                    const TokenHash& session) const {
  std::unique_ptr<EventHub::Ticket> ticket =
      events_.subscribe(user.ID, devicePublicID(session.view()));
  if (!ticket) {
    writeError(w, kTooManyEventStreams);
    co_return;
  }
  // Read only now that the stream is subscribed, so a write committed in between reaches it
  // one way or the other; and the session is looked up again, so a sign-out that ended the
  // session's streams just before the subscription does not leave this one open.
  Result<std::optional<Settings>> current = co_await sessionAndSettings(store_, session, user.ID);
  if (!current) {
    fail(w, current.error(), kSessionEnded);
    co_return;
  }
  if (const std::optional<std::int64_t> seen = seenVersion(r);
      seen && *current && (*current)->Version > *seen) {
    ticket->subscription().offer(SettingsEvent{.Version = (*current)->Version,
                                               .Device = (*current)->Device,
                                               .UpdatedAt = (*current)->UpdatedAt});
  }
  w.status = 200;
  w.set("Content-Type", std::string(kEventContentType));
  // nginx would otherwise hold the events back in its buffer.
  w.set("X-Accel-Buffering", "no");
  const std::int64_t began = *current ? (*current)->Version : 0;
  w.stream =
      std::make_unique<EventStream>(std::move(ticket), store_, session, user.ID, began,
                                    options_.EventHeartbeat, options_.EventOutlet != nullptr);
}

}  // namespace vantrelle
