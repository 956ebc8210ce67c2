/*
 * Plays the authenticator's part in passkey registration and login, with OpenSSL doing the
 * cryptography. For registration, a test puts coseKey() and credentialId() into AuthDataParts,
 * serialises them with authenticatorData and wraps the bytes in attestationObject. For login,
 * signAssertion signs authenticator data together with clientDataJSON, and the test must send
 * exactly the bytes it signed. OpenSSL failures in key generation, export and signing surface as
 * exceptions.
 */
#include "soft_authenticator.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

#include "core/crypto.hpp"
#include "core/json.hpp"

namespace vantrelle::test {
namespace {

// Takes the oldest entry from this thread's OpenSSL error queue, so it belongs directly after the
// failed call.
[[noreturn]] void opensslFailed(const char* what) {
  char text[256] = "";
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  throw std::runtime_error(std::string(what) + ": " + text);
}

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// The caller owns the returned key. The RSA size is passed as std::size_t because the function is
// variadic and reads that exact type.
EVP_PKEY* generate(PasskeyKind kind) {
  EVP_PKEY* key = nullptr;
  switch (kind) {
    case PasskeyKind::p256:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
    case PasskeyKind::ed25519:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
    case PasskeyKind::rsa2048:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048});
      break;
    case PasskeyKind::rsa1024:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{1024});
      break;
  }
  if (key == nullptr) opensslFailed("key generation");
  return key;
}

// Process-lifetime keys, one per kind; each authenticator holds a reference of its own.
EVP_PKEY* keyOf(PasskeyKind kind) {
  // A static in each case delays generation until that kind is first asked for, so a test using
  // only P-256 never waits for RSA. A single static shared by the cases would return the first
  // kind for all of them.
  switch (kind) {
    case PasskeyKind::p256: {
      static EVP_PKEY* const k = generate(kind);
      return k;
    }
    case PasskeyKind::ed25519: {
      static EVP_PKEY* const k = generate(kind);
      return k;
    }
    case PasskeyKind::rsa2048: {
      static EVP_PKEY* const k = generate(kind);
      return k;
    }
    case PasskeyKind::rsa1024: {
      static EVP_PKEY* const k = generate(kind);
      return k;
    }
  }
  throw std::logic_error("unknown passkey kind");
}

// Exports a key number as big-endian bytes. A positive width pads on the left: a coordinate that
// needs 31 bytes comes out as 32 with a leading zero. Width 0 gives the shortest form, so the
// exponent 65537 becomes the three bytes 01 00 01.
std::string bnParam(EVP_PKEY* key, const char* name, int width) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) opensslFailed(name);
  // OpenSSL allocated the number because raw was null; the wrapper frees it on the throwing path
  // too.
  const Bn bn(raw);
  const int length = width > 0 ? width : BN_num_bytes(bn.get());
  std::string out(static_cast<std::size_t>(length), '\0');
  if (BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()), length) != length) {
    opensslFailed(name);
  }
  return out;
}

cbor::Value I(std::int64_t v) { return cbor::Value::integerOf(v); }
cbor::Value B(std::string_view b) { return cbor::Value::bytesOf(b); }
cbor::Value T(std::string_view t) { return cbor::Value::textOf(t); }

}  // namespace

// This drops one reference, so destroying an authenticator leaves a shared key alive for the
// others.
void SoftAuthenticator::KeyFree::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

SoftAuthenticator::SoftAuthenticator(PasskeyKind kind, Key key)
    : kind_(kind), credentialId_(16, '\0') {
  if (key == Key::own) {
    key_.reset(generate(kind));
  } else {
    EVP_PKEY* shared = keyOf(kind);
    // The extra reference must exist before key_ takes the pointer, because key_ will release one
    // when destroyed.
    if (EVP_PKEY_up_ref(shared) != 1) opensslFailed("EVP_PKEY_up_ref");
    key_.reset(shared);
  }
  if (RAND_bytes(reinterpret_cast<unsigned char*>(credentialId_.data()), 16) != 1) {
    opensslFailed("RAND_bytes");
  }
}

