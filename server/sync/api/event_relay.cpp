#include "api/event_relay.hpp"

#include <cstdint>
#include <utility>

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace vantrelle {
namespace {

// The kinds of notification, in the member "k".
constexpr std::string_view kSettings = "s";     // u, v, d, t: a committed write
constexpr std::string_view kSessionEnd = "e";   // u, s: one session's end
constexpr std::string_view kUserEnd = "x";      // u: every session of the user ended
constexpr std::string_view kCatchUp = "r";      // every stream reads the store again

// The device label as stored is at most this long already; clipped again so the payload's
// bound does not rest on the settings handler alone (80 bytes escaped stay far below 8000).
constexpr std::size_t kLabelBytes = 80;

json::Writer& head(json::Writer& out, std::string_view kind, std::string_view origin) {
  return out.beginObject().key("k").string(kind).key("o").string(origin);
}

std::string catchUpPayload(std::string_view origin) {
  json::Writer out;
  head(out, kCatchUp, origin).endObject();
  return out.take();
}

}  // namespace

EventRelay::EventRelay(EventRelayOptions options)
    : instance_(randomToken(9)),
      applicationName_("vantrelle-sync events " + instance_),
      channel_(PgListenerOptions{.uri = std::move(options.uri),
                                 .channel = std::move(options.channel),
                                 .applicationName = applicationName_,
                                 .timeout = options.timeout,
                                 .firstBackoff = options.firstBackoff,
                                 .mostBackoff = options.mostBackoff,
                                 .overflow = catchUpPayload(instance_)}) {}

EventRelay::~EventRelay() { stop(); }

void EventRelay::start(EventHub& hub) {
  channel_.start(PgListener::Handlers{
      .message = [this, &hub](std::string_view payload) { received(hub, payload); },
      .listening = [&hub] { hub.catchUp(); },
  });
}

void EventRelay::stop() { channel_.stop(); }

void EventRelay::published(std::string_view userID, const SettingsEvent& event) {
  json::Writer out;
  head(out, kSettings, instance_)
      .key("u")
      .string(userID)
      .key("v")
      .integer(event.Version)
      .key("d")
      .string(text::clip(event.Device, kLabelBytes))
      .key("t")
      .integer(event.UpdatedAt.time_since_epoch().count())
      .endObject();
  channel_.send(out.take());
}

void EventRelay::sessionEnded(std::string_view userID, std::string_view sessionID) {
  json::Writer out;
  head(out, kSessionEnd, instance_).key("u").string(userID).key("s").string(sessionID).endObject();
  channel_.send(out.take());
}

void EventRelay::userEnded(std::string_view userID) {
  json::Writer out;
  head(out, kUserEnd, instance_).key("u").string(userID).endObject();
  channel_.send(out.take());
}

void EventRelay::received(EventHub& hub, std::string_view payload) const {
  std::string kind, origin, user, session, device;
  std::int64_t version = 0, at = 0;
  const Status read = json::decodeObject(payload, {{"k", &kind},
                                                   {"o", &origin},
                                                   {"u", &user},
                                                   {"s", &session},
                                                   {"v", &version},
                                                   {"d", &device},
                                                   {"t", &at}});
  if (!read) {
    logf("事件通道收到无法解读的通知：{}", read.error().message);
    return;
  }
  if (origin == instance_) return;  // told to this process's streams already
  // A kind this release does not know (a newer instance's) is left alone.
  if (kind == kCatchUp) {
    hub.catchUp();
  } else if (user.empty()) {
    return;
  } else if (kind == kSettings && version > 0) {
    hub.publish(user,
                SettingsEvent{.Version = version,
                              .Device = std::move(device),
                              .UpdatedAt = std::chrono::sys_seconds(std::chrono::seconds(at))},
                EventHub::From::elsewhere);
  } else if (kind == kSessionEnd && !session.empty()) {
    hub.endSession(user, session, EventHub::From::elsewhere);
  } else if (kind == kUserEnd) {
    hub.endUser(user, EventHub::From::elsewhere);
  }
}

}  // namespace vantrelle
