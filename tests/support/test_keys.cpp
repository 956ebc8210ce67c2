#include "test_keys.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "core/crypto.hpp"

namespace vantrelle::test {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

[[noreturn]] void opensslFailed(const char* what) {
  char text[256] = "";
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  throw std::runtime_error(std::string(what) + ": " + text);
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

Pkey generate(const char* type, const char* curve) {
  EVP_PKEY* key = curve != nullptr ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve)
                                   : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  if (key == nullptr) opensslFailed("key generation");
  return Pkey(key);
}

Pkey generateRsa() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  if (key == nullptr) opensslFailed("RSA key generation");
  return Pkey(key);
}

// PEM_write_bio_PrivateKey writes the PKCS#8 PrivateKeyInfo form in OpenSSL 3.
std::string pkcs8Pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    opensslFailed("PKCS#8 PEM");
  }
  return bioText(bio.get());
}

// The "type-specific" structure of an EC key is SEC 1's ECPrivateKey.
std::string sec1Pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  OSSL_ENCODER_CTX* encoder = OSSL_ENCODER_CTX_new_for_pkey(
      key, OSSL_KEYMGMT_SELECT_KEYPAIR | OSSL_KEYMGMT_SELECT_DOMAIN_PARAMETERS, "PEM",
      "type-specific", nullptr);
  const bool ok = bio && encoder != nullptr && OSSL_ENCODER_to_bio(encoder, bio.get()) == 1;
  OSSL_ENCODER_CTX_free(encoder);
  if (!ok) opensslFailed("SEC 1 PEM");
  return bioText(bio.get());
}

std::string publicPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) opensslFailed("public key PEM");
  return bioText(bio.get());
}

struct EcFixture {
  std::string pkcs8;
  std::string sec1;
  std::string pub;
};

const EcFixture& ecFixture() {
  static const EcFixture fixture = [] {
    Pkey key = generate("EC", "P-256");
    return EcFixture{pkcs8Pem(key.get()), sec1Pem(key.get()), publicPem(key.get())};
  }();
  return fixture;
}

// JWS carries r||s; OpenSSL verifies the DER ECDSA-Sig-Value, so rebuild it.
std::string derSignature(std::string_view raw) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  BIGNUM* r = BN_bin2bn(bytes, 32, nullptr);
  BIGNUM* s = BN_bin2bn(bytes + 32, 32, nullptr);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  if (r == nullptr || s == nullptr || sig == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    opensslFailed("ECDSA_SIG");
  }
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (length <= 0) opensslFailed("i2d_ECDSA_SIG");
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

}  // namespace

const std::string& ecPkcs8Pem() { return ecFixture().pkcs8; }
const std::string& ecSec1Pem() { return ecFixture().sec1; }
const std::string& ecPublicPem() { return ecFixture().pub; }

const std::string& rsaPkcs8Pem() {
  static const std::string pem = pkcs8Pem(generateRsa().get());
  return pem;
}

const std::string& ed25519Pkcs8Pem() {
  static const std::string pem = pkcs8Pem(generate("ED25519", nullptr).get());
  return pem;
}

bool verifyES256(std::string_view publicPem, std::string_view signingInput,
                 std::string_view signature) {
  if (signature.size() != 64) return false;
  Bio bio(BIO_new_mem_buf(publicPem.data(), static_cast<int>(publicPem.size())));
  Pkey key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) opensslFailed("reading the public key");
  const std::string der = derSignature(signature);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok =
      ctx != nullptr &&
      EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                       reinterpret_cast<const unsigned char*>(signingInput.data()),
                       signingInput.size()) == 1;
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  return ok;
}

bool verifyJwtES256(std::string_view publicPem, std::string_view compactJwt) {
  const auto last = compactJwt.rfind('.');
  if (last == std::string_view::npos) return false;
  const auto signature = base64urlDecode(compactJwt.substr(last + 1));
  return signature && verifyES256(publicPem, compactJwt.substr(0, last), *signature);
}

TempKeyFile::TempKeyFile(std::string_view contents)
    : path_(std::filesystem::temp_directory_path() /
            ("vantrelle-key-" + randomToken(12) + ".pem")) {
  std::ofstream out(path_, std::ios::binary);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!out) throw std::runtime_error("cannot write " + path_.string());
}

TempKeyFile::~TempKeyFile() {
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

}  // namespace vantrelle::test
