// A software authenticator for the passkey tests: its own keys (P-256, Ed25519, RSA-2048 and a
// too-small RSA-1024), and builders of the bytes a browser hands the relying party:
// authenticatorData, a `none` attestationObject, clientDataJSON, and signatures over
// authenticatorData ‖ SHA-256(clientDataJSON).
//
// The builders write exactly what they are given (flags included: setting AT without a key,
// or a key without AT, is how a test makes a lying authenticator), so each test can break one
// thing at a time.
//
// Keys are generated once per test process per kind (RSA generation is slow) unless a test
// asks for a key of its own; every SoftAuthenticator gets a fresh random credential id. Safe
// from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/cbor.hpp"
#include "core/webauthn.hpp"

struct evp_pkey_st;

namespace vantrelle::test {

enum class PasskeyKind { p256, ed25519, rsa2048, rsa1024 };

class SoftAuthenticator {
 public:
  enum class Key { shared, own };
  explicit SoftAuthenticator(PasskeyKind kind, Key key = Key::shared);

  [[nodiscard]] PasskeyKind kind() const { return kind_; }
  [[nodiscard]] const std::string& credentialId() const { return credentialId_; }

  // The public key as a COSE_Key map: EC2 {1:2, 3:-7, -1:1, -2:x, -3:y}, OKP {1:1, 3:-8, -1:6,
  // -2:x}, RSA {1:3, 3:-257, -1:n, -2:e}. A value, so that a test can edit it.
  [[nodiscard]] cbor::Value coseKey() const;

  // ES256 gives a DER ECDSA-Sig-Value; RS256 PKCS#1 v1.5 over SHA-256; Ed25519 64 bytes.
  [[nodiscard]] std::string sign(std::string_view message) const;

  // The assertion signature: over authData ‖ SHA-256(clientDataJSON).
  [[nodiscard]] std::string signAssertion(std::string_view authData,
                                          std::string_view clientDataJSON) const;

 private:
  struct KeyFree {
    void operator()(evp_pkey_st* key) const;
  };
  PasskeyKind kind_;
  std::unique_ptr<evp_pkey_st, KeyFree> key_;  // a reference to the shared key, or its own
  std::string credentialId_;
};

struct AuthDataParts {
  std::string rpId = "vantrelle.example";
  std::uint8_t flags = webauthn::kUserPresent | webauthn::kUserVerified;
  std::uint32_t signCount = 0;
  // With a key: attested credential data (zero AAGUID, the id, the key's CBOR) follows.
  std::optional<cbor::Value> coseKey;
  std::string credentialId;
  // With extensions: their CBOR follows.
  std::optional<cbor::Value> extensions;
};

[[nodiscard]] std::string authenticatorData(const AuthDataParts& parts);

// {"fmt": fmt, "attStmt": {}, "authData": authData}.
[[nodiscard]] std::string attestationObject(std::string_view authData,
                                            std::string_view fmt = "none");

// {"type":…,"challenge":<base64url>,"origin":…[,"crossOrigin":…]} as a browser writes it.
[[nodiscard]] std::string clientDataJSON(std::string_view type, std::string_view challenge,
                                         std::string_view origin,
                                         std::optional<bool> crossOrigin = std::nullopt);

}  // namespace vantrelle::test
