// The bearer guard, the account endpoints and the settings document through ServeHTTP; and
// store failures reaching the generic 500 answer with their log line.
#include <gtest/gtest.h>

#include "api/respond.hpp"
#include "api_fixture.hpp"

namespace vantrelle {
namespace {

using api_test::ApiFixture;
using api_test::Call;
using api_test::logLinesOf;
using api_test::RawDb;

// Adds to the fixture a settings PUT and a second connection to the store's database file, so a
// test can check rows directly or plant triggers under the running Server. dbPath_ is a base-class
// member, so it is already set when db_ is initialised, which happens before SetUp opens the
// store.
class AccountTest : public ApiFixture {
 protected:
  Response putSettings(const std::string& token, const std::string& body) {
    return authed("PUT", "/api/v1/settings", token, body);
  }
  RawDb db_{dbPath_};
  // For a store whose clock runs the test's deletion at a chosen reading.
  std::atomic<int> readings_{0};
  // readings_ starts at 0 and only counts up, so -1 matches no reading and the deletion stays off
  // until a test sets a target. Both are atomic because the clock is read on the store thread
  // while the test sets the target on its own.
  std::atomic<int> deleteAt_{-1};
};

// Two refusals are told apart: a header that does not give "Bearer " plus something asks for a
// login, while a well-formed one whose token has no live session says the login has expired.
TEST_F(AccountTest, TheGuardWantsExactlyBearerAndALiveToken) {
  const std::string token = signIn();
  struct Case {
    const char* name;
    std::vector<Header> headers;
    std::string message;
  };
  const std::string needLogin = "需要登录", expired = "登录已失效";
  // Exactly one blank is cut after the scheme. "Bearer  T" therefore presents the token " T",
  // which is looked up as it stands and not found, so it counts as expired and not as a missing
  // login.
  const Case cases[] = {
      {"no header", {}, needLogin},
      {"lower-case scheme", {{"Authorization", "bearer " + token}}, needLogin},
      {"nothing after the scheme", {{"Authorization", "Bearer "}}, needLogin},
      {"scheme without its blank", {{"Authorization", "Bearer"}}, needLogin},
      {"another scheme", {{"Authorization", "Basic " + token}}, needLogin},
      {"two blanks keep one in the token", {{"Authorization", "Bearer  " + token}}, expired},
      {"token is not trimmed", {{"Authorization", "Bearer " + token + " "}}, expired},
      {"unknown token", {{"Authorization", "Bearer x"}}, expired},
      {"only the first header counts",
       {{"Authorization", "Bearer x"}, {"Authorization", "Bearer " + token}}, expired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* target : {"/api/v1/me", "/api/v1/settings"}) {
      Response w = get(target, c.headers);
      EXPECT_EQ(w.status, 401);
      EXPECT_EQ(w.body, errorBody(c.message));
    }
  }
  // The header's name matches in lower case, unlike the scheme word in its value.
  EXPECT_EQ(get("/api/v1/me", {{"authorization", "Bearer " + token}}).status, 200);
}

TEST_F(AccountTest, MeShowsTheUserInItsOwnMemberOrder) {
  // With e-mail, name and avatar empty, the answer leaves those members out instead of showing
  // empty strings.
  providers_["github"]->answer(
      Identity{.Provider = "github", .Subject = "7", .Email = "", .Name = "", .Avatar = ""});
  const std::string token = signIn("github");
  const std::string id = db_.text("SELECT id FROM users");
  Response w = authed("GET", "/api/v1/me", token);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, R"({"id":")" + id + R"(","providers":["github"]})" + "\n");

  // A second provider linked through the verified address; the avatar escapes "&".
  providers_["google"]->answer(Identity{.Provider = "google", .Subject = "g",
                                        .Email = "ada@example.test", .EmailVerified = true,
                                        .Name = "Ada", .Avatar = "https://img.test/a?x=1&y=2"});
  // The github sign-in left the user without an address. Setting it here gives google's verified
  // address something to match, so the second sign-in joins this user, and the answer below must
  // carry the same id.
  db_.exec("UPDATE users SET email = 'ada@example.test'");
  const std::string second = signIn("google");
  w = authed("GET", "/api/v1/me", second);
  EXPECT_EQ(w.body, R"({"id":")" + id +
                        R"(","email":"ada@example.test","name":"Ada","avatar":"https://img.test/a?x=1\u0026y=2","providers":["github","google"]})" +
                        "\n");
}

