/*
 * Turns a decoded COSE key map into an OpenSSL public key and checks signatures with it. readKey
 * uses the alg and kty entries to choose one of three builders, ec2Key, okpKey or rsaKey, and the
 * first and last of these finish in fromParams, which has OpenSSL validate the result. The
 * PublicKey it returns carries the algorithm beside the key, and verify relies on that pairing to
 * choose the digest. Failures while building go through refuse, so OpenSSL's error queue is left
 * empty.
 */
#include "core/cose.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <string>

namespace vantrelle::cose {
namespace {

// COSE labels (RFC 9052 section 7.1, RFC 9053 section 7, RFC 8230 section 4).
constexpr std::int64_t kKty = 1;
constexpr std::int64_t kAlg = 3;
// Labels below zero depend on the key type: -1 is the curve, an integer, for EC2 and OKP keys, but
// the modulus, a byte string, for RSA. Likewise -2 is x or the exponent.
constexpr std::int64_t kCrvOrN = -1;
constexpr std::int64_t kXOrE = -2;
constexpr std::int64_t kY = -3;

constexpr std::int64_t kKtyOkp = 1;
constexpr std::int64_t kKtyEc2 = 2;
constexpr std::int64_t kKtyRsa = 3;
constexpr std::int64_t kCrvP256 = 1;
constexpr std::int64_t kCrvEd25519 = 6;

// No real key has a longer exponent; a longer one would only make each verification slower.
constexpr std::size_t kMaxExponentBytes = 32;

// These deleters let every early return below release its OpenSSL objects.
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
// Only for arrays that OSSL_PARAM_BLD_to_param allocated; the array in ec2Key is on the stack and
// must not be freed this way.
struct ParamsFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// Clears the thread's OpenSSL error queue, so that an entry left by a refused key is not mistaken
// for the failure of a later call on the same thread.
std::unexpected<KeyError> refuse(KeyProblem problem, std::string message) {
  ERR_clear_error();
  return std::unexpected(KeyError{problem, std::move(message)});
}

// An absent label, a value of another type and an integer outside 64 signed bits all give nullopt.
std::optional<std::int64_t> intParam(const cbor::Value& key, std::int64_t label) {
  const cbor::Value* v = key.find(label);
  if (v == nullptr) return std::nullopt;
  return v->integer();
}

// The pointer leads into the key map, so it is valid only while that map lives unchanged.
const std::string* bytesParam(const cbor::Value& key, std::int64_t label) {
  const cbor::Value* v = key.find(label);
  if (v == nullptr || v->type != cbor::Type::byte_string) return nullptr;
  return &v->bytes;
}

const auto* u8(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Builds a key from OSSL_PARAMs and runs OpenSSL's public-key check on it (for EC: the point
// is on the curve and not the identity; for RSA: OpenSSL's validation of n and e, which refuses
// an even exponent, for one).
std::expected<Key, KeyError> fromParams(const char* type, OSSL_PARAM* params) {
  Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return refuse(KeyProblem::invalid_key, std::string(type) + " key parameters refused");
  }
  // Ownership passes to the smart pointer before the check, so a key that fails it is still freed.
  Key key(raw);
  Ctx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    return refuse(KeyProblem::invalid_key, std::string(type) + " public key check failed");
  }
  return key;
}

std::expected<Key, KeyError> ec2Key(const cbor::Value& coseKey) {
  // An absent curve is nullopt, which compares unequal to the constant and is refused here too.
  if (intParam(coseKey, kCrvOrN) != kCrvP256) {
    return refuse(KeyProblem::unsupported_algorithm, "ES256 key not on curve P-256");
  }
  const std::string* x = bytesParam(coseKey, kXOrE);
  const std::string* y = bytesParam(coseKey, kY);
  if (x == nullptr || y == nullptr || x->size() != 32 || y->size() != 32) {
    return refuse(KeyProblem::invalid_key, "EC2 key needs x and y of 32 bytes each");
  }
  // The uncompressed point format: the byte 0x04, then x and y, 65 bytes in all. The parameters
  // below only point at this string, so it has to live until fromParams returns.
  std::string point = "\x04" + *x + *y;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("P-256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end(),
  };
  return fromParams("EC", params);
}

std::expected<Key, KeyError> okpKey(const cbor::Value& coseKey) {
  if (intParam(coseKey, kCrvOrN) != kCrvEd25519) {
    return refuse(KeyProblem::unsupported_algorithm, "EdDSA key not on curve Ed25519");
  }
  const std::string* x = bytesParam(coseKey, kXOrE);
  if (x == nullptr || x->size() != 32) {
    return refuse(KeyProblem::invalid_key, "Ed25519 key needs x of 32 bytes");
  }
  // Ed25519 public keys are passed to OpenSSL as their 32 raw bytes, so no parameter array is
  // needed.
  Key key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, u8(*x), x->size()));
  if (!key) return refuse(KeyProblem::invalid_key, "Ed25519 key refused");
  return key;
}

