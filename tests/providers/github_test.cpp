// The GitHub adapter against a fake GitHub: the authorization URL, the three requests of an
// exchange, how the answers become an Identity, and every way an exchange fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "fake_server.hpp"
#include "run_awaitable.hpp"
#include "providers/providers.hpp"

namespace vantrelle {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::FakeServer;
using test::runAwaitable;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Size limit in bytes that the token tests work against. A JSON document still open at this length
// is refused, while one that closed earlier is accepted even if padding runs past the limit.
constexpr std::size_t kCap = 1'048'576;
const std::string kCallback = "https://sync.example/api/v1/auth/github/callback";
// kCallback as it appears in a query or form body, with ":" as %3A and "/" as %2F. It is written
// out rather than computed, so the expected strings don't depend on any escaping code; change both
// constants together.
const std::string kCallbackEscaped = "https%3A%2F%2Fsync.example%2Fapi%2Fv1%2Fauth%2Fgithub%2Fcallback";

// The body goes out as given and need not be valid JSON: the failure tables also pass "<html>" and
// an empty string through here.
Answer json(std::string body, int status = 200) {
  Answer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

// The whole URL is compared as one string, so order and escaping both count. The state "st/a te"
// holds a slash and a blank to show both rules: it must come out as st%2Fa+te.
TEST(GitHub, AuthURLCarriesItsFourParametersInOrder) {
  auto github = NewGitHub("Iv1.abc", "secret");
  EXPECT_EQ(github->Name(), "github");
  EXPECT_EQ(github->AuthURL("st/a te", kCallback),
            "https://github.com/login/oauth/authorize?client_id=Iv1.abc&redirect_uri=" +
                kCallbackEscaped + "&scope=read%3Auser+user%3Aemail&state=st%2Fa+te");
}

// Scripts a sign-in that succeeds, so each test replaces only the answer it is about. A later
// fake.on for the same route takes the place of the earlier one, which the table tests use to
// change the answer on every pass.
class GitHubExchange : public ::testing::Test {
 protected:
  GitHubExchange() {
    fake.on("POST /login/oauth/access_token", json(R"({"access_token":"gho_tok","token_type":"bearer"})"));
    fake.on("GET /user", json(R"({"id":42,"login":"octo","name":"Mona Lisa","avatar_url":"https://a.example/42","email":"public@example.com"})"));
    fake.on("GET /user/emails", json(R"([{"email":"mona@example.com","primary":true,"verified":true}])"));
  }

  // Static because it runs while the fixture's members are still being initialised. The 2 s limit
  // keeps the slow-answer case short: the 30 s delay there is cut off by the client.
  static OutboundOptions shortLimit() {
    OutboundOptions options;
    options.timeout = 2s;
    return options;
  }

  // Runs one exchange to its end and hands back its result. The code contains a blank so that form
  // escaping shows up in the request body as the+code, and the extra "user" parameter must leave
  // the Identity unchanged. The default token has no stop source, so such an exchange can't be
  // cancelled.
  Result<Identity> exchange(std::stop_token ctx = {}) {
    return runAwaitable(
        github->Exchange(ctx, "the code", kCallback, {{"user", {"ignored"}}}));
  }

  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& r : fake.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  // Declaration order matters for these three: github takes its addresses from fake and a pointer
  // to client, so both must be built before it and destroyed after it.
  FakeServer fake;
  Outbound client{shortLimit()};
  std::unique_ptr<Provider> github =
      NewGitHub("Iv1.abc", "s3cr/t",
                GitHubEndpoints{fake.url("/login/oauth/authorize"),
                                fake.url("/login/oauth/access_token"), fake.url("/user"),
                                fake.url("/user/emails")},
                &client);
};

TEST_F(GitHubExchange, SendsThreeRequestsAndBuildsTheIdentity) {
  auto identity = exchange();
  ASSERT_TRUE(identity.has_value()) << identity.error().message;
  EXPECT_EQ(identity->Provider, "github");
  EXPECT_EQ(identity->Subject, "42");
  EXPECT_EQ(identity->Email, "mona@example.com");
  EXPECT_TRUE(identity->EmailVerified);
  EXPECT_EQ(identity->Name, "Mona Lisa");
  EXPECT_EQ(identity->Avatar, "https://a.example/42");

  auto requests = fake.requests();
  // Must stop the test on a mismatch, since the checks below index the first three entries.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/login/oauth/access_token");
  // The secret s3cr/t must arrive as s3cr%2Ft; unescaped reserved characters could change how the
  // form is split into fields.
  EXPECT_EQ(requests[0].body, "client_id=Iv1.abc&client_secret=s3cr%2Ft&code=the+code&redirect_uri=" +
                                  kCallbackEscaped);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/user");
  EXPECT_EQ(requests[2].method, "GET");
  EXPECT_EQ(requests[2].target, "/user/emails");
  for (const auto& r : requests) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(r.header("User-Agent"), "vantrelle-sync");
    EXPECT_EQ(r.header("Accept"), "application/json");
  }
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer gho_tok");
  EXPECT_EQ(requests[2].header("Authorization"), "Bearer gho_tok");
}

// A name that is null, absent or empty gives way to the login. The id 9223372036854775807 is the
// largest int64 and would be rounded if it passed through a double. The huge exponents sit in
// members the adapter doesn't need, so they must not make the profile fail.
TEST_F(GitHubExchange, NameFallsBackToLoginAndSubjectIsTheDecimalId) {
  struct Case {
    std::string profile;
    std::string subject;
    std::string name;
  } cases[] = {
      {R"({"id":42,"login":"octo","name":null})", "42", "octo"},
      {R"({"id":42,"login":"octo"})", "42", "octo"},
      {R"({"id":42,"login":"octo","name":""})", "42", "octo"},
      {R"({"id":7,"login":"octo","name":"Mona"})", "7", "Mona"},
      {R"({"id":9223372036854775807,"login":"big"})", "9223372036854775807", "big"},
      {R"({"id":5,"login":"octo","plan":{"space":1e2147483648},"score":-1E-2147483649})", "5",
       "octo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    fake.on("GET /user", json(c.profile));
    auto identity = exchange();
    ASSERT_TRUE(identity.has_value()) << identity.error().message;
    EXPECT_EQ(identity->Subject, c.subject);
    EXPECT_EQ(identity->Name, c.name);
    EXPECT_EQ(identity->Avatar, "");
  }
}

// Both flags must hold on the same entry: a primary unverified address and a verified secondary
// one together give no address. With two matches the earlier wins, so b@x is taken and c@x is not.
// A missing "verified" counts as false, and a null list is treated like an empty one.
TEST_F(GitHubExchange, TakesTheFirstPrimaryVerifiedAddress) {
  struct Case {
    std::string list;
    std::string email;
  } cases[] = {
      {R"([{"email":"a@x","primary":true,"verified":false},
           {"email":"b@x","primary":false,"verified":true}])", ""},
      {R"([{"email":"a@x","primary":false,"verified":true},
           {"email":"b@x","primary":true,"verified":true},
           {"email":"c@x","primary":true,"verified":true}])", "b@x"},
      {R"([{"email":"a@x","primary":true}])", ""},
      {"[]", ""},
      {"null", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    fake.on("GET /user/emails", json(c.list));
    auto identity = exchange();
    ASSERT_TRUE(identity.has_value()) << identity.error().message;
    EXPECT_EQ(identity->Email, c.email);
    EXPECT_EQ(identity->EmailVerified, !c.email.empty());
    EXPECT_EQ(identity->Subject, "42");
  }
}

// The address is optional, so an error here costs only the email and not the sign-in. A list that
// breaks halfway is dropped whole: a@x alone would qualify, but the string "yes" in the next entry
// leaves Email empty.
TEST_F(GitHubExchange, AFailingEmailListStillSignsIn) {
  Answer slow = json("[]");
  slow.beforeHead = 30s;  // well past the client's 2 s
  struct Case {
    const char* name;
    Answer answer;
  } cases[] = {
      {"403", json(R"({"message":"Resource not accessible"})", 403)},
      {"404", json(R"({"message":"Not Found"})", 404)},
      {"not JSON", json("<html>")},
      {"wrong type after a good entry",
       json(R"([{"email":"a@x","primary":true,"verified":true},{"email":"b@x","primary":"yes"}])")},
      {"time-out", slow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.on("GET /user/emails", c.answer);
    auto identity = exchange();
    ASSERT_TRUE(identity.has_value()) << identity.error().message;
    EXPECT_EQ(identity->Subject, "42");
    EXPECT_EQ(identity->Name, "Mona Lisa");
    EXPECT_EQ(identity->Email, "");
    EXPECT_FALSE(identity->EmailVerified);
  }
}

// In the first case the blank lines around the error body must be gone from the message. In the
// last one the token comes early, but the padding string is still open when the cap is reached, so
// the token must not be used.
TEST_F(GitHubExchange, TokenFailuresEndTheExchangeBeforeTheProfile) {
  const std::string endpoint = fake.url("/login/oauth/access_token");
  struct Case {
    const char* name;
    Answer answer;
    ErrorKind kind;
    std::string message;  // exact, or empty for the JSON decoder's own error
  } cases[] = {
      {"refused with a status", json("\n\n{\"error\":\"bad\"}\n\n", 401), ErrorKind::unavailable,
       endpoint + " 返回 401：{\"error\":\"bad\"}"},
      {"error description",
       json(R"({"error":"bad_verification_code","error_description":"The code passed is incorrect or expired."})"),
       ErrorKind::invalid, "GitHub 未返回令牌：The code passed is incorrect or expired."},
      {"neither token nor description", json(R"({"error":"bad_verification_code"})"),
       ErrorKind::invalid, "GitHub 未返回令牌："},
      {"empty object", json("{}"), ErrorKind::invalid, "GitHub 未返回令牌："},
      {"empty 200 body", json(""), ErrorKind::invalid, ""},
      {"204", json("", 204), ErrorKind::invalid, ""},
      {"token of the wrong type", json(R"({"access_token":5})"), ErrorKind::invalid, ""},
      {"document running past the cap",
       json(R"({"access_token":"gho_tok","pad":")" + std::string(kCap, 'p') + "\"}"),
       ErrorKind::invalid, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.on("POST /login/oauth/access_token", c.answer);
    // The fake keeps its requests across the passes of the loop, so the check is on the increase:
    // one more means the exchange ended after the token request.
    const std::size_t before = fake.requests().size();
    auto identity = exchange();
    ASSERT_FALSE(identity.has_value());
    EXPECT_EQ(identity.error().kind, c.kind);
    // A status is the client's http error; a 2xx body the adapter refused is a bad answer.
    EXPECT_EQ(identity.error().outbound, c.kind == ErrorKind::unavailable
                                             ? OutboundFailure::httpError
                                             : OutboundFailure::badAnswer);
    if (c.message.empty()) {
      EXPECT_THAT(identity.error().message, StartsWith("json"));
    } else {
      EXPECT_EQ(identity.error().message, c.message);
    }
    EXPECT_EQ(fake.requests().size(), before + 1);
  }
}

// The document closes after 26 bytes and only blanks follow, 4096 more of them than the cap. This
// is the counterpart of the case above whose document is still open at the cap.
TEST_F(GitHubExchange, ATokenAnswerEndingBeforeTheCapIsReadDespitePadding) {
  fake.on("POST /login/oauth/access_token",
          json(R"({"access_token":"gho_tok"})" + std::string(kCap + 4096, ' ')));
  auto identity = exchange();
  ASSERT_TRUE(identity.has_value()) << identity.error().message;
  EXPECT_EQ(identity->Subject, "42");
}

// The id must be a JSON integer: "42" and 4.2 are both refused rather than converted. The number
// 1e2147483648, harmless in an unneeded member, is an error as the id, and the message quotes it
// as it was sent.
TEST_F(GitHubExchange, ProfileFailuresEndTheExchangeBeforeTheEmailList) {
  struct Case {
    const char* name;
    Answer answer;
    ErrorKind kind;
    std::string message;  // exact, or empty for the JSON decoder's own error
  } cases[] = {
      {"status", json(R"({"message":"Bad credentials"})", 401), ErrorKind::unavailable,
       fake.url("/user") + " 返回 401：{\"message\":\"Bad credentials\"}"},
      {"string id", json(R"({"id":"42","login":"octo"})"), ErrorKind::invalid, ""},
      {"fractional id", json(R"({"id":4.2,"login":"octo"})"), ErrorKind::invalid, ""},
      {"id beyond every exponent", json(R"({"id":1e2147483648,"login":"octo"})"),
       ErrorKind::invalid, R"(json: cannot decode number 1e2147483648 into int64 member "id")"},
      {"not an object", json(R"(["octo"])"), ErrorKind::invalid, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.on("GET /user", c.answer);
    const std::size_t before = fake.requests().size();
    auto identity = exchange();
    ASSERT_FALSE(identity.has_value());
    EXPECT_EQ(identity.error().kind, c.kind);
    // A status is the client's http error; a 2xx body the adapter refused is a bad answer.
    EXPECT_EQ(identity.error().outbound, c.kind == ErrorKind::unavailable
                                             ? OutboundFailure::httpError
                                             : OutboundFailure::badAnswer);
    if (c.message.empty()) {
      EXPECT_THAT(identity.error().message, StartsWith("json"));
    } else {
      EXPECT_EQ(identity.error().message, c.message);
    }
    // Two more requests, the token and the profile, with the profile last: the email list was
    // never asked for.
    EXPECT_EQ(fake.requests().size(), before + 2);
    EXPECT_EQ(fake.requests().back().target, "/user");
  }
}

TEST_F(GitHubExchange, AnUnreachableTokenEndpointKeepsTheClientsText) {
  // The inner server is destroyed at the end of its block, which leaves a well-formed loopback
  // address with nothing listening, so the connection is refused at once.
  std::string gone;
  {
    FakeServer closed;
    gone = closed.url("/login/oauth/access_token");
  }
  auto unreachable = NewGitHub("id", "secret", GitHubEndpoints{.authorize = "", .token = gone,
                                                               .user = fake.url("/user"),
                                                               .emails = fake.url("/user/emails")},
                               &client);
  auto identity = runAwaitable(unreachable->Exchange({}, "code", kCallback, {}));
  ASSERT_FALSE(identity.has_value());
  EXPECT_EQ(identity.error().kind, ErrorKind::unavailable);
  EXPECT_EQ(identity.error().outbound, OutboundFailure::transportError);
  EXPECT_THAT(identity.error().message, HasSubstr("Couldn't connect to server"));
  // The other two endpoints still point at the live fake, so an empty request list proves the
  // exchange stopped at the token step.
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(GitHubExchange, CancellationAbortsTheExchange) {
  Answer stuck = json("[]");
  stuck.beforeHead = 60s;
  fake.on("GET /user", stuck);
  std::stop_source stop;
  // Runs on its own thread because exchange blocks until it has a result. The stop source is
  // declared before the future, so it outlives the task even if an assertion returns early and the
  // future's destructor waits for it.
  auto pending = std::async(std::launch::async, [&] { return exchange(stop.get_token()); });
  // Waits until the profile request has reached the fake, so the stop hits an exchange that is
  // waiting for an answer and not one that has yet to begin.
  ASSERT_TRUE(fake.waitForRequests(2));
  stop.request_stop();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto identity = pending.get();
  ASSERT_FALSE(identity.has_value());
  // The client's own 2 s limit would also end the wait within the 10 s allowed above, so it is the
  // kind that shows the stop was what ended it.
  EXPECT_EQ(identity.error().kind, ErrorKind::cancelled);
  EXPECT_EQ(fake.requests().size(), 2u);
}

}  // namespace
}  // namespace vantrelle
