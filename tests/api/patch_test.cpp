// Partial writes of the settings through ServeHTTP: a merge patch applied to what is stored,
// its media type, limits and conditions, the answer asked for with Prefer, the session's device
// label, and every refusal leaving the stored row as it was.
#include <gtest/gtest.h>

#include "api_fixture.hpp"

namespace vantrelle {
namespace {

using api_test::ApiFixture;
using api_test::RawDb;

constexpr std::string_view kMergePatch = "application/merge-patch+json";
using Rows = std::vector<std::vector<std::string>>;

// Tests go in through the HTTP layer and then read the row back directly, so an answer and what
// was really saved are checked separately.
class PatchTest : public ApiFixture {
 protected:
  // The headers come by value, so the bearer and Content-Type are added to a copy and a test table
  // can be reused. An empty `type` sends no Content-Type at all, which differs from sending an
  // empty one.
  Response patch(const std::string& token, std::string body, std::vector<Header> headers = {},
                 std::string_view type = kMergePatch) {
    headers.push_back(bearer(token));
    if (!type.empty()) headers.push_back({"Content-Type", std::string(type)});
    return serve({.method = "PATCH",
                  .target = "/api/v1/settings",
                  .headers = std::move(headers),
                  .body = std::move(body)});
  }
  // `document` is spliced in as raw text, so its spacing and number spelling reach the server
  // untouched. The device named here matches no session label used in these tests, so it would
  // show if a later patch kept it.
  Response put(const std::string& token, const std::string& document) {
    return authed("PUT", "/api/v1/settings", token,
                  R"({"document":)" + document + R"(,"device":"put-device"})");
  }
  // The stored row: version, document, device.
  Rows stored() { return db_.rows("SELECT version, document, device FROM settings"); }
  // A missing ETag reads as "", which lets the tables below write "" for "no tag expected".
  static std::string etag(const Response& w) { return std::string(w.header("ETag").value_or("")); }

