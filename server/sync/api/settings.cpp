// The settings document behind the bearer guard: its read (with conditional requests), its
// write and its partial write (a merge patch), each checked and stored in one step of the
// store, then told to the user's event streams.
#include "api/answers.hpp"
#include "api/conditions.hpp"
#include "api/request.hpp"
#include "api/respond.hpp"
#include "api/server.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "store/settings_patch.hpp"

namespace vantrelle {
namespace {

// After the commit of a write (the answer of store_.write comes after it, so the change is
// durable): tells the user's streams, and answers with the new tag and the write's version and
// time or, asked for its representation (RFC 7240), the whole settings answer, so the device
// need not read back what a merge made.
void answerWritten(EventHub& events, Response& w, const User& user, const Settings& stored,
                   bool representation) {
  events.publish(user.ID, SettingsEvent{.Version = stored.Version,
                                        .Device = stored.Device,
                                        .UpdatedAt = stored.UpdatedAt});
  w.set("ETag", settingsTag(stored.Version));
  json::Writer out;
  if (representation) {
    w.set("Preference-Applied", "return=representation");
    writeSettings(out, stored);
  } else {
    out.beginObject()
        .key("updatedAt")
        .string(rfc3339(stored.UpdatedAt))
        .key("version")
        .integer(stored.Version)
        .endObject();
  }
  writeJSON(w, 200, out.take());
}

}  // namespace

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
  const std::string label = text::clip(device, 80);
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
  answerWritten(events_, w, user, *stored, /*representation=*/false);
}

boost::asio::awaitable<void> Server::patchSettings(const Request& r, Response& w, const User& user,
                                                   const Result<Settings>& settings) const {
  if (!hasMediaType(r, kMergePatchType)) {
    writeError(w, kNotMergePatch);
    co_return;
  }
  if (r.bodyTooLarge || r.body.size() > kSettingsBodyLimit || !json::validate(r.body)) {
    writeError(w, kBadSettingsBody);
    co_return;
  }
  // Merged, a patch that is not an object would become the document itself.
  if (!json::isObject(r.body)) {
    writeError(w, kDocumentNotObject);
    co_return;
  }
  if (conditionMalformed(r)) {
    writeError(w, kMalformedCondition);
    co_return;
  }
  const std::optional<Precondition> condition = writeCondition(r);
  // The label is the session's own, read by the guard with the session.
  const std::string device = text::clip(user.SessionDevice, 80);
  const SettingsPatch patch{.patch = r.body,
                            .device = device,
                            .condition = condition,
                            .maxDocument = kSettingsBodyLimit};
  // Merged here, into the document the guard read with the session, so that the store thread
  // only writes it; the operation merges again itself if another write came between.
  std::optional<MergedAhead> ahead = MergeAhead(settings, patch);
  Result<PatchOutcome> patched = co_await store_.write([&](Store& s) {
    return PatchSettings(s, user.ID, patch, ahead ? &*ahead : nullptr);
  });
  if (!patched) {
    // The account was deleted after the guard let the request in: its session has ended.
    fail(w, patched.error(), kSessionEnded);
    co_return;
  }
  switch (patched->kind) {
    case PatchOutcome::Kind::tooLarge:
      writeError(w, kPatchedTooLarge);
      co_return;
    case PatchOutcome::Kind::preconditionFailed:
      if (patched->current.Version > 0) w.set("ETag", settingsTag(patched->current.Version));
      writeError(w, kSettingsChanged);
      co_return;
    case PatchOutcome::Kind::written:
      break;
  }
  const std::optional<std::string> asked = preference(r, "return");
  answerWritten(events_, w, user, patched->current,
                asked && equalsIgnoreCase(*asked, "representation"));
}

}  // namespace vantrelle
