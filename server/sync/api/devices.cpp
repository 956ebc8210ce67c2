// The signed-in devices of a user (its sessions, named by public ids), signing one of them
// out, and the export of everything stored about the user. Behind the bearer guard, like the
// account endpoints; each answer shows the requesting user's own records only. Like every
// handler they run on the request's connection executor and await the store thread through
// the queue.
#include <algorithm>
#include <charconv>

#include "api/answers.hpp"
#include "api/respond.hpp"
#include "api/server.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"

namespace vantrelle {
namespace {

// The public id of the session that makes the request.
std::string currentDevice(const TokenHash& session) { return devicePublicID(session.view()); }

std::optional<std::int64_t> wholeNumber(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A cursor is opaque to clients: base64url of "lastUsedAt.createdAt.id" of the page's last
// device, so that the next page is an index range read from there.
std::string encodeCursor(const DeviceCursor& at) {
  return base64url(std::to_string(at.LastUsedAt.time_since_epoch().count()) + "." +
                   std::to_string(at.CreatedAt.time_since_epoch().count()) + "." + at.ID);
}

std::optional<DeviceCursor> decodeCursor(std::string_view text) {
  const Result<std::string> raw = base64urlDecode(text);
  if (!raw) return std::nullopt;
  const std::string_view all = *raw;
  const std::size_t first = all.find('.');
  const std::size_t second = first == std::string_view::npos ? first : all.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto used = wholeNumber(all.substr(0, first));
  const auto created = wholeNumber(all.substr(first + 1, second - first - 1));
  const std::string_view id = all.substr(second + 1);
  if (!used || !created || id.size() != kDeviceIDLength) return std::nullopt;
  return DeviceCursor{Instant(std::chrono::seconds(*used)),
                      Instant(std::chrono::seconds(*created)), std::string(id)};
}

}  // namespace

boost::asio::awaitable<void> Server::listDevices(const Request& r, Response& w, const User& user,
                                                 const TokenHash& session) const {
  Form query;
  if (!parsePairs(r.query, query, true)) {
    writeError(w, kBadParameters);
    co_return;
  }
  DevicePageQuery page;
  const bool limited = query.contains("limit");
  if (limited) {
    const auto limit = wholeNumber(firstValue(query, "limit"));
    if (!limit || *limit < 1 || *limit > static_cast<std::int64_t>(kMaxDevicePage)) {
      writeError(w, kBadDeviceLimit);
      co_return;
    }
    page.limit = static_cast<std::size_t>(*limit);
  }
  if (query.contains("cursor")) {
    page.after = decodeCursor(firstValue(query, "cursor"));
    if (!page.after) {
      writeError(w, kBadDeviceCursor);
      co_return;
    }
  }
  Result<DevicePage> devices =
      co_await store_.read([&](Store& s) { return s.ListSessions(user.ID, page); });
  if (!devices) {
    fail(w, devices.error());
    co_return;
  }
  json::Writer out;
  out.beginObject().key("devices");
  writeDevices(out, devices->Devices, currentDevice(session));
  if (devices->Next) {
    const std::string cursor = encodeCursor(*devices->Next);
    out.key("next").string(cursor);
    // The same for clients that follow links; the limit asked for is kept.
    std::string next = "/api/v1/devices?";
    if (limited) next += "limit=" + std::to_string(page.limit) + "&";
    w.set("Link", "<" + next + "cursor=" + cursor + ">; rel=\"next\"");
  }
  out.endObject();
  writeJSON(w, 200, out.take());
}

boost::asio::awaitable<void> Server::deleteDevice(const Request& r, Response& w, const User& user,
                                                  const TokenHash&) const {
  const auto id = r.params.find("id");
  const std::string deviceID = id == r.params.end() ? std::string() : id->second;
  Status done =
      co_await store_.write([&](Store& s) { return s.DeleteSessionByID(user.ID, deviceID); });
  if (!done) {
    fail(w, done.error(), kUnknownDevice);
    co_return;
  }
  events_.endSession(user.ID, deviceID);
  noContent(w);
}

boost::asio::awaitable<void> Server::exportAccount(const Request&, Response& w, const User& user,
                                                   const TokenHash& session) const {
  Result<Export> exported = co_await store_.read([&](Store& s) { return s.ExportUser(user.ID); });
  if (!exported) {
    // The account was deleted after the guard let the request in.
    fail(w, exported.error(), kSessionEnded);
    co_return;
  }
  // The sessions in steps of their own, so that a large account never holds the store thread
  // for long: other requests are served between the steps.
  for (std::int64_t after = 0;;) {
    Result<ExportedSessions> step = co_await store_.read(
        [&](Store& s) { return s.ExportSessions(user.ID, after, kExportStep); });
    if (!step) {
      fail(w, step.error());
      co_return;
    }
    exported->Devices.insert(exported->Devices.end(),
                             std::make_move_iterator(step->Devices.begin()),
                             std::make_move_iterator(step->Devices.end()));
    if (!step->Next) break;
    after = *step->Next;
  }
  std::ranges::sort(exported->Devices, listedBefore);
  json::Writer out;
  out.beginObject().key("accounts").beginArray();
  for (const LinkedAccount& account : exported->Accounts) {
    out.beginObject()
        .key("email")
        .string(account.Email)
        .key("provider")
        .string(account.Provider)
        .endObject();
  }
  out.endArray().key("devices");
  writeDevices(out, exported->Devices, currentDevice(session));
  // Passkeys without their keys: what the user would recognise them by. Listed whenever
  // passkeys are on, and whenever some are stored even with passkeys off.
  if (options_.Passkeys || !exported->Passkeys.empty()) {
    out.key("passkeys").beginArray();
    for (const Passkey& passkey : exported->Passkeys) writePasskey(out, passkey);
    out.endArray();
  }
  out.key("settings");
  if (exported->Settings) {
    writeSettings(out, *exported->Settings);
  } else {
    out.null();
  }
  out.key("user");
  writeUser(out, exported->User);
  out.endObject();
  w.set("Content-Disposition", std::string(kExportDisposition));
  writeJSON(w, 200, out.take());
}

}  // namespace vantrelle