cbor::Value SoftAuthenticator::coseKey() const {
  switch (kind_) {
    case PasskeyKind::p256:
      // The list alternates labels and values. Both coordinates use the full 32 bytes, as COSE
      // requires for P-256, even when their leading bytes are zero.
      return cbor::Value::mapOf({I(1), I(2), I(3), I(-7), I(-1), I(1), I(-2),
                                 B(bnParam(key_.get(), OSSL_PKEY_PARAM_EC_PUB_X, 32)), I(-3),
                                 B(bnParam(key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y, 32))});
    case PasskeyKind::ed25519: {
      std::string x(32, '\0');
      std::size_t length = x.size();
      if (EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(x.data()),
                                      &length) != 1) {
        opensslFailed("Ed25519 public key");
      }
      return cbor::Value::mapOf({I(1), I(1), I(3), I(-8), I(-1), I(6), I(-2), B(x)});
    }
    case PasskeyKind::rsa2048:
    case PasskeyKind::rsa1024:
      return cbor::Value::mapOf({I(1), I(3), I(3), I(-257), I(-1),
                                 B(bnParam(key_.get(), OSSL_PKEY_PARAM_RSA_N, 0)), I(-2),
                                 B(bnParam(key_.get(), OSSL_PKEY_PARAM_RSA_E, 0))});
  }
  throw std::logic_error("unknown passkey kind");
}

std::string SoftAuthenticator::sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Ed25519 hashes internally and OpenSSL rejects a separate digest for it; the other kinds sign a
  // SHA-256 hash.
  const EVP_MD* digest = kind_ == PasskeyKind::ed25519 ? nullptr : EVP_sha256();
  std::size_t length = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(message.data());
  // With a null output buffer, EVP_DigestSign only reports the largest possible signature size.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, digest, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, in, message.size()) != 1) {
    opensslFailed("sign");
  }
  std::string out(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length, in,
                     message.size()) != 1) {
    opensslFailed("sign");
  }
  // A DER ECDSA signature varies in length: for P-256 up to 72 bytes are reserved but often 70 or
  // 71 are written, and the unused tail must go.
  out.resize(length);
  return out;
}

std::string SoftAuthenticator::signAssertion(std::string_view authData,
                                             std::string_view clientDataJSON) const {
  const Sha256Digest hash = sha256(clientDataJSON);
  std::string message(authData);
  message.append(reinterpret_cast<const char*>(hash.data()), hash.size());
  return sign(message);
}

// The fixed part is 37 bytes: a 32-byte hash of rpId, one flags byte and a 4-byte counter.
// Optional parts follow in the order the format requires, key data before extensions.
std::string authenticatorData(const AuthDataParts& parts) {
  const Sha256Digest rpIdHash = sha256(parts.rpId);
  std::string out(reinterpret_cast<const char*>(rpIdHash.data()), rpIdHash.size());
  out += static_cast<char>(parts.flags);
  // Writes the counter most significant byte first, so 258 becomes 00 00 01 02.
  for (int shift = 24; shift >= 0; shift -= 8)
    out += static_cast<char>((parts.signCount >> shift) & 0xFF);
  if (parts.coseKey) {
    out.append(16, '\0');
    // The id length takes two big-endian bytes, 00 10 for a 16-byte id, so an id can be at most
    // 65535 bytes.
    out += static_cast<char>((parts.credentialId.size() >> 8) & 0xFF);
    out += static_cast<char>(parts.credentialId.size() & 0xFF);
    out += parts.credentialId;
    out += cbor::write(*parts.coseKey);
  }
  if (parts.extensions) out += cbor::write(*parts.extensions);
  return out;
}

// The statement is empty whatever fmt says, which is the form the "none" format calls for.
std::string attestationObject(std::string_view authData, std::string_view fmt) {
  return cbor::write(cbor::Value::mapOf(
      {T("fmt"), T(fmt), T("attStmt"), cbor::Value::mapOf({}), T("authData"), B(authData)}));
}

std::string clientDataJSON(std::string_view type, std::string_view challenge,
                           std::string_view origin, std::optional<bool> crossOrigin) {
  json::Writer w;
  // Pass the challenge as raw bytes; it is encoded here, and encoding it beforehand would do so
  // twice.
  w.beginObject().key("type").string(type).key("challenge").string(base64url(challenge));
  w.key("origin").string(origin);
  // An absent value omits the member entirely, which differs from writing false.
  if (crossOrigin) w.key("crossOrigin").boolean(*crossOrigin);
  return w.endObject().take();
}

}  // namespace vantrelle::test
