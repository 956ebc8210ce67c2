// The Apple adapter without the network: key checks, the authorization URL, the signed client
// secret, and reading the ID token's claims.
#include "providers/apple.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.hpp"
#include "test_keys.hpp"

namespace vantrelle {
namespace {

using apple_detail::AppleProvider;
using apple_detail::parseIDToken;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

constexpr std::string_view kTeamText = "APPLE_TEAM_ID 与 APPLE_KEY_ID 必须同时提供";
constexpr std::string_view kNotPem = "Apple 私钥不是 PEM 格式";
constexpr std::string_view kParsePrefix = "解析 Apple 私钥失败：";
constexpr std::string_view kNotEc = "Apple 私钥不是 EC 密钥";
constexpr std::string_view kFormat = "id_token 格式不正确";

std::unique_ptr<AppleProvider> makeApple() {
  auto apple = AppleProvider::create("com.example.app", "TEAM123", "KEY123", test::ecPkcs8Pem());
  EXPECT_TRUE(apple.has_value()) << apple.error().message;
  return std::move(*apple);
}

std::vector<std::string> splitDots(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t dot; (dot = text.find('.', start)) != std::string::npos; start = dot + 1) {
    pieces.push_back(text.substr(start, dot - start));
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

std::string decoded(const std::string& piece) {
  auto bytes = base64urlDecode(piece);
  EXPECT_TRUE(bytes.has_value()) << piece;
  return bytes.value_or("");
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// ---- NewApple -----------------------------------------------------------------------------

TEST(NewApple, RefusesBadConfigurationWithItsText) {
  const struct {
    const char* name;
    std::string team, key, pem;
    std::string_view want;
  } cases[] = {
      {"team id empty wins over a bad key file", "", "KEY", "not a key", kTeamText},
      {"key id empty wins over a good key", "TEAM", "", test::ecPkcs8Pem(), kTeamText},
      {"no PEM block", "TEAM", "KEY", "just some text\n", kNotPem},
      {"empty file", "TEAM", "KEY", "", kNotPem},
      {"RSA PKCS#8", "TEAM", "KEY", test::rsaPkcs8Pem(), kNotEc},
      {"Ed25519 PKCS#8", "TEAM", "KEY", test::ed25519Pkcs8Pem(), kNotEc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto apple = NewApple("com.example.app", c.team, c.key, c.pem);
    ASSERT_FALSE(apple.has_value());
    EXPECT_EQ(apple.error().message, c.want);
  }
}

TEST(NewApple, RefusesKeysOutsidePkcs8WithTheParsersText) {
  const struct {
    const char* name;
    std::string pem;
  } cases[] = {
      {"SEC 1 EC block", test::ecSec1Pem()},
      // Only the first block counts, even when a good key follows it.
      {"SEC 1 block before a PKCS#8 block", test::ecSec1Pem() + test::ecPkcs8Pem()},
      {"PEM block of garbage bytes", "-----BEGIN PRIVATE KEY-----\nAAECAwQF\n-----END PRIVATE KEY-----\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto apple = NewApple("com.example.app", "TEAM", "KEY", c.pem);
    ASSERT_FALSE(apple.has_value());
    const std::string& message = apple.error().message;
    ASSERT_TRUE(message.starts_with(kParsePrefix)) << message;
    EXPECT_GT(message.size(), kParsePrefix.size()) << "the parser's text is missing";
  }
}

TEST(NewApple, TakesThePkcs8BlockWhateverTextAndLabelSurroundIt) {
  const std::string relabelled = "Key from the developer account:\n" +
                                 replaceAll(test::ecPkcs8Pem(), "PRIVATE KEY", "APPLE KEY") +
                                 "trailing notes\n";
  auto apple = NewApple("com.example.app", "TEAM", "KEY", relabelled);
  ASSERT_TRUE(apple.has_value()) << apple.error().message;
  EXPECT_EQ((*apple)->Name(), "apple");
}

// ---- AuthURL ------------------------------------------------------------------------------

TEST(AppleAuthURL, AsksForAFormPostWithNameAndEmail) {
  auto apple = AppleProvider::create("com.example.app", "TEAM", "KEY", test::ecPkcs8Pem(),
                                     {.authorize = "https://apple.test/auth/authorize"});
  ASSERT_TRUE(apple.has_value());
  EXPECT_EQ((*apple)->AuthURL("st a/te", "https://sync.example/api/v1/auth/apple/callback"),
            "https://apple.test/auth/authorize?client_id=com.example.app"
            "&redirect_uri=https%3A%2F%2Fsync.example%2Fapi%2Fv1%2Fauth%2Fapple%2Fcallback"
            "&response_mode=form_post&response_type=code&scope=name+email&state=st+a%2Fte");
}

TEST(AppleAuthURL, DefaultsToApplesAuthorizationEndpoint) {
  auto apple = makeApple();
  EXPECT_TRUE(apple->AuthURL("s", "r").starts_with("https://appleid.apple.com/auth/authorize?"));
}

// ---- clientSecret -------------------------------------------------------------------------

TEST(AppleClientSecret, IsACompactES256TokenForOneHour) {
  auto apple = makeApple();
  // A fraction of a second is dropped, not rounded.
  const auto now = system_clock::time_point(seconds(1700000000) + milliseconds(999));
  auto secret = apple->clientSecret(now);
  ASSERT_TRUE(secret.has_value()) << secret.error().message;

  const auto pieces = splitDots(*secret);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(decoded(pieces[0]), R"({"alg":"ES256","kid":"KEY123"})");
  EXPECT_EQ(decoded(pieces[1]),
            R"({"aud":"https://appleid.apple.com","exp":1700003600,"iat":1700000000,)"
            R"("iss":"TEAM123","sub":"com.example.app"})");
  const std::string signature = decoded(pieces[2]);
  EXPECT_EQ(signature.size(), 64u);
  EXPECT_TRUE(test::verifyES256(test::ecPublicPem(), pieces[0] + "." + pieces[1], signature));

  // Each secret is signed afresh with new randomness.
  auto again = apple->clientSecret(now);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*again, *secret);
  EXPECT_TRUE(test::verifyJwtES256(test::ecPublicPem(), *again));
}

TEST(AppleClientSecret, PadsShortRAndSToThirtyTwoBytes) {
  auto apple = makeApple();
  const auto now = system_clock::time_point(seconds(1700000000));
  // About one signature in 128 has r or s below 2^248; 2000 tries miss it with odds near e^-15.
  std::string found;
  for (int i = 0; i < 2000 && found.empty(); ++i) {
    auto secret = apple->clientSecret(now);
    ASSERT_TRUE(secret.has_value());
    const std::string signature = decoded(splitDots(*secret)[2]);
    ASSERT_EQ(signature.size(), 64u);
    if (signature[0] == '\0' || signature[32] == '\0') found = *secret;
  }
  ASSERT_FALSE(found.empty()) << "no signature with a leading zero byte in 2000 tries";
  EXPECT_TRUE(test::verifyJwtES256(test::ecPublicPem(), found));
}

TEST(AppleClientSecret, OneKeySignsFromManyThreads) {
  auto apple = makeApple();
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  std::vector<std::vector<std::string>> secrets(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto secret = apple->clientSecret(system_clock::now());
          secrets[t].push_back(secret ? *secret : "failed: " + secret.error().message);
        }
      });
    }
  }
  for (const auto& list : secrets) {
    ASSERT_EQ(list.size(), static_cast<std::size_t>(kEach));
    for (const auto& secret : list) {
      EXPECT_TRUE(test::verifyJwtES256(test::ecPublicPem(), secret)) << secret;
    }
  }
}

// ---- parseIDToken -------------------------------------------------------------------------

std::string tokenWithPayload(std::string_view payload) {
  return base64url(R"({"alg":"RS256","kid":"apple"})") + "." + std::string(payload) + ".c2ln";
}

TEST(AppleParseIDToken, NeedsExactlyThreePieces) {
  const std::string payload = base64url(R"({"sub":"1"})");
  for (const std::string& token : {std::string(""), "a." + payload, "a." + payload + ".b.c",
                                   "a." + payload + ".b.", "." + payload}) {
    SCOPED_TRACE(token);
    auto claims = parseIDToken(token);
    ASSERT_FALSE(claims.has_value());
    EXPECT_EQ(claims.error().message, kFormat);
  }
  // Empty pieces count as pieces: neither header nor signature is looked at.
  auto claims = parseIDToken("." + payload + ".");
  ASSERT_TRUE(claims.has_value()) << claims.error().message;
  EXPECT_EQ(claims->Subject, "1");
}

TEST(AppleParseIDToken, PayloadMustBeUnpaddedBase64url) {
  const std::string padded = base64url(R"({"sub":"1"})") + "=";  // 15 characters + "="
  const std::string standardAlphabet = "eyJzdWIiOiIxIn0+";
  for (const std::string& payload : {padded, standardAlphabet}) {
    SCOPED_TRACE(payload);
    auto claims = parseIDToken(tokenWithPayload(payload));
    ASSERT_FALSE(claims.has_value());
    EXPECT_EQ(claims.error().message, base64urlDecode(payload).error().message);
  }
}

TEST(AppleParseIDToken, ReadsTheClaims) {
  auto claims = parseIDToken(tokenWithPayload(base64url(
      R"({"iss":"https://appleid.apple.com","aud":"com.example.app","exp":1700000000,)"
      R"("iat":1699990000,"sub":"001234.abcd","email":"a@privaterelay.appleid.com",)"
      R"("email_verified":"true","is_private_email":true})")));
  ASSERT_TRUE(claims.has_value()) << claims.error().message;
  EXPECT_EQ(claims->Issuer, "https://appleid.apple.com");
  EXPECT_EQ(claims->Audience, "com.example.app");
  EXPECT_EQ(claims->Expires, 1700000000);
  EXPECT_EQ(claims->Subject, "001234.abcd");
  EXPECT_EQ(claims->Email, "a@privaterelay.appleid.com");
  EXPECT_EQ(claims->EmailVerifiedRaw, R"("true")");
  EXPECT_TRUE(claims->emailVerified());
}

TEST(AppleParseIDToken, ANumberOfAnySizeIsOnlyItsOwnClaimsConcern) {
  auto claims = parseIDToken(tokenWithPayload(base64url(
      R"({"sub":"001234.abcd","auth_time":1e2147483648,"nonce_supported":-1E-2147483649})")));
  ASSERT_TRUE(claims.has_value()) << claims.error().message;
  EXPECT_EQ(claims->Subject, "001234.abcd");
  auto expiry = parseIDToken(tokenWithPayload(base64url(R"({"exp":1e2147483648})")));
  ASSERT_FALSE(expiry.has_value());
  EXPECT_EQ(expiry.error().message, R"(json: cannot decode number 1e2147483648 into int64 member "exp")");
}

TEST(AppleParseIDToken, RefusesClaimsOfTheWrongShape) {
  for (const char* payload : {R"({"aud":["com.example.app"]})", R"({"exp":"1700000000"})",
                              R"({"sub":1})", "[1]", "not json", ""}) {
    SCOPED_TRACE(payload);
    auto claims = parseIDToken(tokenWithPayload(base64url(payload)));
    ASSERT_FALSE(claims.has_value());
    EXPECT_NE(claims.error().message, kFormat);
  }
}

TEST(AppleIDTokenClaims, EmailVerifiedOnlyForTrueAndQuotedTrue) {
  const struct {
    std::string raw;
    bool want;
  } cases[] = {
      {"true", true},     {R"("true")", true},    {R"(""true"")", true}, {"false", false},
      {R"("false")", false}, {R"("TRUE")", false}, {"1", false},        {"null", false},
      {"", false},        {R"("")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    apple_detail::IDTokenClaims claims;
    claims.EmailVerifiedRaw = c.raw;
    EXPECT_EQ(claims.emailVerified(), c.want);
  }
}

}  // namespace
}  // namespace vantrelle
