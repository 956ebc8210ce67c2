// The whole sign-in road over real HTTP on loopback: the Server behind the HTTP server, the
// real GitHub, Google and Apple adapters pointed at fake providers speaking TLS, and a libcurl
// client playing both the browser and the app.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <optional>

#include "api_fixture.hpp"
#include "providers/apple.hpp"
#include "fake_server.hpp"
#include "live_service.hpp"
#include "query_param.hpp"
#include "test_ca.hpp"
#include "test_keys.hpp"

namespace vantrelle {
namespace {

using namespace std::chrono_literals;
using api_test::kVerifier;
using api_test::queryValue;
using api_test::readMembers;
using test::queryParam;
using test::Answer;
using test::FakeServer;
using test::Received;

// header() matches names without regard to case, as HTTP does, and returns the first match. A
// missing header comes back as an empty string, so a caller cannot tell it from one with an empty
// value.
struct Reply {
  long status = 0;
  std::vector<Header> headers;
  std::string body;

  std::string header(std::string_view name) const {
    for (const Header& h : headers) {
      if (equalsIgnoreCase(h.name, name)) return h.value;
    }
    return {};
  }
};

// One request, no redirects followed, bounded in time; trusts the test CA for the fakes.
Reply fetch(const std::string& method, const std::string& url,
            const std::vector<std::string>& headers = {}, const std::string& body = "") {
  Reply reply;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    ADD_FAILURE() << "curl_easy_init";
    return reply;
  }
  // "Expect:" with nothing after it makes libcurl drop its own Expect: 100-continue header, so a
  // request with a body never waits for an interim answer.
  curl_slist* list = curl_slist_append(nullptr, "Expect:");
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  // The unary plus turns the captureless lambda into a plain function pointer. curl_easy_setopt is
  // variadic and would not convert a closure by itself. Returning size * n reports every byte as
  // taken; any other count makes libcurl abort the transfer.
  auto onBody = +[](char* data, size_t size, size_t n, void* out) {
    static_cast<Reply*>(out)->body.append(data, size * n);
    return size * n;
  };
  auto onHeader = +[](char* data, size_t size, size_t n, void* out) {
    std::string_view line(data, size * n);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ')) value.remove_prefix(1);
      // The line still ends in CR LF, which would otherwise break the exact comparisons of header
      // values in the tests.
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) {
        value.remove_suffix(1);
      }
      static_cast<Reply*>(out)->headers.push_back(
          {std::string(line.substr(0, colon)), std::string(value)});
    }
    return size * n;
  };
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_CAINFO, test::testCAFile().c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  // An empty POST or PUT sets the fields too, so that libcurl sends a real request body of length
  // zero instead of a GET under another method name. Setting them also makes libcurl add a form
  // Content-Type when the caller names none.
  if (!body.empty() || method == "POST" || method == "PUT") {
    // CURLOPT_POSTFIELDS keeps the pointer without copying, so body must live until the transfer
    // is done. It does, being the caller's argument.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  const CURLcode done = curl_easy_perform(curl);
  // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT, and the
  // clean-up below must run anyway. A transfer that got no answer leaves status at 0, which then
  // fails the caller's status check as well.
  EXPECT_EQ(done, CURLE_OK) << method << " " << url << ": " << curl_easy_strerror(done);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  // libcurl uses the list during the transfer without copying it, so it is freed only after
  // curl_easy_perform.
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

// What differs between the three roads.
struct Road {
  std::string key;
  FakeServer* fake;
  std::string authorizePath;
  std::string tokenPath;
  std::string code;  // the authorization code the fake's page hands out
  bool formPost;     // the page answers with a form the browser posts back (Apple)
  std::string profile;  // the user's JSON members after "id"
};

// Used both as the client id given to the Apple adapter and as the "aud" claim of the fake's ID
// token, so the two cannot drift apart.
constexpr std::string_view kAppleClient = "com.vantrelle.app";

class RoadTest : public ::testing::Test {
 protected:
  // The order matters: the port is known only after listen(), the base URL needs the port, and the
  // configuration that start() takes needs the base URL. Requests are served last, once the routes
  // and providers are in place. httpOptions_ and exchangeDeadline_ are read here, so a later
  // change to them has no effect.
  void SetUp() override {
    ASSERT_TRUE(live_.open(dir_.path() / "sync.db"));
    scriptProviders();
    ASSERT_TRUE(live_.listen(httpOptions_));
    base_ = "http://127.0.0.1:" + std::to_string(live_.port());

    ServerOptions cfg;
    // The configured URL ends in a slash while callbackURL() joins base_ without one, so the
    // redirect_uri comparisons hold only if the server does not double the slash.
    cfg.BaseURL = base_ + "/";
    cfg.Providers["github"] = NewGitHub(
        "gh-id", "gh-secret",
        GitHubEndpoints{github_.url("/login/oauth/authorize"),
                        github_.url("/login/oauth/access_token"), github_.url("/user"),
                        github_.url("/user/emails")},
        &client_);
    cfg.Providers["google"] = NewGoogle(
        "g-id", "g-secret",
        GoogleEndpoints{google_.url("/o/oauth2/v2/auth"), google_.url("/token"),
                        google_.url("/v1/userinfo")},
        &client_);
    auto apple = NewApple(std::string(kAppleClient), "TEAM123", "KEY123", test::ecPkcs8Pem(),
                          AppleEndpoints{apple_.url("/auth/authorize"), apple_.url("/auth/token")},
                          &client_);
    // Unlike the other two, NewApple returns a result that can fail, so it is checked before the
    // adapter is moved out of it.
    ASSERT_TRUE(apple) << apple.error().message;
    cfg.Providers["apple"] = std::move(*apple);
    cfg.ProviderDeadline = exchangeDeadline_;
    live_.start(std::move(cfg));
    live_.serve();
  }

  // GoogleTest runs TearDown even after a fatal failure in SetUp, so stop() can meet a service
  // that never reached serve().
  void TearDown() override { live_.stop(); }

  // The authorization page of GitHub and Google: straight back to the callback with a code.
  static FakeServer::Script redirectBack(std::string code) {
    // The script runs long after redirectBack has returned, so it holds its own copy of code.
    // queryParam gives redirect_uri decoded, ready to open the Location, while state is escaped
    // again for the new query.
    return [code](const Received& r) {
      const std::string target = r.target;
      return test::redirectTo(queryParam(target, "redirect_uri") + "?code=" + code +
                              "&state=" + formEscape(queryParam(target, "state")));
    };
  }

  void scriptProviders() {
    github_.on("GET /login/oauth/authorize", redirectBack("gh-code"));
    github_.on("POST /login/oauth/access_token",
               Answer{.body = R"({"access_token":"gho_tok","token_type":"bearer"})"});
    // This profile has no email; the address comes from the separate /user/emails answer, which
    // makes GitHub's exchange three requests long where Google's takes two.
    github_.on("GET /user", Answer{.body = R"({"id":42,"login":"octo","name":"Mona",)"
                                           R"("avatar_url":"https://a.example/42"})"});
    github_.on("GET /user/emails",
               Answer{.body = R"([{"email":"mona@example.com","primary":true,"verified":true}])"});

    google_.on("GET /o/oauth2/v2/auth", redirectBack("g-code"));
    google_.on("POST /token", Answer{.body = R"({"access_token":"ya29.tok"})"});
    google_.on("GET /v1/userinfo",
               Answer{.body = R"({"sub":"1098","email":"g@example.com","email_verified":true,)"
                              R"("name":"G User","picture":"https://p.example/g"})"});

    // Apple's page posts a form back to the callback; the "user" field comes only then.
    apple_.on("GET /auth/authorize", [](const Received& r) {
      return Answer{.headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                    .body = "code=a-code&state=" + formEscape(queryParam(r.target, "state")) +
                            "&user=" +
                            formEscape(R"({"name":{"firstName":"Ann","lastName":"Lee"}})")};
    });
    // The answer is built per request because "exp" has to lie ahead of the clock: now + 600 is
    // ten minutes away. "email_verified" is the string "true" here, where Google's fake sends a
    // JSON boolean, so both forms are covered.
    apple_.on("POST /auth/token", [](const Received&) {
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
      const std::string claims =
          json::Writer()
              .beginObject()
              .key("aud").string(kAppleClient)
              .key("email").string("ann@example.com")
              .key("email_verified").string("true")
              .key("exp").integer(now + 600)
              .key("iss").string(kAppleIssuer)
              .key("sub").string("001234.apple")
              .endObject()
              .take();
      const std::string idToken =
          base64url(R"({"alg":"RS256","kid":"k"})") + "." + base64url(claims) + ".c2ln";
      return Answer{.body = json::Writer()
                                .beginObject()
                                .key("access_token").string("at")
                                .key("id_token").string(idToken)
                                .endObject()
                                .take()};
    });
  }

  // The address the server must send as redirect_uri at the start and repeat in the token request;
  // signIn and travel compare both against it.
  std::string callbackURL(const std::string& key) const {
    return base_ + "/api/v1/auth/" + key + "/callback";
  }

  // The token is stored without its JSON quotes, ready for an Authorization header, while user
  // stays raw JSON so that whole answers can be compared with it.
  struct Session {
    std::string token;
    std::string user;  // the JSON of the exchange answer's "user"
  };

  // Browser: start, the provider's page, the callback, the hand-back; then the app's exchange.
  Session signIn(const Road& road, const std::string& device) {
    // Only the challenge travels through the browser. The verifier it was made from is sent for
    // the first time in the exchange request at the end.
    const std::string challenge = pkceChallenge(kVerifier);
    Reply start = fetch("GET", base_ + "/api/v1/auth/" + road.key + "/start?challenge=" + challenge);
    EXPECT_EQ(start.status, 302) << start.body;
    const std::string authURL = start.header("Location");
    EXPECT_TRUE(authURL.starts_with(road.fake->url(road.authorizePath) + "?")) << authURL;
    EXPECT_EQ(queryParam(authURL, "redirect_uri"), callbackURL(road.key));

    Reply page = fetch("GET", authURL);
    Reply back;
    // The fake's page body is already the encoded form, so it can be posted on as it stands. In
    // the redirect case the code and state are in the Location instead.
    if (road.formPost) {
      EXPECT_EQ(page.status, 200);
      back = fetch("POST", queryParam(authURL, "redirect_uri"),
                   {"Content-Type: application/x-www-form-urlencoded"}, page.body);
    } else {
      EXPECT_EQ(page.status, 302);
      const std::string callback = page.header("Location");
      EXPECT_TRUE(callback.starts_with(callbackURL(road.key) + "?")) << callback;
      back = fetch("GET", callback);
    }
    EXPECT_EQ(back.status, 302) << back.body;
    // The hand-back uses the app's own scheme, which is no HTTP address to fetch, so the code is
    // read out of the Location.
    const std::string handBack = back.header("Location");
    EXPECT_TRUE(handBack.starts_with("vantrelle://auth/callback?code=")) << handBack;
    const std::string code = queryValue(handBack, "code");

    // The JSON is joined from plain strings without escaping, so device must contain no quotes or
    // backslashes.
    Reply exchanged =
        fetch("POST", base_ + "/api/v1/auth/exchange", {"Content-Type: application/json"},
              R"({"code":")" + code + R"(","verifier":")" + std::string(kVerifier) +
                  R"(","device":")" + device + "\"}");
    EXPECT_EQ(exchanged.status, 200) << exchanged.body;
    Session session;
    readMembers(exchanged.body, {{"token", &session.token}, {"user", &session.user}});
    // readMembers returns raw JSON, quotes included: a token read as "abc" in quotes is five
    // characters, and substr(1, 3) leaves abc. The size check keeps size() - 2 from wrapping
    // around when the member is missing.
    if (session.token.size() >= 2) session.token = session.token.substr(1, session.token.size() - 2);
    return session;
  }

  Reply call(const std::string& method, const std::string& path, const std::string& token,
             const std::string& body = "") {
    return fetch(method, base_ + path, {"Authorization: Bearer " + token}, body);
  }

  // One account's whole life, each step building on the state left by the one before: sign in,
  // save settings, log out, sign in again, delete. The steps cannot be reordered without changing
  // the expected answers.
  void travel(const Road& road) {
    Reply list = fetch("GET", base_ + "/api/v1/auth/providers");
    EXPECT_EQ(list.body, "{\"providers\":[\"github\",\"google\",\"apple\"]}\n");
    EXPECT_EQ(list.header("Cache-Control"), "no-store");
    EXPECT_EQ(list.header("X-Content-Type-Options"), "nosniff");

    const Session phone = signIn(road, "phone");
    // The id is made by the server, so it is read from the answer and put back into the expected
    // text. It is raw JSON and brings its own quotes.
    std::string id;
    readMembers(phone.user, {{"id", &id}});
    EXPECT_EQ(phone.user, "{\"id\":" + id + "," + road.profile + "}");

    // The adapter's token request carried the code and the same callback URL.
    bool sawTokenRequest = false;
    // The fake also recorded the authorize and profile requests, which are skipped. The flag
    // catches the case where no token request came at all, since the loop alone would then pass
    // without checking anything.
    for (const Received& r : road.fake->requests()) {
      if (r.method != "POST" || r.path() != road.tokenPath) continue;
      sawTokenRequest = true;
      EXPECT_NE(r.body.find("code=" + road.code), std::string::npos) << r.body;
      EXPECT_NE(r.body.find("redirect_uri=" + formEscape(callbackURL(road.key))),
                std::string::npos)
          << r.body;
    }
    EXPECT_TRUE(sawTokenRequest);

    Reply me = call("GET", "/api/v1/me", phone.token);
    EXPECT_EQ(me.status, 200);
    EXPECT_EQ(me.body, phone.user + "\n");

    // The document is sent with blanks inside and comes back without them, so the comparison below
    // also covers the compacting of the JSON.
    Reply put = call("PUT", "/api/v1/settings", phone.token,
                     R"({"device":"phone","document":{ "theme": "dark" }})");
    EXPECT_EQ(put.status, 200) << put.body;
    std::string updatedAt;
    readMembers(put.body, {{"updatedAt", &updatedAt}});
    Reply got = call("GET", "/api/v1/settings", phone.token);
    EXPECT_EQ(got.body, R"({"device":"phone","document":{"theme":"dark"},"updatedAt":)" +
                            updatedAt + ",\"version\":1}\n");

    Reply out = call("POST", "/api/v1/auth/logout", phone.token);
    EXPECT_EQ(out.status, 204);
    EXPECT_EQ(out.body, "");
    // The token that was accepted a moment ago must stop working as soon as the logout is
    // answered.
    EXPECT_EQ(call("GET", "/api/v1/me", phone.token).status, 401);

    // The same provider account signs in again as the same user, settings kept.
    const Session laptop = signIn(road, "laptop");
    // The same text includes the same id, so the second sign-in found the existing user instead of
    // creating one. Version 1 below shows that the settings belong to the user and not to the
    // ended session.
    EXPECT_EQ(laptop.user, phone.user);
    EXPECT_NE(call("GET", "/api/v1/settings", laptop.token).body.find("\"version\":1"),
              std::string::npos);

    EXPECT_EQ(call("DELETE", "/api/v1/account", laptop.token).status, 204);
    // Deleting the account also ends the session that asked for it, so its token now gets a 401.
    Reply gone = call("GET", "/api/v1/me", laptop.token);
    EXPECT_EQ(gone.status, 401);
    EXPECT_EQ(gone.body, "{\"error\":\"登录已失效\"}\n");
  }

  // Set before SetUp by fixtures that need other limits.
  HttpServerOptions httpOptions_;
  std::chrono::milliseconds exchangeDeadline_ = ServerOptions{}.ProviderDeadline;

  FakeServer github_{test::Tls::trusted};
  FakeServer google_{test::Tls::trusted};
  FakeServer apple_{test::Tls::trusted};
  Outbound client_{OutboundOptions{.timeout = 10s, .caFile = test::testCAFile()}};
  api_test::TempDir dir_;
  // Declared after client_ and dir_, and so destroyed before them: the adapters inside the service
  // hold a pointer to client_, and its database file lies in dir_.
  test::LiveService live_;
  std::string base_;
};

// The expected name is the profile's "name", Mona, and not the login "octo".
TEST_F(RoadTest, GitHub) {
  travel({.key = "github",
          .fake = &github_,
          .authorizePath = "/login/oauth/authorize",
          .tokenPath = "/login/oauth/access_token",
          .code = "gh-code",
          .formPost = false,
          .profile = R"("email":"mona@example.com","name":"Mona","avatar":"https://a.example/42",)"
                     R"("providers":["github"])"});
}

TEST_F(RoadTest, Google) {
  travel({.key = "google",
          .fake = &google_,
          .authorizePath = "/o/oauth2/v2/auth",
          .tokenPath = "/token",
          .code = "g-code",
          .formPost = false,
          .profile = R"("email":"g@example.com","name":"G User","avatar":"https://p.example/g",)"
                     R"("providers":["google"])"});
}

// The name is in none of the token's claims: it comes from the posted "user" field, with first and
// last name joined by a blank. There is no avatar member, as nothing in Apple's answers supplies a
// picture.
TEST_F(RoadTest, Apple) {
  travel({.key = "apple",
          .fake = &apple_,
          .authorizePath = "/auth/authorize",
          .tokenPath = "/auth/token",
          .code = "a-code",
          .formPost = true,
          .profile = R"("email":"ann@example.com","name":"Ann Lee","providers":["apple"])"});
}

// The limits of a sign-in, shrunk: the answer must be written within 2.5 s of the head, and the
// exchange with the provider gets 1.5 s in all.
class SlowProviderTest : public RoadTest {
 protected:
  // Set in the constructor because SetUp already uses both values to listen and to configure the
  // server.
  SlowProviderTest() {
    httpOptions_.writeTimeout = 2500ms;
    exchangeDeadline_ = 1500ms;
  }
};

// Each of GitHub's three answers takes a second, well within the outbound client's own limit
// per request, but together they would outlast the write limit: the browser would get a reset
// after the sign-in record was spent. The exchange's one deadline ends it during the profile
// request instead, and the browser is handed back the failure.
TEST_F(SlowProviderTest, AnExchangeOverItsDeadlineHandsBackTheFailureInsteadOfAReset) {
  // These replace the answers scripted in SetUp. The three waits add up to 3 s, over the 2.5 s
  // write limit. With the deadline, the token answer arrives at about 1 s and the profile request
  // is cut off at 1.5 s, which leaves about a second to write the redirect.
  github_.on("POST /login/oauth/access_token",
             Answer{.body = R"({"access_token":"gho_tok"})", .beforeHead = 1s});
  github_.on("GET /user", Answer{.body = R"({"id":42,"login":"octo"})", .beforeHead = 1s});
  github_.on("GET /user/emails", Answer{.body = "[]", .beforeHead = 1s});

  Reply start =
      fetch("GET", base_ + "/api/v1/auth/github/start?challenge=" + pkceChallenge(kVerifier));
  ASSERT_EQ(start.status, 302);
  Reply page = fetch("GET", start.header("Location"));
  ASSERT_EQ(page.status, 302);
  Reply back = fetch("GET", page.header("Location"));
  EXPECT_EQ(back.status, 302) << back.body;
  EXPECT_EQ(back.header("Location"),
            "vantrelle://auth/callback?error=" + formEscape("登录失败，请重试"));

  // The list shows where the exchange stopped: GET /user was received although its answer came too
  // late, and /user/emails was never asked for.
  std::vector<std::string> asked;
  for (const Received& r : github_.requests()) asked.push_back(r.method + " " + r.path());
  EXPECT_EQ(asked, (std::vector<std::string>{"GET /login/oauth/authorize",
                                             "POST /login/oauth/access_token", "GET /user"}));
}

}  // namespace
}  // namespace vantrelle
