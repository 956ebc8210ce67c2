// Private-key files for the Apple adapter's tests, made with OpenSSL when a test first asks
// for them (nothing secret lives in the repository), and an ES256 check against the public key.
//
// What there is:
//   ecPkcs8Pem()      a P-256 key as a PKCS#8 "-----BEGIN PRIVATE KEY-----" block: the form of
//                     key file Apple hands out, accepted by NewApple.
//   ecSec1Pem()       the same P-256 key as a SEC 1 "-----BEGIN EC PRIVATE KEY-----" block:
//                     refused by NewApple ("解析 Apple 私钥失败：" + the parser's text).
//   ecPublicPem()     the public half of that P-256 key, "-----BEGIN PUBLIC KEY-----"
//                     (SubjectPublicKeyInfo), for checking client secrets signed with it.
//   rsaPkcs8Pem()     a 2048-bit RSA key as a PKCS#8 "PRIVATE KEY" block: refused by NewApple
//                     ("Apple 私钥不是 EC 密钥").
//   ed25519Pkcs8Pem() an Ed25519 key as a PKCS#8 "PRIVATE KEY" block: refused the same way.
// Each is generated once per test process, then the same text is returned on every call, so
// a secret signed with ecPkcs8Pem() always checks against ecPublicPem(). Safe from any thread.
//
// TempKeyFile writes such a text to a fresh file under the system's temporary directory (for
// APPLE_PRIVATE_KEY_FILE in process-level tests) and removes the file when it goes away.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vantrelle::test {

[[nodiscard]] const std::string& ecPkcs8Pem();
[[nodiscard]] const std::string& ecSec1Pem();
[[nodiscard]] const std::string& ecPublicPem();
[[nodiscard]] const std::string& rsaPkcs8Pem();
[[nodiscard]] const std::string& ed25519Pkcs8Pem();

// True when `signature` is a JWS ES256 signature (r and s, 32 big-endian bytes each) of
// `signingInput` ("header.claims") by the key whose public half is `publicPem`. Any other
// length of signature is false.
[[nodiscard]] bool verifyES256(std::string_view publicPem, std::string_view signingInput,
                               std::string_view signature);

// True when `compactJwt` ("header.claims.signature", base64url without padding) carries a
// valid ES256 signature by the key whose public half is `publicPem`.
[[nodiscard]] bool verifyJwtES256(std::string_view publicPem, std::string_view compactJwt);

class TempKeyFile {
 public:
  explicit TempKeyFile(std::string_view contents);
  ~TempKeyFile();
  TempKeyFile(const TempKeyFile&) = delete;
  TempKeyFile& operator=(const TempKeyFile&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vantrelle::test
