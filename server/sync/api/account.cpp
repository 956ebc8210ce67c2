// The account endpoints behind the bearer guard: the user, sign-out, account deletion, and
// the settings document.
#include "api/answers.hpp"
#include "core/crypto.hpp"
#include "api/conditions.hpp"
#include "core/json.hpp"
#include "api/server.hpp"
#include "api/respond.hpp"

namespace vantrelle {

std::optional<std::string> Server::bearerToken(const Request& r) {
  constexpr std::string_view kScheme = "Bearer ";
  const std::string_view header = r.header("Authorization").value_or("");
  if (!header.starts_with(kScheme) || header.size() == kScheme.size()) return std::nullopt;
  return std::string(header.substr(kScheme.size()));
}

boost::asio::awaitable<Server::SessionCheck> Server::checkSession(const Request& r,
                                                                   Reads reads) const {
  SessionCheck check;
  check.token = bearerToken(r);
  if (!check.token) co_return check;
  // One store trip for the session and, when asked, the document. `settings` is set by the
  // operation on the store thread and read here once its answer is in.
  check.user = co_await store_.read([&](Store& s) {
    Result<User> found = s.UserForToken(*check.token);
    if (found && reads == Reads::userAndSettings) check.settings = s.GetSettings(found->ID);
    return found;
  });
  co_return check;
}

HeadCheck Server::sessionCheck(Reads reads) const {
  return [this, reads](Request& r) -> boost::asio::awaitable<bool> {
    SessionCheck check = co_await checkSession(r, reads);
    const bool found = check.user.has_value();
    r.admitted = std::move(check);
    co_return found;
  };
}

boost::asio::awaitable<const Server::SessionCheck*> Server::sessionOf(const Request& r,
                                                                       Reads reads,
                                                                       SessionCheck& made) const {
  if (const auto* found = std::any_cast<SessionCheck>(&r.admitted)) co_return found;
  made = co_await checkSession(r, reads);
  co_return &made;
}

bool Server::signedIn(const SessionCheck& check, Response& w) const {
  if (!check.token) {
    writeError(w, kNeedSignIn);
    return false;
  }
  if (!check.user) {
    fail(w, check.user.error(), kSessionEnded);
    return false;
  }
  return true;
}

Server::Guarded Server::authed(SignedIn next) const {
  return {
      .handler = [this, next](const Request& r, Response& w) -> boost::asio::awaitable<void> {
        SessionCheck made;
        const SessionCheck& check = *co_await sessionOf(r, Reads::user, made);
        if (!signedIn(check, w)) co_return;
        co_await (this->*next)(r, w, *check.user, *check.token);
      },
      .check = sessionCheck(Reads::user),
  };
}

Server::Guarded Server::authed(SignedInWithSettings next) const {
  return {
      .handler = [this, next](const Request& r, Response& w) -> boost::asio::awaitable<void> {
        SessionCheck made;
        const SessionCheck& check = *co_await sessionOf(r, Reads::userAndSettings, made);
        if (!signedIn(check, w)) co_return;
        co_await (this->*next)(r, w, *check.user, check.settings);
      },
      .check = sessionCheck(Reads::userAndSettings),
  };
}

boost::asio::awaitable<void> Server::me(const Request&, Response& w, const User& user,
                                        const std::string&) const {
  json::Writer out;
  writeUser(out, user);
  writeJSON(w, 200, out.take());
  co_return;
}

boost::asio::awaitable<void> Server::logout(const Request&, Response& w, const User& user,
                                            const std::string& token) const {
  if (Status done = co_await store_.write([&](Store& s) { return s.DeleteSession(token); });
      !done) {
    fail(w, done.error());
    co_return;
  }
  events_.endSession(user.ID, devicePublicID(hashToken(token)));
  noContent(w);
}

boost::asio::awaitable<void> Server::deleteAccount(const Request&, Response& w, const User& user,
                                                   const std::string&) const {
  if (Status done = co_await store_.write([&](Store& s) { return s.DeleteUser(user.ID); });
      !done) {
    fail(w, done.error());
    co_return;
  }
  events_.endUser(user.ID);
  noContent(w);
}

boost::asio::awaitable<void> Server::getSettings(const Request& r, Response& w, const User&,
                                                 const Result<Settings>& settings) const {
  if (!settings) {
    fail(w, settings.error(), kNoSettingsYet);
    co_return;
  }
  w.set("ETag", settingsTag(settings->Version));
  // If-Match first, then If-None-Match, as RFC 9110 orders them.
  if (!ifMatchHolds(r, settings->Version)) {
    writeError(w, kSettingsVersionMismatch);
    co_return;
  }
  if (unchangedSince(r, settings->Version)) {
    w.status = 304;
    w.body.clear();
    co_return;
  }
  json::Writer out;
  writeSettings(out, *settings);
  writeJSON(w, 200, out.take());
  co_return;
}

boost::asio::awaitable<void> Server::putSettings(const Request& r, Response& w, const User& user,
                                                 const std::string&) const {
  json::RawJson document;
  std::string device;
  if (!readJSON(r, {{"document", &document}, {"device", &device}}, kSettingsBodyLimit)) {
    writeError(w, kBadSettingsBody);
    co_return;
  }
  if (!document.present || !json::isObject(document.text)) {
    writeError(w, kDocumentNotObject);
    co_return;
  }
  if (conditionMalformed(r)) {
    writeError(w, kMalformedCondition);
    co_return;
  }
  const std::string label = clip(device, 80);
  const std::optional<Precondition> condition = writeCondition(r);
  Result<Settings> stored;
  if (!condition) {
    stored = co_await store_.write(
        [&](Store& s) { return s.PutSettings(user.ID, document.text, label); });
  } else {
    Result<PutOutcome> put = co_await store_.write(
        [&](Store& s) { return s.PutSettingsIf(user.ID, document.text, label, *condition); });
    if (put && put->preconditionFailed) {
      // The tag of what is stored lets the device read it and decide again.
      if (put->current.Version > 0) w.set("ETag", settingsTag(put->current.Version));
      writeError(w, kSettingsChanged);
      co_return;
    }
    stored = put ? Result<Settings>(std::move(put->current)) : std::unexpected(put.error());
  }
  if (!stored) {
    // The account was deleted after the guard let the request in: its session has ended.
    fail(w, stored.error(), kSessionEnded);
    co_return;
  }
  // The answer of store_.write comes after the commit: the change is durable.
  events_.publish(user.ID, SettingsEvent{.Version = stored->Version,
                                         .Device = stored->Device,
                                         .UpdatedAt = stored->UpdatedAt});
  w.set("ETag", settingsTag(stored->Version));
  json::Writer out;
  out.beginObject()
      .key("updatedAt")
      .string(rfc3339(stored->UpdatedAt))
      .key("version")
      .integer(stored->Version)
      .endObject();
  writeJSON(w, 200, out.take());
}

}  // namespace vantrelle
