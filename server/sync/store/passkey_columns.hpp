// How both stores keep a passkey's columns: the byte strings (credential id, COSE key) as
// unpadded base64url text, the transports as one JSON array of strings, and "never used" as a
// last use of 0. Shared by store.cpp and postgres.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.hpp"

namespace vantrelle::passkey_columns {

// A registration challenge is accepted for this many seconds after its creation second.
inline constexpr std::int64_t kChallengeLifetime = 300;

[[nodiscard]] std::string bytesText(std::string_view bytes);
// A column this store wrote; text that does not decode (another program's) reads as empty.
[[nodiscard]] std::string bytesOf(std::string_view text);

[[nodiscard]] std::string transportsText(const std::vector<std::string>& transports);
[[nodiscard]] std::vector<std::string> transportsOf(std::string_view text);

[[nodiscard]] inline std::int64_t lastUseColumn(const std::optional<Instant>& at) {
  return at ? at->time_since_epoch().count() : 0;
}
[[nodiscard]] inline std::optional<Instant> lastUseOf(std::int64_t column) {
  if (column == 0) return std::nullopt;
  return Instant(std::chrono::seconds(column));
}

}  // namespace vantrelle::passkey_columns
