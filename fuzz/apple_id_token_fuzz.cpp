// The reading of Apple's ID token (parseIDToken): three dot-separated pieces, the second one
// unpadded base64url, holding a JSON object read into the claims by the JSON reading rules.
// The input is either the token itself or, more usefully for reaching the claims, a claims
// text that the target encodes into the middle piece. Every outcome is compared with a
// direct reading: the piece count, a base64url decoder written from the alphabet, and the
// field-decoding rules of json_reference.hpp; emailVerified() with the quote-stripping rule.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "providers/apple.hpp"
#include "core/crypto.hpp"
#include "fuzz_check.hpp"
#include "json_reference.hpp"

namespace {

using vantrelle::apple_detail::IDTokenClaims;
using fuzzref::FieldType;

int alphabetValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Unpadded base64url; bits left over in the last character are dropped, as for any decoder
// that does not insist on the canonical encoding.
std::optional<std::string> referenceBase64url(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t group = 0;
  int bits = 0;
  for (const char c : text) {
    const int v = alphabetValue(c);
    if (v < 0) return std::nullopt;
    group = ((group << 6) | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((group >> bits) & 0xFF);
    }
  }
  return out;
}

std::size_t pieceCount(std::string_view token) {
  std::size_t n = 1;
  for (const char c : token) n += c == '.';
  return n;
}

bool referenceEmailVerified(std::string_view raw) {
  while (!raw.empty() && raw.front() == '"') raw.remove_prefix(1);
  while (!raw.empty() && raw.back() == '"') raw.remove_suffix(1);
  return raw == "true";
}

void checkToken(const std::string& token) {
  const auto claims = vantrelle::apple_detail::parseIDToken(token);
  if (pieceCount(token) != 3) {
    CHECK(!claims && claims.error().message == "id_token 格式不正确",
          "a token of other than three pieces: " + token);
    return;
  }
  const std::size_t firstDot = token.find('.');
  const std::size_t secondDot = token.find('.', firstDot + 1);
  const std::string_view middle = std::string_view(token).substr(firstDot + 1, secondDot - firstDot - 1);
  const auto payload = referenceBase64url(middle);
  const auto serviceBytes = vantrelle::base64urlDecode(middle);
  CHECK(payload.has_value() == serviceBytes.has_value(),
        "base64url decoding accepts differently: " + std::string(middle));
  if (!payload) {
    CHECK(!claims, "a payload that is not base64url was read: " + token);
    return;
  }
  CHECK(*serviceBytes == *payload, "base64url decodes differently: " + std::string(middle));

  const fuzzref::Decoded want = fuzzref::decodeFields(
      *payload,
      {{"iss", FieldType::string}, {"aud", FieldType::string}, {"exp", FieldType::int64},
       {"sub", FieldType::string}, {"email", FieldType::string}, {"email_verified", FieldType::raw}},
      true);
  CHECK(claims.has_value() == want.ok, std::string(claims ? "claims read, should fail: "
                                                          : "claims refused, should read: ") +
                                           *payload);
  if (!claims) return;
  const auto text = [](const fuzzref::FieldValue& v) { return v.set ? v.text : std::string(); };
  CHECK(claims->Issuer == text(want.fields[0]), "iss for: " + *payload);
  CHECK(claims->Audience == text(want.fields[1]), "aud for: " + *payload);
  CHECK(claims->Expires == (want.fields[2].set ? want.fields[2].number : 0), "exp for: " + *payload);
  CHECK(claims->Subject == text(want.fields[3]), "sub for: " + *payload);
  CHECK(claims->Email == text(want.fields[4]), "email for: " + *payload);
  CHECK(claims->EmailVerifiedRaw == text(want.fields[5]), "email_verified for: " + *payload);
  CHECK(claims->emailVerified() == referenceEmailVerified(claims->EmailVerifiedRaw),
        "emailVerified() for: " + claims->EmailVerifiedRaw);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    checkToken(std::string(rest));
  } else {
    // A claims text inside a well-formed token, with header and signature pieces taken
    // from the low bits of the mode byte (empty pieces count too).
    const std::string header = (data[0] & 2) ? "eyJhbGciOiJSUzI1NiJ9" : "";
    const std::string signature = (data[0] & 4) ? "c2ln" : "";
    checkToken(header + "." + vantrelle::base64url(rest) + "." + signature);
  }
  return 0;
}
