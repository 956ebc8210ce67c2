// The sign-in endpoints through ServeHTTP: provider list, start, callback and exchange.
#include <gtest/gtest.h>

#include "api_fixture.hpp"
#include "core/log.hpp"

namespace vantrelle {
namespace {

using api_test::ApiFixture;
using api_test::Call;
using api_test::kVerifier;
using api_test::logLinesOf;
using api_test::queryValue;
using api_test::RawDb;

// Besides sending requests, the tests look straight into the server's database through db_, which
// shows what a request stored or left alone. The helpers take queries and bodies as they are,
// without escaping, so a test can send broken escapes.
class SignInTest : public ApiFixture {
 protected:
  Response callback(const std::string& provider, const std::string& query) {
    return get("/api/v1/auth/" + provider + "/callback?" + query);
  }
  Response formPost(const std::string& provider, const std::string& query,
                    const std::string& body,
                    std::string contentType = "application/x-www-form-urlencoded") {
    return serve({.method = "POST",
                  .target = "/api/v1/auth/" + provider + "/callback" +
                            (query.empty() ? "" : "?" + query),
                  .headers = {{"Content-Type", std::move(contentType)}},
                  .body = body});
  }
  // Values are joined in without JSON escaping, so code, verifier and device must hold no quotes,
  // backslashes or control characters.
  static std::string exchangeBody(const std::string& code, std::string_view verifier,
                                  const std::string& device = "") {
    return R"({"code":")" + code + R"(","verifier":")" + std::string(verifier) +
           R"(","device":")" + device + "\"}";
  }
  // dbPath_ belongs to the base fixture and is therefore ready before this member is initialised.
  RawDb db_{dbPath_};
};

const std::string kChallenge = pkceChallenge(kVerifier);

TEST_F(SignInTest, ProvidersAreListedInTheFixedOrder) {
  // Configured in the opposite order to the one expected, so the answer cannot simply follow the
  // configuration.
  configure({"apple", "github"});
  Response w = get("/api/v1/auth/providers");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"providers\":[\"github\",\"apple\"]}\n");
  configure({});
  EXPECT_EQ(get("/api/v1/auth/providers").body, "{\"providers\":[]}\n");
}

TEST_F(SignInTest, StartStoresALoginAndSendsTheBrowserToTheProvider) {
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    Response w = serve({.method = method,
                        .target = "/api/v1/auth/google/start?challenge=" + kChallenge});
    ASSERT_EQ(w.status, 302);
    // The state is random, so it is taken from the answer and used to rebuild the whole expected
    // Location and to find the stored row.
    const std::string state = queryValue(location(w), "state");
    EXPECT_EQ(location(w), "https://idp.test/google/authorize?redirect_uri=" +
                               formEscape("https://sync.test/api/v1/auth/google/callback") +
                               "&state=" + state);
    EXPECT_EQ(state.size(), 32u);
    // Provider and challenge are read in one string, so a single comparison checks both. HEAD
    // stores a login just as GET does.
    EXPECT_EQ(db_.text("SELECT provider || ' ' || challenge FROM logins WHERE state = '" +
                       state + "'"),
              "google " + kChallenge);
  }
}

TEST_F(SignInTest, StartRefusesUnknownProvidersBeforeLookingAtTheChallenge) {
  configure({"google"});
  // In turn: a name in the wrong case, a known provider that is not configured, an unknown one,
  // and an escaped name that decodes to "google/", which is not "google".
  for (const char* provider : {"GitHub", "github", "gitlab", "%67oogle%2F"}) {
    SCOPED_TRACE(provider);
    // Valid and invalid challenges both give 404, which shows that the provider is checked first;
    // otherwise the second would give a 400.
    for (const std::string& query : {"challenge=" + kChallenge, std::string("challenge=x")}) {
      Response w = get(std::string("/api/v1/auth/") + provider + "/start?" + query);
      EXPECT_EQ(w.status, 404);
      EXPECT_EQ(w.body, errorBody("不支持的登录方式"));
    }
  }
  EXPECT_EQ(db_.count("logins"), 0);
}

