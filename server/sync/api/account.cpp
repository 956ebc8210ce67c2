// The account endpoints behind the bearer guard: the user, sign-out, account deletion, and
// the settings document.
#include <fmt/format.h>

#include <chrono>

#include "api/answers.hpp"
#include "core/json.hpp"
#include "api/server.hpp"
#include "api/respond.hpp"

namespace vantrelle {
namespace {

// RFC 3339 in UTC with whole seconds: 2024-05-06T07:08:09Z.
std::string rfc3339(Seconds t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss clock(t - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

void noContent(Response& w) {
  w.status = 204;
  w.body.clear();
}

}  // namespace

Handler Server::authed(SignedIn next) const {
  return [this, next](const Request& r, Response& w) {
    constexpr std::string_view kScheme = "Bearer ";
    const std::string_view header = r.header("Authorization").value_or("");
    if (!header.starts_with(kScheme) || header.size() == kScheme.size()) {
      writeError(w, kNeedSignIn);
      return;
    }
    const std::string token(header.substr(kScheme.size()));
    Result<User> user = store_.UserForToken(token);
    if (!user) {
      if (user.error().isNotFound()) {
        writeError(w, kSessionEnded);
      } else {
        fail(w, user.error());
      }
      return;
    }
    (this->*next)(r, w, *user, token);
  };
}

void Server::me(const Request&, Response& w, const User& user, const std::string&) const {
  json::Writer out;
  writeUser(out, user);
  writeJSON(w, 200, out.take());
}

void Server::logout(const Request&, Response& w, const User&, const std::string& token) const {
  if (Status done = store_.DeleteSession(token); !done) {
    fail(w, done.error());
    return;
  }
  noContent(w);
}

void Server::deleteAccount(const Request&, Response& w, const User& user,
                           const std::string&) const {
  if (Status done = store_.DeleteUser(user.ID); !done) {
    fail(w, done.error());
    return;
  }
  noContent(w);
}

void Server::getSettings(const Request&, Response& w, const User& user,
                         const std::string&) const {
  Result<Settings> settings = store_.GetSettings(user.ID);
  if (!settings) {
    if (settings.error().isNotFound()) {
      writeError(w, kNoSettingsYet);
    } else {
      fail(w, settings.error());
    }
    return;
  }
  json::Writer out;
  out.beginObject()
      .key("device")
      .string(settings->Device)
      .key("document")
      .raw(settings->Document)
      .key("updatedAt")
      .string(rfc3339(settings->UpdatedAt))
      .key("version")
      .integer(settings->Version)
      .endObject();
  writeJSON(w, 200, out.take());
}

void Server::putSettings(const Request& r, Response& w, const User& user,
                         const std::string&) const {
  json::RawJson document;
  std::string device;
  if (!readJSON(r, {{"document", &document}, {"device", &device}}, kSettingsBodyLimit)) {
    writeError(w, kBadSettingsBody);
    return;
  }
  if (!document.present || !json::isObject(document.text)) {
    writeError(w, kDocumentNotObject);
    return;
  }
  Result<Settings> stored = store_.PutSettings(user.ID, document.text, clip(device, 80));
  if (!stored) {
    // The account was deleted after the guard let the request in: its session has ended.
    if (stored.error().isNotFound()) {
      writeError(w, kSessionEnded);
    } else {
      fail(w, stored.error());
    }
    return;
  }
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
