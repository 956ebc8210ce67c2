// The Apple code exchange against a scripted token endpoint on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "providers/apple.hpp"
#include "core/crypto.hpp"
#include "fake_server.hpp"
#include "run_awaitable.hpp"
#include "core/json.hpp"
#include "test_keys.hpp"

namespace vantrelle {
namespace {

using apple_detail::AppleProvider;
using test::runAwaitable;
using std::chrono::seconds;
using std::chrono::system_clock;

constexpr std::string_view kClientID = "com.example.app";
constexpr std::string_view kRedirect = "https://sync.example/api/v1/auth/apple/callback";
constexpr std::string_view kMismatch = "Apple id_token 的签发者或受众不符";
constexpr std::string_view kExpired = "Apple id_token 已过期";
constexpr std::int64_t kNow = 1700000000;

std::string idToken(std::string_view claims) {
  return base64url(R"({"alg":"RS256","kid":"apple"})") + "." + base64url(claims) + ".c2ln";
}

// Claims that pass every check at kNow, with `extra` members appended.
std::string goodClaims(std::string_view extra = "", std::int64_t exp = kNow + 600) {
  return R"({"iss":"https://appleid.apple.com","aud":"com.example.app","exp":)" +
         std::to_string(exp) + R"(,"sub":"001234.abcd","email":"a@example.com")" +
         std::string(extra) + "}";
}

std::string tokenAnswer(std::string_view token) {
  return json::Writer()
      .beginObject()
      .key("access_token").string("at")
      .key("expires_in").integer(3600)
      .key("id_token").string(token)
      .key("token_type").string("Bearer")
      .endObject()
      .take();
}

class AppleExchange : public ::testing::Test {
 protected:
  AppleExchange() {
    auto made = AppleProvider::create(std::string(kClientID), "TEAM123", "KEY123",
                                      test::ecPkcs8Pem(), endpoints(), &client_,
                                      [this] { return system_clock::time_point(seconds(now_.load())); });
    EXPECT_TRUE(made.has_value()) << made.error().message;
    apple_ = std::move(*made);
  }

  AppleEndpoints endpoints() const {
    return {.authorize = fake_.url("/auth/authorize"), .token = fake_.url("/auth/token")};
  }

  void answerWithToken(std::string_view claims) {
    fake_.on("POST /auth/token", test::Answer{.body = tokenAnswer(idToken(claims))});
  }

  Result<Identity> exchange(const Form& form = {}) const {
    return runAwaitable(apple_->Exchange({}, "c0de", std::string(kRedirect), form));
  }

