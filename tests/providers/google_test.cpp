// The Google adapter against a fake Google: the authorization URL, the two requests of an
// exchange, the user-info claims as an Identity, and every way an exchange fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_server.hpp"
#include "run_awaitable.hpp"
#include "providers/providers.hpp"

namespace vantrelle {
namespace {

using test::Answer;
using test::FakeServer;
using test::runAwaitable;
using ::testing::StartsWith;

// Runs the adapter built by NewGoogle against a local fake server and checks both the requests it
// sends and the Identity or error it returns. The fixture installs passing answers for the token
// and user-info routes; a test replaces an answer with fake.on() and then calls exchange(), which
// runs one whole exchange. The token answer feeds the second request, so a failure at the token
// step leaves one request recorded and a later one leaves two. The fake keeps every request of a
// test, so a test with several exchanges compares against a count taken before each.
const std::string kCallback = "https://sync.example/api/v1/auth/google/callback";
// The same URL as kCallback with ':' as %3A and '/' as %2F. It is a literal, so the expected text
// does not come from the encoder under test; change both constants together.
const std::string kCallbackEscaped = "https%3A%2F%2Fsync.example%2Fapi%2Fv1%2Fauth%2Fgoogle%2Fcallback";

// The body is not checked to be JSON, which lets the failure table pass "access_token=x" through
// it.
Answer json(std::string body, int status = 200) {
  Answer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

TEST(Google, AuthURLCarriesItsSixParametersInOrder) {
  auto google = NewGoogle("123.apps.googleusercontent.com", "secret");
  EXPECT_EQ(google->Name(), "google");
  // Comparing the whole string pins the order of the parameters. It also pins the escaping: the
  // spaces in scope become '+', and '~' in state stays as it is.
  EXPECT_EQ(google->AuthURL("s~t", kCallback),
            "https://accounts.google.com/o/oauth2/v2/auth?client_id=123.apps.googleusercontent.com"
            "&prompt=select_account&redirect_uri=" +
                kCallbackEscaped + "&response_type=code&scope=openid+email+profile&state=s~t");
}

// Runs over TLS with the test CA trusted, as the real endpoints are HTTPS.
class GoogleExchange : public ::testing::Test {
 protected:
  GoogleExchange() {
    fake.on("POST /token", json(R"({"access_token":"ya29.tok","id_token":"eyJ.x.y","expires_in":3599})"));
    fake.on("GET /v1/userinfo", json(R"({"sub":"1098","email":"g@example.com","email_verified":true,"name":"G User","picture":"https://p.example/g"})"));
  }

  // Static because the initializer of client calls it while the fixture is still being built.
  static OutboundOptions trustingTestCA() {
    OutboundOptions options;
    options.caFile = test::testCAFile();
    return options;
  }

  Result<Identity> exchange() {
    // The code contains a slash so that its escaping shows in the request body, as 4%2F0Ab.
    return runAwaitable(google->Exchange({}, "4/0Ab", kCallback, {}));
  }

  // The order of these three members matters: google takes its URLs from fake and a raw pointer to
  // client, so both must exist before it and be destroyed after it.
  FakeServer fake{test::Tls::trusted};
  Outbound client{trustingTestCA()};
  std::unique_ptr<Provider> google =
      NewGoogle("cid", "csecret",
                GoogleEndpoints{fake.url("/o/oauth2/v2/auth"), fake.url("/token"),
                                fake.url("/v1/userinfo")},
                &client);
};

TEST_F(GoogleExchange, SendsTwoRequestsAndBuildsTheIdentity) {
  auto identity = exchange();
  ASSERT_TRUE(identity.has_value()) << identity.error().message;
  EXPECT_EQ(identity->Provider, "google");
  EXPECT_EQ(identity->Subject, "1098");
  EXPECT_EQ(identity->Email, "g@example.com");
  EXPECT_TRUE(identity->EmailVerified);
  EXPECT_EQ(identity->Name, "G User");
  EXPECT_EQ(identity->Avatar, "https://p.example/g");

  auto requests = fake.requests();
  // Stops here if the count is wrong, since the lines below index both entries.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/token");
  EXPECT_EQ(requests[0].body,
            "client_id=cid&client_secret=csecret&code=4%2F0Ab&grant_type=authorization_code"
            "&redirect_uri=" + kCallbackEscaped);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/v1/userinfo");
  // The token comes from the access_token of the first answer, which ties the two requests
  // together.
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer ya29.tok");
  for (const auto& r : requests) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(r.header("User-Agent"), "vantrelle-sync");
    EXPECT_EQ(r.header("Accept"), "application/json");
  }
}

TEST_F(GoogleExchange, PassesTheClaimsOnAsSent) {
  struct Case {
    std::string info;
    // Expected fields run in the order provider, subject, email, verified, name, avatar. A claim
    // that is absent or null ends up as an empty string or false, and an unverified email is still
    // passed on with its flag false.
    Identity expected;
  } cases[] = {
      {R"({"sub":"1","email":"u@example.com","email_verified":false,"name":"U"})",
       {"google", "1", "u@example.com", false, "U", ""}},
      {R"({"sub":"2"})", {"google", "2", "", false, "", ""}},
      {R"({"sub":"3","email":null,"email_verified":null,"name":null,"picture":null})",
       {"google", "3", "", false, "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.info);
    fake.on("GET /v1/userinfo", json(c.info));
    auto identity = exchange();
    ASSERT_TRUE(identity.has_value()) << identity.error().message;
    EXPECT_EQ(identity->Provider, c.expected.Provider);
    EXPECT_EQ(identity->Subject, c.expected.Subject);
    EXPECT_EQ(identity->Email, c.expected.Email);
    EXPECT_EQ(identity->EmailVerified, c.expected.EmailVerified);
    EXPECT_EQ(identity->Name, c.expected.Name);
    EXPECT_EQ(identity->Avatar, c.expected.Avatar);
  }
}

TEST_F(GoogleExchange, Failures) {
  const std::string tokenURL = fake.url("/token");
  const std::string infoURL = fake.url("/v1/userinfo");
  // The smallest answers that get past their step, so each case below fails only for the part it
  // changes.
  const Answer goodToken = json(R"({"access_token":"ya29.tok"})");
  const Answer goodInfo = json(R"({"sub":"1098"})");
  struct Case {
    const char* name;
    Answer token;
    Answer info;
    ErrorKind kind;
    std::string message;  // exact, or empty for the JSON decoder's own error
    // Requests this one exchange adds: 1 if it ends at the token step, 2 if user info was asked
    // for.
    std::size_t requests;
  } cases[] = {
      {"token refused", json("\n\n{\n  \"error\": \"invalid_grant\"\n}\n\n", 400), goodInfo,
       ErrorKind::unavailable, tokenURL + " 返回 400：{\n  \"error\": \"invalid_grant\"\n}", 1},
      {"token refused with an empty body", json("", 500), goodInfo, ErrorKind::unavailable,
       tokenURL + " 返回 500：", 1},
      {"no access token", json("{}"), goodInfo, ErrorKind::invalid, "Google 未返回令牌", 1},
      {"id token only", json(R"({"id_token":"eyJ.x.y"})"), goodInfo, ErrorKind::invalid,
       "Google 未返回令牌", 1},
      {"token not JSON", json("access_token=x"), goodInfo, ErrorKind::invalid, "", 1},
      {"user info refused", goodToken, json(R"({"error":"invalid_token"})", 401),
       ErrorKind::unavailable, infoURL + " 返回 401：{\"error\":\"invalid_token\"}", 2},
      {"email_verified as a string", goodToken,
       json(R"({"sub":"1","email":"u@example.com","email_verified":"true"})"), ErrorKind::invalid,
       "", 2},
      {"no sub", goodToken, json(R"({"email":"u@example.com"})"), ErrorKind::invalid,
       "Google 未返回用户标识", 2},
      {"null sub", goodToken, json(R"({"sub":null})"), ErrorKind::invalid,
       "Google 未返回用户标识", 2},
      {"empty sub", goodToken, json(R"({"sub":""})"), ErrorKind::invalid,
       "Google 未返回用户标识", 2},
      {"numeric sub", goodToken, json(R"({"sub":1098})"), ErrorKind::invalid, "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.on("POST /token", c.token);
    fake.on("GET /v1/userinfo", c.info);
    // Earlier cases have left their requests in the fake, so the check below is on the increase.
    const std::size_t before = fake.requests().size();
    auto identity = exchange();
    ASSERT_FALSE(identity.has_value());
    EXPECT_EQ(identity.error().kind, c.kind);
    // A status is the client's http error; a 2xx body the adapter refused is a bad answer.
    EXPECT_EQ(identity.error().outbound, c.kind == ErrorKind::unavailable
                                             ? OutboundFailure::httpError
                                             : OutboundFailure::badAnswer);
    if (c.message.empty()) {
      // Only the prefix is pinned, so the decoder may word the rest of its error freely.
      EXPECT_THAT(identity.error().message, StartsWith("json"));
    } else {
      EXPECT_EQ(identity.error().message, c.message);
    }
    EXPECT_EQ(fake.requests().size(), before + c.requests);
  }
}

}  // namespace
}  // namespace vantrelle