// A challenge is exactly 43 characters from letters, digits, "-" and "_". If the parameter is
// repeated, the first one that can be decoded counts.
TEST_F(SignInTest, StartChallengeRules) {
  const std::string valid = kChallenge;
  struct Case {
    std::string query;
    bool accepted;
  };
  // The near misses are built from a valid value: 42 characters, 44, or 42 plus one character
  // outside the alphabet. A bare "+" decodes to a blank, and "%2B" to a real plus; neither is
  // allowed. The accepted 21 + 1 + 21 mix is 43 again.
  const Case cases[] = {
      {"", false},
      {"challenge=", false},
      {"challenge=" + valid.substr(0, 42), false},
      {"challenge=" + valid + "A", false},
      {"challenge=" + valid.substr(0, 42) + "+", false},
      {"challenge=" + valid.substr(0, 42) + "%2B", false},
      {"challenge=" + valid.substr(0, 42) + "/", false},
      {"challenge=" + valid.substr(0, 42) + "%3D", false},
      {"challenge=" + valid + "%0A", false},
      {"challenge=" + valid.substr(0, 41) + "%zz", false},  // undecodable: as if missing
      {"challenge=" + std::string(43, '-'), true},
      {"challenge=" + std::string(21, 'Z') + "_" + std::string(21, '9'), true},
      {"challenge=" + valid + "&challenge=bad", true},
      {"challenge=bad&challenge=" + valid, false},
      {"x=%zz&challenge=" + valid, true},  // the undecodable pair is skipped
      {"challenge=%" + valid + "&challenge=" + valid, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Response w = get("/api/v1/auth/github/start?" + c.query);
    if (c.accepted) {
      EXPECT_EQ(w.status, 302) << w.body;
    } else {
      EXPECT_EQ(w.status, 400);
      EXPECT_EQ(w.body, errorBody("缺少 challenge"));
    }
  }
}

// Most rows carry two problems at once, and the answer shows which test comes first: the provider,
// then the decoding of the form, then the stored login, then the provider's error, and last the
// missing code.
TEST_F(SignInTest, CallbackTestsInOrder) {
  struct Case {
    const char* name;
    std::string provider;
    std::string query;  // "$" is replaced by a fresh github state
    int status;
    std::string answer;  // Location of a 302, body otherwise
    bool exchanged = false;
  };
  const std::string expired = handBackError("登录已过期，请重试");
  const Case cases[] = {
      {"unknown provider beats a bad query", "gitlab", "state=$&x=%zz", 404,
       errorBody("不支持的登录方式")},
      {"undecodable escape", "github", "state=$&code=%g1", 400, errorBody("参数不正确")},
      {"unknown state beats the error", "github", "state=nope&error=access_denied", 302, expired},
      {"no state", "github", "code=c", 302, expired},
      {"login of another provider", "google", "state=$&code=c", 302, expired},
      {"access_denied", "github", "state=$&error=access_denied&code=c", 302,
       "vantrelle://auth/callback?error=cancelled"},
      {"user_cancelled_authorize", "github", "state=$&error=user_cancelled_authorize", 302,
       "vantrelle://auth/callback?error=cancelled"},
      {"upper-case is passed on", "github", "state=$&error=ACCESS_DENIED", 302,
       "vantrelle://auth/callback?error=ACCESS_DENIED"},
      {"other error with a code", "github", "state=$&error=server+error%21&code=c", 302,
       "vantrelle://auth/callback?error=server+error%21"},
      {"empty error then no code", "github", "state=$&error=&code=", 302,
       handBackError("未收到授权码")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string query = c.query;
    // The login is always started at github, so the row that calls google presents a state which
    // exists but belongs to another provider.
    if (const std::size_t at = query.find('$'); at != std::string::npos) {
      query.replace(at, 1, startLogin("github"));
    }
    // There is no fake for gitlab, so github's count is used for that row. The count is taken
    // before and after because the fakes live through the whole loop.
    const std::size_t before = providers_[c.provider == "gitlab" ? "github" : c.provider]
                                   ->exchanges().size();
    Response w = callback(c.provider, query);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(c.status == 302 ? location(w) : w.body, c.answer);
    // Each of these callbacks is settled before the provider would be asked to exchange anything.
    EXPECT_EQ(providers_[c.provider == "gitlab" ? "github" : c.provider]->exchanges().size(),
              before);
  }
}

TEST_F(SignInTest, ALoginIsSpentByItsFirstCallbackWhateverTheOutcome) {
  const std::string expired = handBackError("登录已过期，请重试");
  // At the wrong provider, then at the right one.
  std::string state = startLogin("github");
  // Arriving at the wrong provider already uses up the login, so the correct callback that follows
  // finds nothing.
  EXPECT_EQ(location(callback("google", "state=" + state + "&code=c")), expired);
  EXPECT_EQ(location(callback("github", "state=" + state + "&code=c")), expired);
  // A successful callback, then the same state again.
  state = startLogin("github");
  EXPECT_TRUE(location(callback("github", "state=" + state + "&code=c")).find("?code=") !=
              std::string::npos);
  EXPECT_EQ(location(callback("github", "state=" + state + "&code=c")), expired);
  // A form that does not parse leaves the login alone.
  state = startLogin("github");
  // The form is decoded before the login is looked up, so this 400 leaves the state in place and
  // the next callback with it succeeds.
  EXPECT_EQ(callback("github", "state=" + state + "&code=%").status, 400);
  EXPECT_TRUE(location(callback("github", "state=" + state + "&code=c")).find("?code=") !=
              std::string::npos);
}

TEST_F(SignInTest, CallbackExchangesWithTheSameCallbackURLAndTheWholeForm) {
  // The base URL ends in two slashes, yet the callback URL expected below has just one between
  // host and path.
  configure({"apple"}, "https://sync.test//");
  const std::string state = startLogin("apple");
  // state and extra are sent in both the query and the body, to show which comes first and that
  // neither is lost.
  Response w = formPost("apple", "state=bogus&extra=q",
                        "code=abc&state=" + state + "&user=%7B%22name%22%3A1%7D&extra=b");
  ASSERT_EQ(w.status, 302) << w.body;
  const std::string code = queryValue(location(w), "code");
  EXPECT_EQ(location(w), "vantrelle://auth/callback?code=" + code);
  EXPECT_EQ(code.size(), 32u);

  const auto& fake = *providers_["apple"];
  const auto calls = fake.exchanges();
  // ASSERT, because calls[0] below would be out of bounds if no exchange had been made.
  ASSERT_EQ(calls.size(), 1u);
  const auto& call = calls[0];
  EXPECT_EQ(call.code, "abc");
  EXPECT_EQ(call.redirectURI, "https://sync.test/api/v1/auth/apple/callback");
  // OAuth requires the token request to repeat the redirect_uri of the authorization request, so
  // the address given at the start must equal the one given to the exchange.
  EXPECT_EQ(fake.authRedirects(), std::vector<std::string>{call.redirectURI});
  EXPECT_TRUE(call.cancellable);
  // Body values stand before query values under the same name: extra is "b" then "q", and the real
  // state stands before "bogus". The handler takes the first, which is why this callback succeeds.
  const Form expected = {{"code", {"abc"}},
                         {"extra", {"b", "q"}},
                         {"state", {state, "bogus"}},
                         {"user", {R"({"name":1})"}}};
  EXPECT_EQ(call.form, expected);

  // The exchange record binds the user to the challenge start stored.
  EXPECT_EQ(db_.text("SELECT challenge FROM exchanges WHERE code = '" + code + "'"), kChallenge);
  // The code must lead to the user that the account row of this Apple subject points to, so the
  // two ids are compared without knowing their value.
  EXPECT_EQ(db_.text("SELECT user_id FROM exchanges WHERE code = '" + code + "'"),
            db_.text("SELECT user_id FROM accounts WHERE subject = 'apple-subject-1'"));
}

TEST_F(SignInTest, FormBodyRules) {
  const std::string expired = handBackError("登录已过期，请重试");
  struct Case {
    const char* name;
    std::string query, body, contentType;  // "$" is replaced by a fresh state
    bool tooLarge;
    int status;
    bool signedIn;
  };
  // The second row puts the good state in the query, but the body's "bogus" is read first, so the
  // login is not found. With text/plain the body is not read as a form, and the query alone
  // counts. The last row's body is tiny: the bodyTooLarge flag alone causes the refusal.
  const Case cases[] = {
      {"body state wins", "state=bogus", "state=$&code=c", "application/x-www-form-urlencoded",
       false, 302, true},
      {"query state after a body one", "state=$", "state=bogus&code=c",
       "application/x-www-form-urlencoded", false, 302, false},
      {"media type with parameters", "", "state=$&code=c",
       "Application/X-WWW-Form-Urlencoded; charset=utf-8", false, 302, true},
      {"not a form body: ignored", "state=$&code=c", "state=bogus", "text/plain", false, 302,
       true},
      {"undecodable escape in the body", "state=$&code=c", "x=%4", "application/x-www-form-urlencoded",
       false, 400, false},
      {"body over the cap", "state=$&code=c", "x=1", "application/x-www-form-urlencoded", true, 400,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new login for each row, since a callback that finds it uses it up.
    const std::string state = startLogin("apple");
    std::string query = c.query, body = c.body;
    // The marker can stand in either part, so both are searched; each row has it in just one.
    for (std::string* s : {&query, &body}) {
      if (const std::size_t at = s->find('$'); at != std::string::npos) s->replace(at, 1, state);
    }
    Response w = serve({.method = "POST",
                        .target = "/api/v1/auth/apple/callback?" + query,
                        .headers = {{"Content-Type", c.contentType}},
                        .body = body,
                        .bodyTooLarge = c.tooLarge});
    EXPECT_EQ(w.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(w.body, errorBody("参数不正确"));
    } else if (c.signedIn) {
      EXPECT_TRUE(location(w).starts_with("vantrelle://auth/callback?code=")) << location(w);
    } else {
      EXPECT_EQ(location(w), expired);
    }
  }
}

TEST_F(SignInTest, AFailedProviderExchangeIsLoggedAndHandedBack) {
  // The fake now fails with an error whose text must reach the log but not the browser, which gets
  // only the general message.
  providers_["google"]->answer(
      std::unexpected(Error{ErrorKind::unavailable, "token endpoint 返回 500：oops"}));
  const std::string state = startLogin("google");
  Response w;
  // The callback runs inside the lambda so that its log lines are captured, while w is assigned by
  // reference and can be checked afterwards.
  const auto lines = logLinesOf([&] { w = callback("google", "state=" + state + "&code=c"); });
  EXPECT_EQ(location(w), handBackError("登录失败，请重试"));
  EXPECT_EQ(lines, std::vector<std::string>{"google 换取身份失败：token endpoint 返回 500：oops"});
  // The exchange failed before there was an identity, so no user may have been created.
  EXPECT_EQ(db_.count("users"), 0);
}

TEST_F(SignInTest, ExchangeGivesATokenAndTheUser) {
  const std::string code = exchangeCode("github");
  Response w = postExchange(exchangeBody(code, kVerifier, "Ada's <phone>"));
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8");
  const std::string id = db_.text("SELECT id FROM users");
  std::string quoted;
  api_test::readMembers(w.body, {{"token", &quoted}});
  // Checked with ASSERT because substr(1, 43) needs the quoted token: 43 characters plus two
  // quotes make 45.
  ASSERT_EQ(quoted.size(), 45u) << quoted;  // 43 characters in quotes
  const std::string token = quoted.substr(1, 43);
  EXPECT_EQ(w.body, R"({"token":")" + token + R"(","user":{"id":")" + id +
                        R"(","email":"ada@example.test","name":"Ada","providers":["github"]}})" +
                        "\n");
  // The apostrophe and the angle brackets are stored as sent, neither escaped nor removed.
  EXPECT_EQ(db_.text("SELECT device FROM sessions"), "Ada's <phone>");
  // The database holds the hash of the token and not the token itself, so a test can only find the
  // session by hashing.
  EXPECT_EQ(db_.text("SELECT token_hash FROM sessions"), hashToken(token));
}