  // Base classes are constructed before derived members, so `dbPath_` must be set by the time the
  // base constructor ends; setting it in SetUp would be too late.
  RawDb db_{dbPath_};
};

TEST_F(PatchTest, MergesIntoWhatIsStoredAndAnswersAsThePut) {
  const std::string token = signIn("github", "phone");
  // No document yet: the patch is merged into {}, its nulls dropped.
  Response first = patch(token, R"({"gone":null,"b":1.0})");
  EXPECT_EQ(first.status, 200) << first.body;
  // The newline sits in an ordinary literal joined to the raw one, since a raw string would keep
  // \n as two characters. The exact time can only match while the clock is fixed at 1,700,000,000
  // Unix seconds.
  EXPECT_EQ(first.body, R"({"updatedAt":"2023-11-14T22:13:20Z","version":1})" "\n");
  EXPECT_EQ(etag(first), "\"1\"");
  EXPECT_EQ(first.header("Preference-Applied"), std::nullopt);
  // The number stays 1.0 and is not rewritten as 1: the merge keeps the text of a value, not just
  // its worth.
  EXPECT_EQ(stored(), (Rows{{"1", R"({"b":1.0})", "phone"}}));

  ASSERT_EQ(put(token, R"({ "z" : 1e2, "a" : {"x":1,"y":[1,2]}, "A" : "\u00e9" })").status, 200);
  Response merged = patch(token, R"({"a":{"y":null,"w":[3]},"a2":"<&>","z":1E2})");
  EXPECT_EQ(merged.status, 200) << merged.body;
  EXPECT_EQ(etag(merged), "\"3\"");
  // Untouched members keep their stored text, replaced ones take the patch's in their place,
  // new ones come last; "A" is not "a".
  EXPECT_EQ(stored(),
            (Rows{{"3", R"({"z":1E2,"a":{"x":1,"w":[3]},"A":"\u00e9","a2":"\u003c\u0026\u003e"})",
                   "phone"}}));
  Response got = authed("GET", "/api/v1/settings", token);
  // The search text ends after "a", so this checks the device and the start of the document, not
  // the members that follow.
  EXPECT_NE(got.body.find(R"("device":"phone","document":{"z":1E2,"a":{"x":1,"w":[3]},)"),
            std::string::npos)
      << got.body;
}

TEST_F(PatchTest, TakesOnlyAMergePatchByItsMediaType) {
  const std::string token = signIn();
  ASSERT_EQ(put(token, R"({"a":1})").status, 200);
  // Follows the row's version: 1 from the PUT, then one more for each accepted type, 5 at the end.
  // Patches after the first leave the document at {"a":2} and still count as writes.
  int version = 1;
  for (const char* type : {"application/merge-patch+json", "Application/Merge-Patch+JSON",
                           "application/merge-patch+json; charset=utf-8",
                           " application/merge-patch+json ;charset=\"UTF-8\""}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(patch(token, R"({"a":2})", {}, type).status, 200);
    ++version;
  }
  for (const char* type : {"", "application/json", "application/json-patch+json",
                           "application/merge-patch+json+x", "application/merge-patch",
                           "text/plain; application/merge-patch+json"}) {
    SCOPED_TRACE(type);
    // The body would set a to 3, so a patch wrongly let through would show in the document as well
    // as in the version.
    Response w = patch(token, R"({"a":3})", {}, type);
    EXPECT_EQ(w.status, 415);
    EXPECT_EQ(w.body, errorBody("Content-Type 必须是 application/merge-patch+json"));
    EXPECT_EQ(w.header("Accept-Patch"), "application/merge-patch+json");
  }
  EXPECT_EQ(stored(), (Rows{{std::to_string(version), R"({"a":2})", ""}}));
}

// Every refusal, each against the same stored row, which none of them changes.
TEST_F(PatchTest, RefusalsLeaveTheDocumentAndItsVersionAsStored) {
  const std::string token = signIn();
  // A document close to the limit: 65,500 bytes of compact text.
  const std::string big = R"({"pad":")" + std::string(65'500 - 16, 'x') + R"(","n":1})";
  ASSERT_EQ(big.size(), 65'500u);
  // Written twice to reach version 2, so that the tag "1" is a real but outdated one in the cases
  // below.
  ASSERT_EQ(put(token, big).status, 200);
  ASSERT_EQ(put(token, big).status, 200);
  const Rows before = stored();
  ASSERT_EQ(before.at(0).at(0), "2");
  // A patch adding the member ,"m":"…" (7 bytes and its text) to make the document `size`.
  const auto member = [&](std::size_t size) {
    return R"({"m":")" + std::string(size - big.size() - 7, '1') + R"("})";
  };

  // `etag` is filled only for the 412 rows, where the answer carries the current tag so that a
  // client can see what it missed.
  struct Case {
    std::string what;
    std::string body;
    std::vector<Header> headers;
    int status;
    std::string error;
    std::string etag;
  };
  const std::string badBody = "参数不正确或文档过大";
  const std::string notObject = "document 必须是 JSON 对象";
  const std::string changed = "设置版本不符，未保存";
  // An oversized request body is 400, while a small patch whose merged result is too large is 413,
  // both with the same message. An unquoted 2 is not an entity tag, so it is malformed rather than
  // stale. W/"2" names the current version but fails, because If-Match compares strongly and a
  // weak tag never matches that way.
  const Case cases[] = {
      {"not JSON", R"({"a":)", {}, 400, badBody, ""},
      {"two values", "{} {}", {}, 400, badBody, ""},
      {"empty body", "", {}, 400, badBody, ""},
      {"over the body limit", R"({"k":")" + std::string(65'537 - 8, 'y') + R"("})", {}, 400,
       badBody, ""},
      {"an array", "[1]", {}, 400, notObject, ""},
      {"a string of JSON", R"("{\"a\":1}")", {}, 400, notObject, ""},
      {"null", "null", {}, 400, notObject, ""},
      {"a number", "7", {}, 400, notObject, ""},
      {"malformed If-Match", R"({"n":2})", {{"If-Match", "2"}}, 400,
       "If-Match 或 If-None-Match 格式不正确", ""},
      {"merged over the limit by one byte", member(65'537), {}, 413, badBody, ""},
      {"merged far over the limit", R"({"more":")" + std::string(1000, 'z') + R"("})", {}, 413,
       badBody, ""},
      {"stale If-Match", R"({"n":2})", {{"If-Match", R"("1")"}}, 412, changed, "\"2\""},
      {"If-Match a weak tag", R"({"n":2})", {{"If-Match", R"(W/"2")"}}, 412, changed, "\"2\""},
      {"If-None-Match * over a document", R"({"n":2})", {{"If-None-Match", "*"}}, 412, changed,
       "\"2\""},
      {"If-None-Match naming it", R"({"n":2})", {{"If-None-Match", R"("1", "2")"}}, 412,
       changed, "\"2\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Response w = patch(token, c.body, c.headers);
    EXPECT_EQ(w.status, c.status) << w.body;
    EXPECT_EQ(w.body, errorBody(c.error));
    EXPECT_EQ(etag(w), c.etag);
    // Compared after each case, not once at the end, so the trace names the case that changed the
    // row.
    EXPECT_EQ(stored(), before);
  }
  // One byte less fits exactly.
  Response fits = patch(token, member(65'536));
  // member(65'536) adds 7 bytes and 65,536 - 65,500 - 7 = 29 digits; the refused one had 30. It
  // has to come after the loop, since it changes the row the cases are compared with.
  EXPECT_EQ(fits.status, 200) << fits.body;
  EXPECT_EQ(stored().at(0).at(1).size(), 65'536u);
}

TEST_F(PatchTest, ABodyOfExactlyTheLimitIsTaken) {
  const std::string token = signIn();
  // {"k":" and "} take 8 bytes. With nothing stored, the patch is merged into an empty object, so
  // the document comes out equal to the body and meets both limits at once.
  const std::string body = R"({"k":")" + std::string(65'536 - 8, 'y') + R"("})";
  ASSERT_EQ(body.size(), 65'536u);
  EXPECT_EQ(patch(token, body).status, 200);
  EXPECT_EQ(stored().at(0).at(1), body);
}

TEST_F(PatchTest, ConditionsThatHoldLetThePatchThrough) {
  const std::string token = signIn();
  struct Step {
    std::vector<Header> headers;
    int status;
    std::string etag;
  };
  // The order matters, as each step meets the version the one before it left. The first two find
  // no document, the third creates version 1, the fourth matches "1" in its list, and the last
  // passes because "1" is no longer current at version 3.
  const Step steps[] = {
      {{{"If-Match", "*"}}, 412, ""},         // nothing stored: no tag either
      {{{"If-Match", R"("1")"}}, 412, ""},
      {{{"If-None-Match", "*"}}, 200, "\"1\""},
      {{{"If-Match", R"("7", "1")"}}, 200, "\"2\""},
      {{{"If-Match", "*"}}, 200, "\"3\""},
      {{{"If-None-Match", R"("1")"}}, 200, "\"4\""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.headers.front().name + ": " + step.headers.front().value);
    Response w = patch(token, R"({"n":1})", step.headers);
    EXPECT_EQ(w.status, step.status) << w.body;
    EXPECT_EQ(etag(w), step.etag);
  }
  EXPECT_EQ(stored().at(0).at(0), "4");
}

TEST_F(PatchTest, PreferReturnRepresentationGetsTheSettingsAnswer) {
  const std::string token = signIn("github", "phone");
  ASSERT_EQ(put(token, R"({"a":1})").status, 200);
  // The preference is matched without regard to case, with spaces around = and a quoted value
  // allowed, and other preferences or parameters beside it do not matter. `return-representation`
  // is a different name, so it is ignored and not refused.
  const struct {
    std::string prefer;
    bool representation;
  } cases[] = {
      {"return=representation", true},
      {"respond-async, RETURN = \"Representation\"; x=1", true},
      {"return=representation, return=minimal", true},  // the first counts
      {"return=minimal", false},
      {"return=minimal, return=representation", false},
      {"handling=lenient", false},
      {"return-representation", false},
  };
  int version = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefer);
    // b is set to the version before the patch, so each document differs. The first round sends b
    // 1, gets version 2, and expects {"a":1,"b":1}, hence the `version - 1` below.
    Response w = patch(token, R"({"b":)" + std::to_string(version) + "}", {{"Prefer", c.prefer}});
    ++version;
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(etag(w), "\"" + std::to_string(version) + "\"");
    // Both forms end the same way: the short answer is a brace and this tail, the full one puts
    // device and document in front.
    const std::string tail =
        R"("updatedAt":"2023-11-14T22:13:20Z","version":)" + std::to_string(version) + "}\n";
    if (c.representation) {
      EXPECT_EQ(w.header("Preference-Applied"), "return=representation");
      EXPECT_EQ(w.body, R"({"device":"phone","document":{"a":1,"b":)" +
                            std::to_string(version - 1) + "}," + tail);
    } else {
      EXPECT_EQ(w.header("Preference-Applied"), std::nullopt);
      EXPECT_EQ(w.body, "{" + tail);
    }
  }
}

// The label of a patch is the session's, whatever the PUT before it named, cut to 80 bytes
// as a PUT's is.
TEST_F(PatchTest, TheDeviceLabelIsTheSessionsOwn) {
  // Both sessions write the same row, so the label must follow whichever of them sent the patch.
  const std::string phone = signIn("github", "phone");
  const std::string unnamed = signIn("github", "");
  ASSERT_EQ(put(phone, "{}").status, 200);
  ASSERT_EQ(patch(phone, R"({"a":1})").status, 200);
  EXPECT_EQ(stored().at(0).at(2), "phone");
  ASSERT_EQ(patch(unnamed, R"({"a":2})").status, 200);
  // An empty label replaces "phone"; it is not taken as "leave the old one".
  EXPECT_EQ(stored().at(0).at(2), "");

  // A label stored longer than sign-in would store it now.
  const std::string label = std::string(79, 'l') + "é" + std::string(19, 'm');
  // Set directly in the table, under the hash by which the session is stored, to get round the cut
  // made at sign-in.
  db_.exec("UPDATE sessions SET device = '" + label + "' WHERE token_hash = '" +
           hashToken(phone) + "'");
  ASSERT_EQ(patch(phone, R"({"a":3})").status, 200);
  // In UTF-8 the label is 79 + 2 + 19 = 100 bytes and byte 80 is the first half of é, so the
  // expected cut counts bytes and not characters.
  EXPECT_EQ(stored().at(0).at(2), label.substr(0, 80));
}

TEST_F(PatchTest, NeedsASessionThatIsStillThere) {
  // Built by hand because patch() always adds a bearer header. The media type is right, so only
  // the missing session can be the cause of the refusal.
  Response none = serve({.method = "PATCH",
                         .target = "/api/v1/settings",
                         .headers = {{"Content-Type", std::string(kMergePatch)}},
                         .body = "{}"});
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, errorBody("需要登录"));
  const std::string token = signIn();
  ASSERT_EQ(authed("POST", "/api/v1/auth/logout", token).status, 204);
  // The token was valid until the logout, and an ended session gets its own message, unlike a
  // request with no token.
  Response ended = patch(token, "{}");
  EXPECT_EQ(ended.status, 401);
  EXPECT_EQ(ended.body, errorBody("登录已失效"));
  EXPECT_TRUE(stored().empty());
}

// RFC 5789: the resource that takes PATCH says in what form on every answer of its reads.
TEST_F(PatchTest, EveryAnswerOfAReadNamesAcceptPatch) {
  const std::string token = signIn();
  std::vector<std::pair<std::string, Response>> answers;
  // This round has to run before the PUT, since the 404 depends on nothing being stored.
  for (const char* method : {"GET", "HEAD"}) {
    const std::string m = method;
    answers.emplace_back(m + " without a session", serve({.method = m, .target = "/api/v1/settings"}));
    answers.emplace_back(m + " before any write", authed(m, "/api/v1/settings", token));
  }
  ASSERT_EQ(put(token, "{}").status, 200);
  for (const char* method : {"GET", "HEAD"}) {
    const std::string m = method;
    answers.emplace_back(m, authed(m, "/api/v1/settings", token));
    answers.emplace_back(m + " unchanged",
                         serve({.method = m,
                                .target = "/api/v1/settings",
                                .headers = {bearer(token), {"If-None-Match", R"("1")"}}}));
    answers.emplace_back(m + " If-Match failing",
                         serve({.method = m,
                                .target = "/api/v1/settings",
                                .headers = {bearer(token), {"If-Match", R"("9")"}}}));
  }
  std::vector<int> statuses;
  for (const auto& [what, w] : answers) {
    SCOPED_TRACE(what);
    statuses.push_back(w.status);
    EXPECT_EQ(w.header("Accept-Patch"), "application/merge-patch+json");
  }
  // Proves that the answers really covered the different outcomes, so the header check did not
  // just see the same status ten times. The order is that of collection: 401 and 404 for GET then
  // HEAD, then 200, 304 and 412 for each.
  EXPECT_EQ(statuses, (std::vector<int>{401, 404, 401, 404, 200, 304, 412, 200, 304, 412}));
}

}  // namespace
}  // namespace vantrelle