std::expected<Key, KeyError> rsaKey(const cbor::Value& coseKey) {
  const std::string* n = bytesParam(coseKey, kCrvOrN);
  const std::string* e = bytesParam(coseKey, kXOrE);
  if (n == nullptr || e == nullptr || n->empty() || e->empty() || e->size() > kMaxExponentBytes) {
    return refuse(KeyProblem::invalid_key, "RSA key needs n and e");
  }
  // Both numbers are unsigned and big-endian. Leading zero bytes add nothing to the value, so the
  // size limits below use the bit count of the number, not the length of the string: 256 bytes
  // starting with 0x00 hold fewer than 2048 bits.
  std::unique_ptr<BIGNUM, BnFree> bn(BN_bin2bn(u8(*n), static_cast<int>(n->size()), nullptr));
  std::unique_ptr<BIGNUM, BnFree> be(BN_bin2bn(u8(*e), static_cast<int>(e->size()), nullptr));
  if (!bn || !be) return refuse(KeyProblem::invalid_key, "RSA parameters unreadable");
  const int bits = BN_num_bits(bn.get());
  if (bits < kMinRsaBits) {
    return refuse(KeyProblem::rsa_key_too_small, "RSA modulus of " + std::to_string(bits) +
                                                     " bits, under " + std::to_string(kMinRsaBits));
  }
  if (bits > kMaxRsaBits) {
    return refuse(KeyProblem::invalid_key, "RSA modulus of " + std::to_string(bits) + " bits");
  }
  // The builder refers to the pushed numbers until OSSL_PARAM_BLD_to_param runs, so bn and be must
  // still be alive at that call.
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> build(OSSL_PARAM_BLD_new());
  if (!build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1) {
    return refuse(KeyProblem::invalid_key, "RSA parameters refused");
  }
  std::unique_ptr<OSSL_PARAM, ParamsFree> params(OSSL_PARAM_BLD_to_param(build.get()));
  if (!params) return refuse(KeyProblem::invalid_key, "RSA parameters refused");
  return fromParams("RSA", params.get());
}

}  // namespace

void KeyFree::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

// Reads kty and alg first, because the meaning of the other labels depends on them. The result
// owns its OpenSSL key and keeps no reference to the map.
std::expected<PublicKey, KeyError> readKey(const cbor::Value& coseKey) {
  if (coseKey.type != cbor::Type::map)
    return refuse(KeyProblem::invalid_key, "COSE key is not a map");
  const auto kty = intParam(coseKey, kKty);
  const auto alg = intParam(coseKey, kAlg);
  if (!kty || !alg) return refuse(KeyProblem::invalid_key, "COSE key without integer kty and alg");

  // Ties each algorithm to the one key type it may be used with and to the function that builds
  // it. A new algorithm needs a row here, and verify must choose the right digest for it.
  struct Accepted {
    Algorithm algorithm;
    std::int64_t kty;
    std::expected<Key, KeyError> (*build)(const cbor::Value&);
  };
  static constexpr Accepted kAccepted[] = {
      {Algorithm::es256, kKtyEc2, ec2Key},
      {Algorithm::eddsa, kKtyOkp, okpKey},
      {Algorithm::rs256, kKtyRsa, rsaKey},
  };
  for (const Accepted& accepted : kAccepted) {
    // The enumerators' numeric values are compared directly with the alg entry, so they have to be
    // the COSE algorithm numbers.
    if (*alg != static_cast<std::int64_t>(accepted.algorithm)) continue;
    if (*kty != accepted.kty) {
      return refuse(KeyProblem::unsupported_algorithm,
                    "COSE alg " + std::to_string(*alg) + " with key type " + std::to_string(*kty));
    }
    auto key = accepted.build(coseKey);
    if (!key) return std::unexpected(std::move(key.error()));
    return PublicKey{accepted.algorithm, std::move(*key)};
  }
  return refuse(KeyProblem::unsupported_algorithm, "COSE alg " + std::to_string(*alg));
}

// Returns true only if OpenSSL reports exactly 1; a bad signature, an empty key and an internal
// error are all false, with nothing to tell them apart.
bool verify(const PublicKey& key, std::string_view message, std::string_view signature) {
  if (!key.key) return false;
  // An Ed25519 signature has a fixed length of 64 bytes, whereas a DER-encoded ECDSA signature
  // varies and an RSA one follows the modulus.
  if (key.algorithm == Algorithm::eddsa && signature.size() != 64) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Ed25519 does its own hashing, and OpenSSL requires a null digest for it. It also supports only
  // the one-shot EVP_DigestVerify, which is why the message is not fed in through updates.
  const EVP_MD* digest = key.algorithm == Algorithm::eddsa ? nullptr : EVP_sha256();
  // ECDSA's verify refuses any signature whose DER is not the exact encoding of (r, s), and
  // RSA's default padding is PKCS#1 v1.5.
  const bool ok =
      ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, digest, nullptr, key.key.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) == 1;
  // A failed verification can leave entries in the error queue, so it is emptied whatever the
  // outcome.
  ERR_clear_error();
  return ok;
}

}  // namespace vantrelle::cose
