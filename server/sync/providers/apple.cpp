/*
 * Signs a user in with Apple through the OAuth authorization code flow. NewApple turns a PEM
 * private key into a provider; AuthURL then gives the address the browser is sent to, and Exchange
 * takes the code that comes back. Exchange signs a fresh ES256 client secret, posts it with the
 * code to the token endpoint, and checks the issuer, audience and expiry of the returned id_token
 * before it fills an Identity. The parsed key and the settings are fixed at construction, and the
 * methods that use them are const. OpenSSL's error queue belongs to the thread, so the helpers
 * empty it when they fail.
 */
#include "providers/apple.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <optional>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace vantrelle {
namespace apple_detail {
namespace {

using std::chrono::floor;
using std::chrono::seconds;
using std::chrono::system_clock;

// The first error OpenSSL queued on this thread (the root cause), and an empty queue after.
std::string takeOpensslError(std::string_view otherwise) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(otherwise);
  char text[256] = "";
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Deleters that let unique_ptr own OpenSSL's C objects, so each early return below frees what was
// made so far. unique_ptr doesn't call its deleter on null.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* info) const { PKCS8_PRIV_KEY_INFO_free(info); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct SigFree {
  void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// One PEM block's decoded bytes, whatever its label; nothing when the text holds no block.
std::optional<std::string> firstPemBlock(std::string_view pemBytes) {
  // BIO_new_mem_buf takes an int length and reads a negative one as "use strlen", so a size that
  // doesn't fit must be turned away before the cast.
  if (pemBytes.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  std::unique_ptr<BIO, BioFree> bio(
      BIO_new_mem_buf(pemBytes.data(), static_cast<int>(pemBytes.size())));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  const int ok = PEM_read_bio(bio.get(), &name, &header, &data, &length);
  std::optional<std::string> block;
  // The bytes are copied out because OpenSSL allocated the buffer, which is released a few lines
  // down. The three frees also run after a failed read, when the pointers may still be null;
  // OPENSSL_free accepts that.
  if (ok == 1) block.emplace(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  // A text with no PEM block leaves an error in the queue. Left there, it would be the oldest
  // entry, and takeOpensslError would report it for some later, unrelated failure.
  ERR_clear_error();
  return block;
}

// Works in two steps: the DER is parsed into the PKCS#8 container, then the container is converted
// to a key. The key doesn't depend on the container, which is freed on return.
Result<Pkey> parsePkcs8(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info) return fail(ErrorKind::invalid, takeOpensslError("not a PKCS#8 private key"));
  Pkey key(EVP_PKCS82PKEY(info.get()));
  if (!key) return fail(ErrorKind::invalid, takeOpensslError("unusable PKCS#8 private key"));
  return key;
}

// Views the vector's own memory, so the result is valid only while the vector lives and isn't
// resized.
std::string_view bytesOf(const std::vector<unsigned char>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// ES256 in JWS form: the DER ECDSA-Sig-Value that OpenSSL gives, turned into r||s, each a
// big-endian number of exactly the curve's width.
Result<std::string> signES256(EVP_PKEY* key, std::string_view input) {
  // The argument names the failing call and shows up only when OpenSSL queued no error of its own.
  const auto signingFailed = [](std::string_view what) {
    return fail(ErrorKind::internal, "ES256 签名失败：" + takeOpensslError(what));
  };
  // A context per signature: the key itself is only read, so threads may share it.
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
    return signingFailed("EVP_DigestSignInit");
  }
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  std::size_t length = 0;
  // With a null buffer this signs nothing and only reports the largest size a signature can take.
  // The second call sets length to the real size, which may be smaller because DER integers vary
  // in length; that is why the parse below uses length and not der.size().
  if (EVP_DigestSign(ctx.get(), nullptr, &length, data, input.size()) != 1) {
    return signingFailed("EVP_DigestSign");
  }
  std::vector<unsigned char> der(length);
  if (EVP_DigestSign(ctx.get(), der.data(), &length, data, input.size()) != 1) {
    return signingFailed("EVP_DigestSign");
  }
  const unsigned char* p = der.data();
  std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length)));
  if (!sig) return signingFailed("d2i_ECDSA_SIG");
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s are borrowed from sig and must not be freed or used after it.
  ECDSA_SIG_get0(sig.get(), &r, &s);

  // Bits rounded up to whole bytes: a 256-bit curve gives (256 + 7) / 8 = 32, so raw holds 64
  // bytes. BN_bn2binpad fills a shorter number with leading zeros, so a 31-byte r still takes 32
  // bytes and s starts at offset 32.
  const int width = (EVP_PKEY_get_bits(key) + 7) / 8;
  if (width <= 0) return signingFailed("EVP_PKEY_get_bits");
  std::vector<unsigned char> raw(2 * static_cast<std::size_t>(width));
  if (BN_bn2binpad(r, raw.data(), width) != width ||
      BN_bn2binpad(s, raw.data() + width, width) != width) {
    return signingFailed("BN_bn2binpad");
  }
  return base64url(bytesOf(raw));
}

