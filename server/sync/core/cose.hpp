// Passkey public keys: a COSE_Key (RFC 9052/9053, RFC 8230) turned into an OpenSSL key, and
// the check of a signature made with it. Only the three algorithms the service offers are
// read: ES256 (EC2 on P-256), EdDSA (OKP Ed25519) and RS256 (RSA of 2,048 to 8,192 bits).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/cbor.hpp"

struct evp_pkey_st;

namespace vantrelle::cose {

enum class Algorithm : std::int64_t {
  es256 = -7,
  eddsa = -8,
  rs256 = -257,
};

enum class KeyProblem : std::uint8_t {
  unsupported_algorithm,  // an alg, key type or curve the service does not accept
  invalid_key,            // parameters missing or malformed, a point off the curve
  rsa_key_too_small,      // an RSA modulus under 2,048 bits
};

struct KeyError {
  KeyProblem problem = KeyProblem::invalid_key;
  std::string message;
};

struct KeyFree {
  void operator()(evp_pkey_st* key) const;
};

struct PublicKey {
  Algorithm algorithm = Algorithm::es256;
  std::unique_ptr<evp_pkey_st, KeyFree> key;
};

inline constexpr int kMinRsaBits = 2048;
// Above this a verification costs more than any real passkey needs.
inline constexpr int kMaxRsaBits = 8192;

// The key in a COSE_Key map. Members other than kty, alg and the key type's parameters are
// ignored; a private parameter (d) is ignored too, never used.
[[nodiscard]] std::expected<PublicKey, KeyError> readKey(const cbor::Value& coseKey);

// True when `signature` is `key`'s signature of `message`: ES256 as a DER ECDSA-Sig-Value over
// SHA-256, RS256 as PKCS#1 v1.5 with SHA-256, EdDSA as a 64-byte Ed25519 signature of the
// message itself. Leaves nothing on OpenSSL's error queue.
[[nodiscard]] bool verify(const PublicKey& key, std::string_view message,
                          std::string_view signature);

}  // namespace vantrelle::cose
