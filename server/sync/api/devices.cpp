// The signed-in devices of a user (its sessions, named by public ids), signing one of them
// out, and the export of everything stored about the user. Behind the bearer guard, like the
// account endpoints; each answer shows the requesting user's own records only. Like every
// handler they run on the request's connection executor and await the store thread through
// the queue.
#include "api/answers.hpp"
#include "api/respond.hpp"
#include "api/server.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"

namespace vantrelle {
namespace {

// The public id of the session that makes the request.
std::string currentDevice(const std::string& token) { return devicePublicID(hashToken(token)); }

}  // namespace

boost::asio::awaitable<void> Server::listDevices(const Request&, Response& w, const User& user,
                                                 const std::string& token) const {
  Result<std::vector<Device>> devices =
      co_await store_.read([&](Store& s) { return s.ListSessions(user.ID); });
  if (!devices) {
    fail(w, devices.error());
    co_return;
  }
  json::Writer out;
  out.beginObject().key("devices");
  writeDevices(out, *devices, currentDevice(token));
  out.endObject();
  writeJSON(w, 200, out.take());
}

boost::asio::awaitable<void> Server::deleteDevice(const Request& r, Response& w, const User& user,
                                                  const std::string&) const {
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
                                                   const std::string& token) const {
  Result<Export> exported = co_await store_.read([&](Store& s) { return s.ExportUser(user.ID); });
  if (!exported) {
    // The account was deleted after the guard let the request in.
    fail(w, exported.error(), kSessionEnded);
    co_return;
  }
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
  writeDevices(out, exported->Devices, currentDevice(token));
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