// The user's name from the callback's "user" field, which Apple sends only on the first
// sign-in; anything that is not the expected JSON gives no name.
std::string nameFromUserField(std::string_view user) {
  if (user.empty()) return {};
  std::string first;
  std::string last;
  // A refusal in the nested decode also fails the outer one, so a wrongly typed firstName drops
  // the whole name.
  const Status decoded = json::decodeObject(
      user, {{"name", json::Nested([&](std::string_view name) {
                return json::decodeObject(name, {{"firstName", &first}, {"lastName", &last}});
              })}});
  if (!decoded) return {};
  // Trimming removes the joining space when one part is missing: an empty first and "Li" give "
  // Li", then "Li".
  return std::string(text::trimSpace(first + " " + last));
}

// floor rounds down before the epoch too: half a second before it gives -1, where a plain cast
// would give 0.
std::int64_t unixSeconds(system_clock::time_point t) {
  return floor<seconds>(t.time_since_epoch()).count();
}

}  // namespace

// Defined here so that the OpenSSL key type stays out of the class's declaration.
struct AppleProvider::Key {
  Pkey pkey;
};

// Works on the claim's raw JSON text, so the boolean true and the string "true" both count. A
// missing claim leaves the text empty and gives false, as does any other spelling.
bool IDTokenClaims::emailVerified() const {
  std::string_view rest = EmailVerifiedRaw;
  while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
  return rest == "true";
}

Result<IDTokenClaims> parseIDToken(std::string_view token) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = token.find('.', start);
    // "a.b.c" gives three pieces, and an empty token gives one empty piece. Empty pieces are kept,
    // so "a..c" passes the count with an empty payload, which then fails as JSON.
    pieces.push_back(token.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (pieces.size() != 3) return fail(ErrorKind::invalid, "id_token 格式不正确");

  const Result<std::string> payload = base64urlDecode(pieces[1]);
  if (!payload) return std::unexpected(payload.error());

  IDTokenClaims claims;
  // Kept as raw text because a bool or string target would refuse the other form of the claim.
  json::RawJson emailVerified;
  const Status decoded = json::decodeObject(*payload, {{"iss", &claims.Issuer},
                                                       {"aud", &claims.Audience},
                                                       {"exp", &claims.Expires},
                                                       {"sub", &claims.Subject},
                                                       {"email", &claims.Email},
                                                       {"email_verified", &emailVerified}});
  if (!decoded) return std::unexpected(decoded.error());
  claims.EmailVerifiedRaw = std::move(emailVerified.text);
  return claims;
}

// Checks run from cheap to costly, and nothing is built until all pass. The client pointer is
// stored without ownership: it may be null, otherwise it must outlive the provider.
Result<std::unique_ptr<AppleProvider>> AppleProvider::create(
    std::string clientID, std::string teamID, std::string keyID, std::string_view pemBytes,
    AppleEndpoints endpoints, const Outbound* client, Clock clock) {
  if (teamID.empty() || keyID.empty()) {
    return fail(ErrorKind::invalid, "APPLE_TEAM_ID 与 APPLE_KEY_ID 必须同时提供");
  }
  const std::optional<std::string> der = firstPemBlock(pemBytes);
  if (!der) return fail(ErrorKind::invalid, "Apple 私钥不是 PEM 格式");
  Result<Pkey> pkey = parsePkcs8(*der);
  if (!pkey) return std::unexpected(pkey.error().wrap("解析 Apple 私钥失败："));
  // Other key types, such as RSA, also parse as PKCS#8, but their signatures have no r and s for
  // signES256 to split.
  if (EVP_PKEY_is_a(pkey->get(), "EC") != 1) {
    return fail(ErrorKind::invalid, "Apple 私钥不是 EC 密钥");
  }
  if (!clock) clock = [] { return system_clock::now(); };
  auto key = std::make_unique<Key>(Key{std::move(*pkey)});
  return std::unique_ptr<AppleProvider>(
      new AppleProvider(std::move(clientID), std::move(teamID), std::move(keyID), std::move(key),
                        std::move(endpoints), client, std::move(clock)));
}

AppleProvider::AppleProvider(std::string clientID, std::string teamID, std::string keyID,
                             std::unique_ptr<Key> key, AppleEndpoints endpoints,
                             const Outbound* client, Clock clock)
    : clientID_(std::move(clientID)),
      teamID_(std::move(teamID)),
      keyID_(std::move(keyID)),
      key_(std::move(key)),
      endpoints_(std::move(endpoints)),
      client_(client),
      clock_(std::move(clock)) {}