// Both sign-ins use the same github identity, so they give one user two sessions, and ending one
// must leave the other usable.
TEST_F(AccountTest, LogoutEndsOnlyThisDevicesSession) {
  const std::string phone = signIn("github", "phone");
  const std::string laptop = signIn("github", "laptop");
  Response w = authed("POST", "/api/v1/auth/logout", phone);
  EXPECT_EQ(w.status, 204);
  EXPECT_EQ(w.body, "");
  EXPECT_FALSE(w.header("Content-Type"));
  EXPECT_EQ(w.header("Cache-Control"), "no-store");
  EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff");

  // Repeating the logout is not a silent success: the token is already dead, so the guard refuses
  // it before the endpoint runs.
  w = authed("POST", "/api/v1/auth/logout", phone);
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(w.body, errorBody("登录已失效"));
  EXPECT_EQ(authed("GET", "/api/v1/me", phone).status, 401);
  EXPECT_EQ(authed("GET", "/api/v1/me", laptop).status, 200);
}

TEST_F(AccountTest, DeletingTheAccountEndsEveryTokenAndASignInStartsAfresh) {
  const std::string phone = signIn("github", "phone");
  const std::string laptop = signIn("github", "laptop");
  const std::string id = db_.text("SELECT id FROM users");
  ASSERT_EQ(putSettings(phone, R"({"document":{"a":1}})").status, 200);

  Response w = authed("DELETE", "/api/v1/account", laptop);
  EXPECT_EQ(w.status, 204);
  EXPECT_EQ(w.body, "");
  EXPECT_FALSE(w.header("Content-Type"));
  // The deletion was sent with the laptop's token, yet the phone's must end too.
  for (const std::string& token : {phone, laptop}) {
    w = authed("GET", "/api/v1/me", token);
    EXPECT_EQ(w.status, 401);
    EXPECT_EQ(w.body, errorBody("登录已失效"));
  }
  for (const char* table : {"users", "accounts", "sessions", "settings"}) {
    EXPECT_EQ(db_.count(table), 0) << table;
  }

  // The same github identity now creates a new user. Its different id and the 404 for settings
  // show that nothing of the old account was picked up again.
  const std::string again = signIn("github");
  EXPECT_NE(db_.text("SELECT id FROM users"), id);
  w = authed("GET", "/api/v1/settings", again);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, errorBody("还没有保存过设置"));
}

TEST_F(AccountTest, SettingsAreWrittenAndReadBackWithTheirVersion) {
  const std::string token = signIn();
  Response w = authed("GET", "/api/v1/settings", token);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, errorBody("还没有保存过设置"));

  const std::string document = "{ \"theme\" : \"dark\",\n  \"n\": 1.0, \"s\": \"<&>\" }";
  w = putSettings(token, R"({"device":"phone","document":)" + document + "}");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.body, "{\"updatedAt\":\"2023-11-14T22:13:20Z\",\"version\":1}\n");
  // Stored exactly as sent, shown compact.
  EXPECT_EQ(db_.text("SELECT document FROM settings"), document);
  w = authed("GET", "/api/v1/settings", token);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body,
            R"({"device":"phone","document":{"theme":"dark","n":1.0,"s":"\u003c\u0026\u003e"},)"
            R"("updatedAt":"2023-11-14T22:13:20Z","version":1})"
            "\n");

  // Moving the clock shows that updatedAt is taken anew at each write. The second PUT names no
  // device, and the read below shows "" instead of the earlier "phone": a write replaces the whole
  // record.
  unixNow_ = 1'715'000'000;  // 2024-05-06T12:53:20Z
  w = putSettings(token, R"({"document":{}})");
  EXPECT_EQ(w.body, "{\"updatedAt\":\"2024-05-06T12:53:20Z\",\"version\":2}\n");
  w = authed("GET", "/api/v1/settings", token);
  EXPECT_EQ(w.body, R"({"device":"","document":{},"updatedAt":"2024-05-06T12:53:20Z","version":2})"
                    "\n");
}

