#include "api/respond.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace vantrelle {

void writeJSON(Response& w, int status, std::string jsonText) {
  w.set("Content-Type", std::string(kJSONContentType));
  w.status = status;
  jsonText += '\n';
  w.body = std::move(jsonText);
}

void noContent(Response& w) {
  w.status = 204;
  w.body.clear();
}

void writeError(Response& w, int status, std::string_view message) {
  json::Writer out;
  out.beginObject().key("error").string(message).endObject();
  writeJSON(w, status, out.take());
}

std::string rfc3339(std::chrono::sys_seconds t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss clock(t - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

void writeError(Response& w, const Answer& answer) { writeError(w, answer.status, answer.text); }

void writeUser(json::Writer& out, const User& user) {
  out.beginObject().key("id").string(user.ID);
  if (!user.Email.empty()) out.key("email").string(user.Email);
  if (!user.Name.empty()) out.key("name").string(user.Name);
  if (!user.Avatar.empty()) out.key("avatar").string(user.Avatar);
  out.key("providers").beginArray();
  for (const std::string& p : user.Providers) out.string(p);
  out.endArray().endObject();
}

void writeSettings(json::Writer& out, const Settings& settings) {
  out.beginObject()
      .key("device")
      .string(settings.Device)
      .key("document")
      .raw(settings.Document)
      .key("updatedAt")
      .string(rfc3339(settings.UpdatedAt))
      .key("version")
      .integer(settings.Version)
      .endObject();
}

void writeDevices(json::Writer& out, const std::vector<Device>& devices,
                  std::string_view currentID) {
  out.beginArray();
  for (const Device& d : devices) {
    out.beginObject()
        .key("createdAt")
        .string(rfc3339(d.CreatedAt))
        .key("current")
        .boolean(d.ID == currentID)
        .key("device")
        .string(d.Label)
        .key("id")
        .string(d.ID)
        .key("lastUsedAt")
        .string(rfc3339(d.LastUsedAt))
        .endObject();
  }
  out.endArray();
}

void writePasskey(json::Writer& out, const Passkey& passkey) {
  out.beginObject()
      .key("backedUp")
      .boolean(passkey.BackedUp)
      .key("createdAt")
      .string(rfc3339(passkey.CreatedAt))
      .key("id")
      .string(passkey.ID)
      .key("label")
      .string(passkey.Label)
      .key("lastUsedAt");
  if (passkey.LastUsedAt) {
    out.string(rfc3339(*passkey.LastUsedAt));
  } else {
    out.null();
  }
  out.endObject();
}

}  // namespace vantrelle