TEST_F(SignInTest, AWrongVerifierSpendsTheCode) {
  const std::string code = exchangeCode("github");
  Response w = postExchange(exchangeBody(code, "not-the-verifier"));
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, errorBody("verifier 不匹配"));
  // The right verifier no longer helps, because the failed attempt used up the code; the answer is
  // now the one for an unknown code.
  w = postExchange(exchangeBody(code, kVerifier));
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, errorBody("换取码无效或已过期"));
  EXPECT_EQ(db_.count("sessions"), 0);
}

TEST_F(SignInTest, AnEmptyVerifierIsComparedLikeAnyOther) {
  // The login is started with the challenge made from an empty verifier. An empty verifier in the
  // exchange is then hashed and matched like any other instead of being refused as missing.
  const std::string state = startLogin("github", pkceChallenge(""));
  const std::string code =
      queryValue(location(callback("github", "state=" + state + "&code=c")), "code");
  EXPECT_EQ(postExchange(exchangeBody(code, "")).status, 200);
}

TEST_F(SignInTest, ExchangeBodyRules) {
  const std::string bad = errorBody("参数不正确");
  // Padded with blanks after the object to an exact length.
  auto sized = [&](std::size_t size) {
    // Each call signs in anew, because an exchange that gets as far as the code uses it up. Blanks
    // after the object are still valid JSON, so only the length differs between the bodies.
    std::string body = exchangeBody(exchangeCode("github"), kVerifier);
    body.resize(size, ' ');
    return body;
  };
  EXPECT_EQ(postExchange(sized(4096)).status, 200);
  Response w = postExchange(sized(4097));
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, bad);
  // What the HTTP server hands on when the body ran past the route's limit.
  std::string cut = sized(4097);
  // Cutting 4097 bytes to 4096 removes just one trailing blank, and what remains is a complete,
  // valid request. It is refused only because bodyTooLarge is set.
  cut.resize(4096);
  w = serve({.method = "POST", .target = "/api/v1/auth/exchange", .body = cut,
             .bodyTooLarge = true});
  EXPECT_EQ(w.body, bad);

  // These fail while being read: no JSON at all, a code that is a number, a second value after the
  // object, or an array in place of an object.
  for (const char* body : {"", "not json", R"({"code":1})", R"({"code":"a"} {})", "[]"}) {
    SCOPED_TRACE(body);
    w = postExchange(body);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.body, bad);
  }
  // These are read without error. "{}" and "null" give no code, which is answered in the same way
  // as a code that does not exist.
  for (const char* body : {"{}", "null", R"({"code":"unknown","verifier":"v"})"}) {
    SCOPED_TRACE(body);
    w = postExchange(body);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.body, errorBody("换取码无效或已过期"));
  }
}

TEST_F(SignInTest, TheDeviceLabelIsCutAt80Bytes) {
  const std::string hundred(100, 'd');
  const std::string straddling = std::string(79, 'a') + "中文";  // 中 takes bytes 80 to 82
  struct Case {
    std::string device, stored;
  };
  // The cut counts bytes and not characters: after 79 letters only the first byte of the
  // three-byte 中, 0xE4, still fits. A label of exactly 80 bytes stays whole.
  const Case cases[] = {
      {hundred, hundred.substr(0, 80)},
      {straddling, std::string(79, 'a') + "\xE4"},
      {std::string(80, 'e'), std::string(80, 'e')},
  };
  for (const Case& c : cases) {
    const std::string code = exchangeCode("github");
    ASSERT_EQ(postExchange(exchangeBody(code, kVerifier, c.device)).status, 200);
    // Each row adds a session, so the highest rowid is the one just made.
    EXPECT_EQ(db_.text("SELECT device FROM sessions ORDER BY rowid DESC LIMIT 1"), c.stored);
  }
}

}  // namespace
}  // namespace vantrelle
