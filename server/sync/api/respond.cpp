/*
 * Turns results and records into HTTP answers. The record writers append to a json::Writer that
 * the caller owns and leave it to the caller to take the text. writeJSON then puts finished text
 * into the Response, and the error writers do both steps themselves. Most writers add up the
 * text's length first and reserve it, so that a typical answer is built without regrowing.
 */
#include "api/respond.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace vantrelle {
namespace {

// A time as rfc3339() writes it, built on the stack: every answer that carries a time writes
// it straight into its text, with no string of its own.
class Stamp {
 public:
  // Rounding down rather than towards zero keeps the time of day non-negative before 1970: one
  // second before the epoch gives day -1 and 23:59:59, so 1969-12-31T23:59:59Z.
  explicit Stamp(std::chrono::sys_seconds t) {
    const auto day = std::chrono::floor<std::chrono::days>(t);
    const std::chrono::year_month_day date(day);
    const std::chrono::hh_mm_ss clock(t - day);
    const int year = static_cast<int>(date.year());
    const auto hours = clock.hours().count();
    const auto minutes = clock.minutes().count();
    const auto seconds = clock.seconds().count();
    if (year < 0 || year > 9999) {
      // Outside four digits, fmt's own spelling of the year.
      const auto end = fmt::format_to_n(buf_, sizeof buf_, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z",
                                        year, static_cast<unsigned>(date.month()),
                                        static_cast<unsigned>(date.day()), hours, minutes,
                                        seconds);
      // fmt reports the length of the untruncated text, which may exceed what it stored, hence the
      // cap.
      size_ = std::min(end.size, sizeof buf_);
      return;
    }
    char* p = buf_;
    // Writes exactly two digits, so `v` must be below 100. The year check above ensures this for
    // both halves of the year: 2024 is written as 20 and 24.
    const auto two = [&p](unsigned v) {
      *p++ = static_cast<char>('0' + v / 10);
      *p++ = static_cast<char>('0' + v % 10);
    };
    two(static_cast<unsigned>(year / 100));
    two(static_cast<unsigned>(year % 100));
    *p++ = '-';
    two(static_cast<unsigned>(date.month()));
    *p++ = '-';
    two(static_cast<unsigned>(date.day()));
    *p++ = 'T';
    two(static_cast<unsigned>(hours));
    *p++ = ':';
    two(static_cast<unsigned>(minutes));
    *p++ = ':';
    two(static_cast<unsigned>(seconds));
    *p++ = 'Z';
    size_ = static_cast<std::size_t>(p - buf_);
  }

  // A view into this object's own buffer, valid only while the Stamp lives. A temporary Stamp
  // passed to a writer call lasts until that whole expression ends.
  [[nodiscard]] std::string_view text() const { return {buf_, size_}; }

 private:
  char buf_[32];
  std::size_t size_ = 0;
};

// What a JSON string literal of `s` takes at the least: its quotes and a comma or colon.
constexpr std::size_t literal(std::string_view s) { return s.size() + 3; }

}  // namespace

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

// With a message of n bytes and no escapes the body takes n + 12 bytes, and the line feed one
// more; n + 15 are reserved.
void writeError(Response& w, int status, std::string_view message) {
  json::Writer out;
  out.reserve(literal(message) + 12);
  out.beginObject().key("error").string(message).endObject();
  writeJSON(w, status, out.take());
}

std::string rfc3339(std::chrono::sys_seconds t) { return std::string(Stamp(t).text()); }

void writeError(Response& w, const Answer& answer) { writeError(w, answer.status, answer.text); }

void writeUser(json::Writer& out, const User& user) {
  std::size_t room = 64 + literal(user.ID) + literal(user.Email) + literal(user.Name) +
                     literal(user.Avatar);
  for (const std::string& p : user.Providers) room += literal(p);
  out.reserve(room);
  out.beginObject().key("id").string(user.ID);
  // Empty email, name and avatar are left out entirely, while "providers" is always written, as []
  // when there are none.
  if (!user.Email.empty()) out.key("email").string(user.Email);
  if (!user.Name.empty()) out.key("name").string(user.Name);
  if (!user.Avatar.empty()) out.key("avatar").string(user.Avatar);
  out.key("providers").beginArray();
  for (const std::string& p : user.Providers) out.string(p);
  out.endArray().endObject();
}

// The document goes in as raw JSON, not as a quoted string, so it must already be valid JSON. Of
// the 80 bytes, 68 cover braces, keys, the quoted time and remaining commas; the rest is for the
// version's digits and the line feed.
void writeSettings(json::Writer& out, const Settings& settings) {
  // The document is written compacted, so never longer than it is stored (but for escapes).
  out.reserve(80 + literal(settings.Device) + settings.Document.size());
  out.beginObject()
      .key("device")
      .string(settings.Device)
      .key("document")
      .raw(settings.Document)
      .key("updatedAt")
      .string(Stamp(settings.UpdatedAt).text())
      .key("version")
      .integer(settings.Version)
      .endObject();
}

void writeDevices(json::Writer& out, const std::vector<Device>& devices,
                  std::string_view currentID) {
  std::size_t room = 2;
  // Keys, two quoted times, the boolean and punctuation come to at most 103 bytes a device beyond
  // its label and id, within the 120. The initial 2 is for the array's brackets.
  for (const Device& d : devices) room += 120 + literal(d.Label) + literal(d.ID);
  out.reserve(room);
  out.beginArray();
  for (const Device& d : devices) {
    out.beginObject()
        .key("createdAt")
        .string(Stamp(d.CreatedAt).text())
        .key("current")
        .boolean(d.ID == currentID)
        .key("device")
        .string(d.Label)
        .key("id")
        .string(d.ID)
        .key("lastUsedAt")
        .string(Stamp(d.LastUsedAt).text())
        .endObject();
  }
  out.endArray();
}

void writePasskey(json::Writer& out, const Passkey& passkey) {
  out.beginObject()
      .key("backedUp")
      .boolean(passkey.BackedUp)
      .key("createdAt")
      .string(Stamp(passkey.CreatedAt).text())
      .key("id")
      .string(passkey.ID)
      .key("label")
      .string(passkey.Label)
      .key("lastUsedAt");
  // The key is already written, so each branch must supply exactly one value before the object is
  // closed.
  if (passkey.LastUsedAt) {
    out.string(Stamp(*passkey.LastUsedAt).text());
  } else {
    out.null();
  }
  out.endObject();
}

}  // namespace vantrelle