TEST_F(AccountTest, TheDocumentMustBeAJSONObject) {
  const std::string token = signIn();
  const std::string notObject = errorBody("document 必须是 JSON 对象");
  const std::string malformed = errorBody("参数不正确或文档过大");
  struct Case {
    std::string body, answer;
  };
  // A body that parses but has no object under document gets the first answer, even when it is
  // null or holds an object spelled inside a string. Text that does not parse, text after the end,
  // or a device of the wrong type gets the second.
  const Case cases[] = {
      {R"({"document":null})", notObject},
      {R"({"document":[1]})", notObject},
      {R"({"document":"{\"a\":1}"})", notObject},
      {R"({"document":3})", notObject},
      {R"({"document":true})", notObject},
      {R"({"device":"x"})", notObject},
      {"{}", notObject},
      {"null", notObject},
      {"", malformed},
      {"not json", malformed},
      {R"({"document":{}} x)", malformed},
      {R"({"document":{},"device":5})", malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Response w = putSettings(token, c.body);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.body, c.answer);
  }
  EXPECT_EQ(db_.count("settings"), 0);
  // Member names are matched without regard to case, so this spelling is accepted.
  EXPECT_EQ(putSettings(token, R"({"DOCUMENT":{}})").status, 200);
}

TEST_F(AccountTest, ADocumentKeepsNumbersOfAnySizeAndTheDeepestNesting) {
  const std::string token = signIn();
  // The body and the document take two of the 10,000 levels a text may have.
  const std::string deep = std::string(9998, '[') + std::string(9998, ']');
  // Both exponents lie outside what a 32-bit int or a double can hold, so the numbers survive only
  // if they are carried as text and not converted.
  const std::string document =
      R"({"big": 1e2147483648, "small": -1E-2147483649, "deep": )" + deep + "}";
  Response w = putSettings(token, R"({"document":)" + document + "}");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(db_.text("SELECT document FROM settings"), document);
  w = authed("GET", "/api/v1/settings", token);
  EXPECT_EQ(w.status, 200);
  EXPECT_NE(w.body.find(R"("document":{"big":1e2147483648,"small":-1E-2147483649,"deep":[[)"),
            std::string::npos);
  // One more array around deep makes 9,998 + 1 + 2 = 10,001 levels, one past the limit.
  EXPECT_EQ(putSettings(token, R"({"document":{"deep":[)" + deep + "]}}").status, 400);
}

TEST_F(AccountTest, SettingsBodyLimitAndDeviceCut) {
  const std::string token = signIn();
  // Builds a body of exactly `size` bytes. The pad goes in three characters before the end, ahead
  // of the closing quote and two braces, so it lands inside the "pad" string. `size` must not be
  // below the unpadded length, or the unsigned subtraction wraps.
  auto sized = [](std::size_t size, const std::string& device) {
    std::string body = R"({"device":")" + device + R"(","document":{"pad":"")" + "}}";
    std::string pad(size - body.size(), 'p');
    body.insert(body.size() - 3, pad);
    return body;
  };
  const std::string hundred(100, 'd');
  std::string body = sized(65536, hundred);
  ASSERT_EQ(body.size(), 65536u);
  Response w = putSettings(token, body);
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(db_.text("SELECT device FROM settings"), hundred.substr(0, 80));
  // What is left for the document is 65536 less the 100 device letters, the 24 characters of fixed
  // text before it and the outer closing brace: 65411. All of it is ASCII, so SQLite's character
  // count equals the byte count.
  EXPECT_EQ(db_.text("SELECT length(document) FROM settings"),
            std::to_string(65536 - 100 - std::string(R"({"device":"","document":)").size() - 1));

  w = putSettings(token, sized(65537, hundred));
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, errorBody("参数不正确或文档过大"));
  // This body is within the limit, so the flag alone must bring the refusal.
  w = serve({.method = "PUT", .target = "/api/v1/settings", .headers = {bearer(token)},
             .body = body, .bodyTooLarge = true});
  EXPECT_EQ(w.body, errorBody("参数不正确或文档过大"));
  EXPECT_EQ(db_.text("SELECT version FROM settings"), "1");
}

