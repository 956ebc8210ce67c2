#include "core/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

#include "core/log.hpp"

namespace vantrelle {
namespace {

// The position of a character is its 6-bit value; decodeChar must stay the exact inverse.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int decodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// SHA-256 as OpenSSL 3 offers it most cheaply without its deprecated low-level calls: the
// implementation fetched once for the process (EVP_sha256() in a one-shot EVP_Digest looks it
// up again by name, under a lock, on every call) and one digest context per thread, used again
// for every hash (EVP_Digest makes and frees one each time). What is left per hash is the one
// allocation OpenSSL 3.0 makes for the digest's state at each initialisation; see
// bench/crypto_bench.cpp for the forms measured.
const EVP_MD* sha256Method() {
  static EVP_MD* const method = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) logFatal("SHA-256 is not available");
    return fetched;
  }();
  return method;
}

class DigestContext {
 public:
  DigestContext() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr) logFatal("no memory for a digest context");
  }
  DigestContext(const DigestContext&) = delete;
  DigestContext& operator=(const DigestContext&) = delete;
  ~DigestContext() { EVP_MD_CTX_free(ctx_); }
  EVP_MD_CTX* get() const { return ctx_; }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

Sha256Digest sha256(std::string_view bytes) {
  const EVP_MD* method = sha256Method();
  thread_local DigestContext context;
  EVP_MD_CTX* ctx = context.get();
  Sha256Digest digest{};
  if (EVP_DigestInit_ex2(ctx, method, nullptr) != 1 ||
      EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, digest.data(), nullptr) != 1) {
    logFatal("SHA-256 failed");
  }
  return digest;
}

std::string base64url(std::string_view bytes) {
  std::string out;
  // 4n/3 rounded up, the exact unpadded length: 1 byte gives 2 characters, 2 give 3, 3 give 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // Eight bits fill two characters; the low four bits of the second are zero.
    const unsigned v = p[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const unsigned v = (p[i] << 16) | (p[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> base64urlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int v = decodeChar(text[i]);
    if (v < 0) {
      return fail(ErrorKind::invalid,
                  "illegal base64 data at input byte " + std::to_string(i));
    }
    // Old bits shift out at the top of acc harmlessly, as at most 12 are pending at this point.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // A lone last character carries 6 bits, too few for a byte: 5 characters hold 30 bits, of which
  // only 24 form bytes.
  if (text.size() % 4 == 1) {
    return fail(ErrorKind::invalid,
                "illegal base64 data at input byte " + std::to_string(text.size() - 1));
  }
  return out;
}

std::string randomToken(std::size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  // Zero bytes skips the source and yields an empty token; 32 bytes give 43 characters.
  if (bytes > 0 && RAND_bytes(buffer.data(), static_cast<int>(bytes)) != 1) {
    logFatal("随机数生成失败");
  }
  return base64url(std::string_view(reinterpret_cast<const char*>(buffer.data()), bytes));
}

TokenHash TokenHash::of(std::string_view token) {
  static constexpr char kHex[] = "0123456789abcdef";
  const Sha256Digest digest = sha256(token);
  TokenHash out;
  char* p = out.hex_.data();
  for (const unsigned char b : digest) {
    *p++ = kHex[b >> 4];
    *p++ = kHex[b & 15];
  }
  return out;
}

std::string hashToken(std::string_view token) { return std::string(TokenHash::of(token).view()); }

}  // namespace vantrelle