// Defaulted here, where Key is complete, because destroying key_ needs the full type.
AppleProvider::~AppleProvider() = default;

const Outbound& AppleProvider::client() const {
  return client_ != nullptr ? *client_ : httpClient();
}

// Apple requires form_post when name or email is requested, so the callback arrives as a posted
// form; Exchange receives it as its form argument.
std::string AppleProvider::AuthURL(std::string_view state, std::string_view redirectURI) const {
  const Form form{{"client_id", {clientID_}},
                  {"redirect_uri", {std::string(redirectURI)}},
                  {"response_mode", {"form_post"}},
                  {"response_type", {"code"}},
                  {"scope", {"name email"}},
                  {"state", {std::string(state)}}};
  return endpoints_.authorize + "?" + encodeForm(form);
}

// Builds a JWT whose issuer is the team and whose subject is the client ID, valid for one hour:
// iat 1000 gives exp 4600. The signature covers the exact encoded text, so that same string is
// reused in the result.
Result<std::string> AppleProvider::clientSecret(system_clock::time_point now) const {
  const std::int64_t iat = unixSeconds(now);
  json::Writer header;
  header.beginObject().key("alg").string("ES256").key("kid").string(keyID_).endObject();
  json::Writer claims;
  claims.beginObject()
      .key("aud").string(kAppleIssuer)
      .key("exp").integer(iat + 3600)
      .key("iat").integer(iat)
      .key("iss").string(teamID_)
      .key("sub").string(clientID_)
      .endObject();
  std::string signingInput = base64url(header.text()) + "." + base64url(claims.text());
  Result<std::string> signature = signES256(key_->pkey.get(), signingInput);
  if (!signature) return std::unexpected(signature.error());
  return signingInput + "." + *signature;
}

// Strings and form are taken by value so that they live in the coroutine's frame across the wait.
// The provider itself must outlive the awaitable.
boost::asio::awaitable<Result<Identity>> AppleProvider::Exchange(std::stop_token ctx,
                                                                      std::string code,
                                                                      std::string redirectURI,
                                                                      Form form) const {
  Result<std::string> secret = clientSecret(clock_());
  if (!secret) co_return std::unexpected(secret.error());

  // OAuth requires redirect_uri to equal the one passed to AuthURL.
  Form tokenRequest{{"client_id", {clientID_}},
                    {"client_secret", {std::move(*secret)}},
                    {"code", {std::move(code)}},
                    {"grant_type", {"authorization_code"}},
                    {"redirect_uri", {std::move(redirectURI)}}};
  std::string idToken;
  std::string answerError;
  const Status posted = co_await client().postForm(
      std::move(ctx), endpoints_.token, std::move(tokenRequest), [&](std::string_view body) {
        return json::decodeObject(body, {{"id_token", &idToken}, {"error", &answerError}});
      });
  if (!posted) co_return std::unexpected(posted.error());
  // From here on the token endpoint has answered 2xx: whatever is refused is its answer.
  if (idToken.empty()) {
    co_return badAnswer(Error{ErrorKind::invalid, "Apple 未返回 id_token：" + answerError});
  }

  Result<IDTokenClaims> claims = parseIDToken(idToken);
  if (!claims) co_return badAnswer(claims.error());
  if (claims->Issuer != kAppleIssuer || claims->Audience != clientID_) {
    co_return badAnswer(Error{ErrorKind::invalid, "Apple id_token 的签发者或受众不符"});
  }
  // The clock is read again because the request took time. A token whose exp equals the current
  // second still passes.
  if (claims->Expires < unixSeconds(clock_())) {
    co_return badAnswer(Error{ErrorKind::invalid, "Apple id_token 已过期"});
  }

  Identity identity;
  identity.Provider = "apple";
  identity.Subject = std::move(claims->Subject);
  identity.Email = std::move(claims->Email);
  // Reads only EmailVerifiedRaw, so the moves above don't affect it.
  identity.EmailVerified = claims->emailVerified();
  // Only the first "user" value counts, and an unreadable one leaves the name empty without
  // failing the sign-in.
  if (const auto user = form.find("user"); user != form.end() && !user->second.empty()) {
    identity.Name = nameFromUserField(user->second.front());
  }
  co_return identity;
}

}  // namespace apple_detail

Result<std::unique_ptr<Provider>> NewApple(std::string clientID, std::string teamID,
                                           std::string keyID, std::string_view pemBytes,
                                           AppleEndpoints endpoints, const Outbound* client) {
  auto apple = apple_detail::AppleProvider::create(std::move(clientID), std::move(teamID),
                                                   std::move(keyID), pemBytes,
                                                   std::move(endpoints), client);
  if (!apple) return std::unexpected(apple.error());
  return std::unique_ptr<Provider>(std::move(*apple));
}

}  // namespace vantrelle
