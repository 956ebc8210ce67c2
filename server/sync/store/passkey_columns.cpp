/*
 * Derives a passkey's public id by hashing its credential id, and converts its byte strings and
 * transports to and from column text, with readers that report no error.
 */
#include "store/passkey_columns.hpp"

#include "core/crypto.hpp"
#include "core/json.hpp"

namespace vantrelle {

std::string passkeyPublicID(std::string_view credentialID) {
  // The explicit length 21 keeps the trailing NUL, which ends the prefix before the credential's
  // bytes.
  static constexpr std::string_view kDomain{"vantrelle passkey id\0", 21};
  std::string input(kDomain);
  input += credentialID;
  const Sha256Digest digest = sha256(input);
  // The 16 bytes kept are 128 bits, so unpadded base64url takes (128 + 5) / 6 = 22 characters.
  static_assert(kPasskeyIDLength == (16 * 8 + 5) / 6);
  return base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
}

namespace passkey_columns {

std::string bytesText(std::string_view bytes) { return base64url(bytes); }

std::string bytesOf(std::string_view text) {
  Result<std::string> bytes = base64urlDecode(text);
  return bytes ? std::move(*bytes) : std::string();
}

std::string transportsText(const std::vector<std::string>& transports) {
  json::Writer out;
  out.beginArray();
  for (const std::string& transport : transports) out.string(transport);
  out.endArray();
  return out.take();
}

std::vector<std::string> transportsOf(std::string_view text) {
  std::vector<std::string> transports;
  (void)json::decodeArray(text, [&](std::string_view element) -> Status {
    // Elements arrive as raw JSON text: in ["usb",5] the quote admits "usb", and 5 is skipped
    // without failing.
    if (element.starts_with('"')) transports.push_back(json::unquote(element));
    return {};
  });
  return transports;
}

}  // namespace passkey_columns
}  // namespace vantrelle
