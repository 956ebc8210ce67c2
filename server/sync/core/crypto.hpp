// Small cryptographic helpers on OpenSSL: the system's random source, SHA-256, and the
// URL-safe base64 alphabet without padding, plus the token forms built from them.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vantrelle {

using Sha256Digest = std::array<unsigned char, 32>;

[[nodiscard]] Sha256Digest sha256(std::string_view bytes);

// URL-safe base64 (A-Z a-z 0-9 - _) without padding.
[[nodiscard]] std::string base64url(std::string_view bytes);

// Strict decoding of unpadded URL-safe base64: a "=" or any character outside the alphabet,
// or a length that no encoding has (4k+1), is an error.
[[nodiscard]] Result<std::string> base64urlDecode(std::string_view text);

// n bytes from the cryptographic source, base64url-encoded. A failing source is fatal.
[[nodiscard]] std::string randomToken(std::size_t bytes);

// The stored form of a session token: SHA-256 of its bytes in lower-case hex (64 characters).
[[nodiscard]] std::string hashToken(std::string_view token);

// A session token's stored form (hashToken's 64 characters) held inline, as the stores take it:
// made only by hashing a token, on the thread that read the token, so that the store thread
// never hashes and a store never sees a token, only what it keeps.
class TokenHash {
 public:
  [[nodiscard]] static TokenHash of(std::string_view token);

  // The text a store binds and keeps.
  [[nodiscard]] std::string_view view() const { return {hex_.data(), hex_.size()}; }

  bool operator==(const TokenHash&) const = default;

 private:
  TokenHash() = default;
  std::array<char, 2 * sizeof(Sha256Digest)> hex_;
};

}  // namespace vantrelle