// Store failures injected with triggers on the test database: each reaches fail(), which logs
// the database's text and answers the generic 500.
TEST_F(AccountTest, StoreFailuresAnswer500AndAreLogged) {
  // The token, the unspent code and the pending state are obtained before any trigger exists,
  // since getting them writes to the tables that the cases then make refuse.
  const std::string token = signIn("github");
  const std::string code = exchangeCode("google");
  const std::string state = startLogin("apple");
  struct Case {
    const char* trigger;  // BEFORE <this> ON ...
    Call call;
  };
  const Case cases[] = {
      {"INSERT ON logins",
       {.method = "GET",
        .target = "/api/v1/auth/github/start?challenge=" + pkceChallenge(api_test::kVerifier)}},
      {"INSERT ON accounts",
       {.method = "GET", .target = "/api/v1/auth/apple/callback?code=c&state=" + state}},
      {"INSERT ON sessions",
       {.method = "POST", .target = "/api/v1/auth/exchange",
        .body = R"({"code":")" + code + R"(","verifier":")" + std::string(api_test::kVerifier) +
                "\"}"}},
      {"INSERT ON settings",
       {.method = "PUT", .target = "/api/v1/settings", .headers = {bearer(token)},
        .body = R"({"document":{}})"}},
      {"DELETE ON sessions",
       {.method = "POST", .target = "/api/v1/auth/logout", .headers = {bearer(token)}}},
      {"DELETE ON accounts",
       {.method = "DELETE", .target = "/api/v1/account", .headers = {bearer(token)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trigger);
    // RAISE(ABORT) fails the statement with this text, which is what the log line must show.
    db_.exec(std::string("CREATE TRIGGER refuse BEFORE ") + c.trigger +
             " BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
    Response w;
    const auto lines = logLinesOf([&] { w = serve(c.call); });
    // Dropped before the checks, so the next case can reuse the name and has only its own
    // statement refused.
    db_.exec("DROP TRIGGER refuse");
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.body, "{\"error\":\"服务器内部错误\"}\n");
    EXPECT_EQ(lines, std::vector<std::string>{"内部错误：refused by test"});
  }
  // Nothing was removed by the failed deletion.
  EXPECT_EQ(authed("GET", "/api/v1/me", token).status, 200);
}

TEST_F(AccountTest, AFailedExchangeRecordLeavesTheUserButAnswers500) {
  const std::string state = startLogin("github");
  db_.exec("CREATE TRIGGER refuse BEFORE INSERT ON exchanges BEGIN "
           "SELECT RAISE(ABORT, 'no exchanges'); END");
  Response w;
  const auto lines = logLinesOf([&] { w = get("/api/v1/auth/github/callback?code=c&state=" + state); });
  EXPECT_EQ(w.status, 500);
  // The failure is answered directly, with no redirect back to the app.
  EXPECT_FALSE(w.header("Location"));
  EXPECT_EQ(lines, std::vector<std::string>{"内部错误：no exchanges"});
  // No one had signed in before, so this user was created by the failing callback and outlives it.
  EXPECT_EQ(db_.count("users"), 1);
}

// A deferred constraint makes the implicit COMMIT of the settings upsert fail after the
// statement has already produced its new version: the PUT must fail, not announce it.
TEST_F(AccountTest, APutWhoseCommitFailsAnswers500AndStoresNothing) {
  const std::string token = signIn();
  ASSERT_EQ(putSettings(token, R"({"document":{"a":1}})").status, 200);
  // parent stays empty, so the 'x' row breaks the reference, but the deferred check waits for the
  // commit. The trigger fires on UPDATE, which is why a first PUT had to store a row beforehand.
  db_.exec("CREATE TABLE parent(id TEXT PRIMARY KEY);"
           "CREATE TABLE guard(parent_id TEXT REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
           "CREATE TRIGGER orphan AFTER UPDATE ON settings BEGIN INSERT INTO guard VALUES('x'); END");
  Response w;
  const auto lines = logLinesOf([&] { w = putSettings(token, R"({"document":{"a":2}})"); });
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "{\"error\":\"服务器内部错误\"}\n");
  EXPECT_EQ(lines, std::vector<std::string>{"内部错误：FOREIGN KEY constraint failed"});
  db_.exec("DROP TRIGGER orphan");
  EXPECT_EQ(db_.text("SELECT document FROM settings"), R"({"a":1})");
  w = putSettings(token, R"({"document":{"a":3}})");
  // Version 2, not 3: the failed write used up no version.
  EXPECT_EQ(w.body, "{\"updatedAt\":\"2023-11-14T22:13:20Z\",\"version\":2}\n");
}