  test::FakeServer fake_;
  Outbound client_;
  std::atomic<std::int64_t> now_{kNow};
  std::unique_ptr<AppleProvider> apple_;
};

TEST_F(AppleExchange, PostsTheFiveParametersWithAFreshSecretEachTime) {
  // Built through NewApple, so the clock is the system's.
  auto made = NewApple(std::string(kClientID), "TEAM123", "KEY123", test::ecPkcs8Pem(),
                       endpoints(), &client_);
  ASSERT_TRUE(made.has_value()) << made.error().message;
  const auto realNow = std::chrono::floor<seconds>(system_clock::now().time_since_epoch()).count();
  answerWithToken(goodClaims(R"(,"email_verified":true)", realNow + 600));

  auto identity = runAwaitable((*made)->Exchange({}, "c0de/1", std::string(kRedirect), {}));
  ASSERT_TRUE(identity.has_value()) << identity.error().message;
  EXPECT_EQ(identity->Provider, "apple");
  EXPECT_EQ(identity->Subject, "001234.abcd");
  EXPECT_EQ(identity->Email, "a@example.com");
  EXPECT_TRUE(identity->EmailVerified);
  EXPECT_EQ(identity->Name, "");
  EXPECT_EQ(identity->Avatar, "");
  ASSERT_TRUE(
      runAwaitable((*made)->Exchange({}, "c0de/1", std::string(kRedirect), {})).has_value());

  const auto seen = fake_.requests();
  ASSERT_EQ(seen.size(), 2u);
  std::vector<std::string> secrets;
  for (const auto& request : seen) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/auth/token");
    EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(request.header("User-Agent"), "vantrelle-sync");

    // A client secret is base64url and dots only, so it travels unescaped.
    const std::string_view prefix = "client_id=com.example.app&client_secret=";
    const std::string_view suffix =
        "&code=c0de%2F1&grant_type=authorization_code"
        "&redirect_uri=https%3A%2F%2Fsync.example%2Fapi%2Fv1%2Fauth%2Fapple%2Fcallback";
    const std::string& body = request.body;
    ASSERT_TRUE(body.starts_with(prefix) && body.ends_with(suffix)) << body;
    const std::string secret =
        body.substr(prefix.size(), body.size() - prefix.size() - suffix.size());
    EXPECT_TRUE(test::verifyJwtES256(test::ecPublicPem(), secret)) << secret;
    // The secret is dated by the same clock that checks the token.
    const auto claims = base64urlDecode(secret.substr(secret.find('.') + 1,
                                                      secret.rfind('.') - secret.find('.') - 1));
    ASSERT_TRUE(claims.has_value());
    std::int64_t iat = 0;
    ASSERT_TRUE(json::decodeObject(*claims, {{"iat", &iat}}).has_value());
    EXPECT_LE(std::abs(iat - realNow), 5);
    secrets.push_back(secret);
  }
  EXPECT_NE(secrets[0], secrets[1]);
}

TEST_F(AppleExchange, ChecksIssuerAudienceAndExpiry) {
  const struct {
    const char* name;
    std::string token;
    std::string_view want;  // empty: the exchange succeeds
  } cases[] = {
      {"expires this second", idToken(goodClaims("", kNow)), ""},
      {"expired a second ago", idToken(goodClaims("", kNow - 1)), kExpired},
      {"no exp", idToken(R"({"iss":"https://appleid.apple.com","aud":"com.example.app","sub":"1"})"),
       kExpired},
      {"issuer with a trailing slash",
       idToken(R"({"iss":"https://appleid.apple.com/","aud":"com.example.app","exp":1800000000})"),
       kMismatch},
      {"audience in other letter case",
       idToken(R"({"iss":"https://appleid.apple.com","aud":"com.Example.app","exp":1800000000})"),
       kMismatch},
      {"no issuer", idToken(R"({"aud":"com.example.app","exp":1800000000})"), kMismatch},
      {"two pieces", "aGVhZA.e30", "id_token 格式不正确"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.on("POST /auth/token", test::Answer{.body = tokenAnswer(c.token)});
    auto identity = exchange();
    if (c.want.empty()) {
      ASSERT_TRUE(identity.has_value()) << identity.error().message;
      EXPECT_EQ(identity->Subject, "001234.abcd");
    } else {
      ASSERT_FALSE(identity.has_value());
      EXPECT_EQ(identity.error().message, c.want);
    }
  }
}

TEST_F(AppleExchange, AudienceAsAnArrayIsADecodingError) {
  answerWithToken(
      R"({"iss":"https://appleid.apple.com","aud":["com.example.app"],"exp":1800000000})");
  auto identity = exchange();
  ASSERT_FALSE(identity.has_value());
  EXPECT_NE(identity.error().message, kMismatch);
  EXPECT_EQ(identity.error().kind, ErrorKind::invalid);
}

TEST_F(AppleExchange, ReadsTheClockAgainForExpiry) {
  // The secret is signed at kNow; by the time the answer is checked a second has passed.
  auto made = AppleProvider::create(std::string(kClientID), "TEAM123", "KEY123",
                                    test::ecPkcs8Pem(), endpoints(), &client_,
                                    [calls = std::make_shared<std::atomic<int>>(0)] {
                                      return system_clock::time_point(seconds(kNow + (*calls)++));
                                    });
  ASSERT_TRUE(made.has_value());
  answerWithToken(goodClaims("", kNow));
  auto identity = runAwaitable((*made)->Exchange({}, "c0de", std::string(kRedirect), {}));
  ASSERT_FALSE(identity.has_value());
  EXPECT_EQ(identity.error().message, kExpired);
}

TEST_F(AppleExchange, EmailVerifiedOnlyForTrueAndQuotedTrue) {
  const struct {
    const char* member;
    bool want;
  } cases[] = {
      {R"(,"email_verified":true)", true},     {R"(,"email_verified":"true")", true},
      {R"(,"email_verified":"TRUE")", false},  {R"(,"email_verified":1)", false},
      {R"(,"email_verified":false)", false},   {R"(,"email_verified":"false")", false},
      {R"(,"email_verified":null)", false},    {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    answerWithToken(goodClaims(c.member));
    auto identity = exchange();
    ASSERT_TRUE(identity.has_value()) << identity.error().message;
    EXPECT_EQ(identity->EmailVerified, c.want);
    EXPECT_EQ(identity->Avatar, "");
  }
}

TEST_F(AppleExchange, NameComesFromTheFirstUserField) {
  const struct {
    const char* name;
    Form form;
    std::string want;
  } cases[] = {
      {"both names", {{"user", {R"({"name":{"firstName":"Ada","lastName":"Lovelace"}})"}}},
       "Ada Lovelace"},
      {"first name only", {{"user", {R"({"name":{"firstName":"Ada"}})"}}}, "Ada"},
      {"last name only", {{"user", {R"({"name":{"firstName":"","lastName":"Lovelace"}})"}}},
       "Lovelace"},
      {"neither", {{"user", {R"({"name":{},"email":"a@example.com"})"}}}, ""},
      {"unicode white space around",
       {{"user", {"{\"name\":{\"firstName\":\"\\u3000Ada\",\"lastName\":\"Lovelace\\u00a0\"}}"}}},
       "Ada Lovelace"},
      {"member names in other case", {{"user", {R"({"Name":{"FIRSTNAME":"Ada"}})"}}}, "Ada"},
      {"only the first value counts",
       {{"user", {R"({"name":{"firstName":"Ada"}})", R"({"name":{"firstName":"Bob"}})"}}}, "Ada"},
      {"not JSON", {{"user", {"Ada Lovelace"}}}, ""},
      {"name of the wrong type", {{"user", {R"({"name":"Ada Lovelace"})"}}}, ""},
      {"a name part of the wrong type", {{"user", {R"({"name":{"firstName":"Ada","lastName":7}})"}}},
       ""},
      {"empty user", {{"user", {""}}}, ""},
      {"no user field", {{"state", {"s"}}}, ""},
  };
  answerWithToken(goodClaims());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto identity = exchange(c.form);
    ASSERT_TRUE(identity.has_value()) << identity.error().message;
    EXPECT_EQ(identity->Name, c.want);
    EXPECT_EQ(identity->Avatar, "");
  }
}

TEST_F(AppleExchange, AnswerWithoutIDTokenCarriesItsError) {
  const struct {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"error":"invalid_grant"})", "Apple 未返回 id_token：invalid_grant"},
      {R"({"id_token":"","error":"invalid_client"})", "Apple 未返回 id_token：invalid_client"},
      {R"({"access_token":"at"})", "Apple 未返回 id_token："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake_.on("POST /auth/token", test::Answer{.body = c.body});
    auto identity = exchange();
    ASSERT_FALSE(identity.has_value());
    EXPECT_EQ(identity.error().outbound, OutboundFailure::badAnswer);
    EXPECT_EQ(identity.error().message, c.want);
  }
}

TEST_F(AppleExchange, RefusedTokenRequestKeepsTheClientsError) {
  fake_.on("POST /auth/token", test::Answer{.status = 400, .body = R"({"error":"invalid_client"})"});
  auto identity = exchange();
  ASSERT_FALSE(identity.has_value());
  EXPECT_EQ(identity.error().outbound, OutboundFailure::httpError);
  EXPECT_EQ(identity.error().httpStatus, 400);
  EXPECT_EQ(identity.error().message,
            fake_.url("/auth/token") + R"( 返回 400：{"error":"invalid_client"})");
}

TEST_F(AppleExchange, CancelledCallbackMakesNoRequest) {
  answerWithToken(goodClaims());
  std::stop_source gone;
  gone.request_stop();
  auto identity =
      runAwaitable(apple_->Exchange(gone.get_token(), "c0de", std::string(kRedirect), {}));
  ASSERT_FALSE(identity.has_value());
  EXPECT_EQ(identity.error().kind, ErrorKind::cancelled);
  EXPECT_TRUE(fake_.requests().empty());
}

}  // namespace
}  // namespace vantrelle
