// How the API writes its answers: JSON bodies, the error body, times, and the JSON forms of a
// user, a settings document and the device list. Reading requests is request.hpp's.
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "api/answers.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/records.hpp"
#include "core/url_codec.hpp"
#include "http/http.hpp"
#include "providers/outbound.hpp"
#include "store/store.hpp"

namespace vantrelle {

inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

// Status, the JSON content type, and `jsonText` (written by json::Writer) plus one line feed.
void writeJSON(Response& w, int status, std::string jsonText);

// 204: status and the common headers only, no body and no content type.
void noContent(Response& w);

// The API's error body: {"error": message}.
void writeError(Response& w, int status, std::string_view message);
// The same for one of the API's answers.
void writeError(Response& w, const Answer& answer);

// RFC 3339 in UTC with whole seconds, as every time of the API is written: 2024-05-06T07:08:09Z.
[[nodiscard]] std::string rfc3339(std::chrono::sys_seconds t);

// The JSON form of a User, in its own member order (id, email, name, avatar, providers).
void writeUser(json::Writer& out, const User& user);

// The settings answer: {"device","document","updatedAt","version"}, the document embedded.
void writeSettings(json::Writer& out, const Settings& settings);

// The device list: one {"createdAt","current","device","id","lastUsedAt"} per session, in the
// given order; `current` is true for the one whose id is `currentID`.
void writeDevices(json::Writer& out, const std::vector<Device>& devices,
                  std::string_view currentID);

// A passkey's public form: {"backedUp","createdAt","id","label","lastUsedAt"}, lastUsedAt null
// until it first signs in. Never its key or credential id.
void writePasskey(json::Writer& out, const Passkey& passkey);

}  // namespace vantrelle