// The user's other device deletes the account after this PUT's guard let it in and before its
// write runs: the write stores nothing and answers as the ended session it now is.
TEST_F(AccountTest, APutThatMeetsTheDeletedAccountAnswers401AndStoresNothing) {
  // The store's clock is read once by the guard and then once by the write, as it begins on
  // the store thread: the deletion is slipped in at that second reading, on that thread, as a
  // DeleteUser queued just ahead of the write in the same batch would run.
  openStore(StoreOptions{.now = [this] {
    // Equality lets the deletion run at one reading only.
    if (++readings_ == deleteAt_) {
      EXPECT_TRUE(store_->DeleteUser(db_.text("SELECT id FROM users")));
    }
    return std::chrono::system_clock::time_point(std::chrono::seconds(unixNow_.load()));
  }});
  // openStore() dropped the Server, so it has to be built again before any request.
  configure({"github"});
  const std::string token = signIn();
  // With N readings after the sign-in, the guard takes N+1 and the write N+2. The check on
  // readings_ below fails if the PUT reads the clock any other number of times.
  deleteAt_ = readings_ + 2;
  Response w = putSettings(token, R"({"document":{"a":1}})");
  ASSERT_EQ(readings_, deleteAt_) << "the deletion did not run between guard and write";
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(w.body, errorBody("登录已失效"));
  // An empty settings table shows that the late write left no row behind for the deleted user.
  for (const char* table : {"users", "accounts", "sessions", "settings"}) {
    EXPECT_EQ(db_.count(table), 0) << table;
  }
}

// Every time in an answer: four-digit years padded with zeros, fmt's spelling beyond them.
TEST(Rfc3339, WritesUtcWithWholeSeconds) {
  using std::chrono::sys_days;
  using namespace std::chrono;
  // One second before the epoch must give the last second of 1969, so negative times count
  // backwards correctly. In year -1 the sign takes one of the four places, giving "-001".
  const struct {
    sys_seconds t;
    std::string text;
  } cases[] = {
      {sys_seconds{}, "1970-01-01T00:00:00Z"},
      {sys_seconds{seconds{1700000000}}, "2023-11-14T22:13:20Z"},
      {sys_days{2024y / 5 / 6} + 7h + 8min + 9s, "2024-05-06T07:08:09Z"},
      {sys_seconds{seconds{-1}}, "1969-12-31T23:59:59Z"},
      {sys_days{9999y / 12 / 31} + 23h + 59min + 59s, "9999-12-31T23:59:59Z"},
      {sys_days{year{10000} / 1 / 1}, "10000-01-01T00:00:00Z"},
      {sys_days{year{0} / 3 / 1}, "0000-03-01T00:00:00Z"},
      {sys_days{year{999} / 1 / 2} + 10h, "0999-01-02T10:00:00Z"},
      {sys_days{year{-1} / 1 / 1}, "-001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339(c.t), c.text);
}

}  // namespace
}  // namespace vantrelle
