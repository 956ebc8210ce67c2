// Conditional settings requests through ServeHTTP: the ETag of every settings answer, 304 for
// an If-None-Match that names the stored version, and 412 for a write whose If-Match or
// If-None-Match does not hold, with what is stored left as it was.
#include <gtest/gtest.h>

#include "api_fixture.hpp"
#include "http/etag.hpp"

namespace vantrelle {
namespace {

using api_test::ApiFixture;
using api_test::Call;
using api_test::RawDb;

// Each stored write raises the user's version by one and the tag is that number in quotes, so a
// test knows the tag it must see from the number of PUTs it has made. The helpers here build that
// state through the API itself, and db_ reaches the table directly when a test has to start over.
class ConditionalTest : public ApiFixture {
 protected:
  // The user's document at exactly `versions` (none when 0), written without conditions.
  void writeVersions(const std::string& token, int versions) {
    // Version i holds the document {"n":i}, so a body with "n":2 and the tag "2" show the same
    // write. The count comes out exact only for a user with nothing stored: over version 2,
    // another two writes would end at 4. A failed ASSERT leaves this helper only, and the test
    // that called it runs on.
    for (int i = 1; i <= versions; ++i) {
      ASSERT_EQ(authed("PUT", "/api/v1/settings", token,
                       R"({"document":{"n":)" + std::to_string(i) + "}}")
                    .status,
                200);
    }
  }
  Response withHeaders(const std::string& method, const std::string& token,
                       std::vector<Header> headers, std::string body = "") {
    // The list is taken by value because the session header is added to it. The table rows of the
    // tests are sent several times and must not gather a bearer header with each request.
    headers.push_back(bearer(token));
    return serve({.method = method,
                  .target = "/api/v1/settings",
                  .headers = std::move(headers),
                  .body = std::move(body)});
  }
  static std::vector<std::string> headerNames(const Response& w) {
    std::vector<std::string> names;
    for (const Header& h : w.headers) names.push_back(h.name);
    // Sorted, so the order in which the server sets its headers doesn't matter. Repeated names are
    // kept, which makes a header sent twice fail the comparison with the expected list.
    std::ranges::sort(names);
    return names;
  }
  // A missing header reads as "", which lets one comparison cover both a tag and its absence.
  // Where absence itself is the point, the tests ask w.header("ETag") directly.
  static std::string etag(const Response& w) { return std::string(w.header("ETag").value_or("")); }
  // Opened while the fixture is constructed, before SetUp runs, so the base class must already
  // have set dbPath_ by then.
  RawDb db_{dbPath_};
};

// A list of more tags than the parser takes, the current one among them.
std::string hugeList() {
  std::string list;
  // The filler tags count up from "100", so none of them equals version 2. The one that would
  // match stands behind kMaxEntityTags + 1 others: a parser without the limit would find it and
  // answer 304 to a read, where the tests want the whole list refused.
  for (std::size_t i = 0; i < kMaxEntityTags + 1; ++i) {
    list += "\"" + std::to_string(100 + i) + "\", ";
  }
  return list + "\"2\"";
}

TEST_F(ConditionalTest, SettingsAnswersCarryTheVersionsTagAndNothingElseNew) {
  const std::string token = signIn();
  Response put = authed("PUT", "/api/v1/settings", token, R"({"document":{"a":1}})");
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(etag(put), "\"1\"");
  // Written in sorted order to match headerNames. The comparison is of the full list, so a header
  // added to these answers must be added here too.
  const std::vector<std::string> jsonAnswer = {"Accept-Patch", "Cache-Control", "Content-Type",
                                               "ETag", "X-Content-Type-Options"};
  EXPECT_EQ(headerNames(put), jsonAnswer);
  EXPECT_EQ(etag(authed("PUT", "/api/v1/settings", token, R"({"document":{}})")), "\"2\"");
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    Response got = authed(method, "/api/v1/settings", token);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(etag(got), "\"2\"");
    EXPECT_EQ(headerNames(got), jsonAnswer);
  }
  // Nothing stored: no tag.
  EXPECT_FALSE(authed("GET", "/api/v1/settings", signInAs("google", "bob")).header("ETag"));
}

TEST_F(ConditionalTest, IfNoneMatchOnAReadComparesWeaklyWithTheStoredVersion) {
  const std::string token = signIn();
  writeVersions(token, 2);
  // `unchanged` means 304 is expected. W/"2" counts because a weak comparison ignores the W/
  // prefix, while "02" and "+2" fail because tags are compared as text, not as numbers. A
  // malformed field on a read is treated as matching nothing and gets the full document, unlike on
  // a write, where it is a 400.
  const struct {
    std::string value;
    bool unchanged;
  } cases[] = {
      {R"("2")", true},    {R"(W/"2")", true},   {R"("1", "2")", true}, {R"(W/"1",W/"2")", true},
      {"*", true},         {R"("1")", false},    {R"("3")", false},     {R"("02")", false},
      {R"("+2")", false},  {"2", false},          // no quotes
      {R"("2)", false},                           // unterminated
      {"garbage", false},  {R"(*, "2")", false},  // "*" among tags
      {hugeList(), false},
  };
  for (const auto& c : cases) {
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(std::string(method) + " If-None-Match: " + c.value);
      Response w = withHeaders(method, token, {{"If-None-Match", c.value}});
      EXPECT_EQ(etag(w), "\"2\"");
      EXPECT_EQ(w.header("Cache-Control"), "no-store");
      EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff");
      if (c.unchanged) {
        EXPECT_EQ(w.status, 304);
        EXPECT_EQ(w.body, "");
        EXPECT_FALSE(w.header("Content-Type"));
      } else {
        EXPECT_EQ(w.status, 200);
        // Checked for HEAD as well: at the level of ServeHTTP the answer to a HEAD still holds the
        // document.
        EXPECT_NE(w.body.find(R"("document":{"n":2})"), std::string::npos) << w.body;
      }
    }
  }
  // Without a document there is nothing to be unchanged: the usual 404.
  Response none = withHeaders("GET", signInAs("google", "bob"), {{"If-None-Match", "*"}});
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, errorBody("还没有保存过设置"));
}

// If-Match on a read is evaluated before If-None-Match and compares strongly: when it does not
// hold the answer is 412 with the stored tag, not the document.
TEST_F(ConditionalTest, IfMatchOnAReadIsEvaluated) {
  const std::string token = signIn();
  writeVersions(token, 2);
  // The rows with both headers fix the order of evaluation. If-Match "2" holds, so If-None-Match
  // "2" goes on to decide and gives 304. With If-Match "1" the answer is 412, although the second
  // header alone would have led to 304 or 200.
  const struct {
    std::vector<Header> headers;
    int status;
  } cases[] = {
      {{{"If-Match", R"("2")"}}, 200},
      {{{"If-Match", R"("1", "2")"}}, 200},
      {{{"If-Match", "*"}}, 200},
      {{{"If-Match", R"("1")"}}, 412},
      {{{"If-Match", R"(W/"2")"}}, 412},
      {{{"If-Match", "2"}}, 412},  // malformed: names nothing, so it does not hold
      {{{"If-Match", R"("2")"}, {"If-None-Match", R"("2")"}}, 304},
      {{{"If-Match", R"("1")"}, {"If-None-Match", R"("2")"}}, 412},
      {{{"If-Match", R"("1")"}, {"If-None-Match", R"("1")"}}, 412},
  };
  for (const auto& c : cases) {
    for (const char* method : {"GET", "HEAD"}) {
      std::string trace = method;
      for (const Header& h : c.headers) trace += " " + h.name + ": " + h.value;
      SCOPED_TRACE(trace);
      Response w = withHeaders(method, token, c.headers);
      EXPECT_EQ(w.status, c.status) << w.body;
      EXPECT_EQ(etag(w), "\"2\"");
      if (c.status == 412 && std::string_view(method) == "GET") {
        EXPECT_EQ(w.body, errorBody("设置版本不符"));
      } else if (c.status == 200 && std::string_view(method) == "GET") {
        EXPECT_NE(w.body.find(R"("document":{"n":2})"), std::string::npos) << w.body;
      }
    }
  }
  // On a read, a missing document is a 404 before If-Match counts; the same header on a write
  // without a document gives 412.
  Response none = withHeaders("GET", signInAs("google", "bob"), {{"If-Match", "*"}});
  EXPECT_EQ(none.status, 404);
}

TEST_F(ConditionalTest, ConditionalWritesAgainstNoDocumentAndVersionTwo) {
  const std::string token = signIn();
  // Each row is sent twice, once per column. In the last row both columns are 412 for different
  // reasons: with nothing stored If-Match "2" fails, and over version 2 it holds but If-None-Match
  // "*" does not. A malformed second header gives 400 even where the first one holds.
  const struct {
    std::vector<Header> headers;
    int withoutDocument;  // status with nothing stored
    int overVersion2;     // status with version 2 stored
  } cases[] = {
      {{}, 200, 200},
      {{{"If-Match", R"("2")"}}, 412, 200},
      {{{"If-Match", R"("1", "2")"}}, 412, 200},
      {{{"If-Match", R"("1")"}}, 412, 412},
      {{{"If-Match", R"(W/"2")"}}, 412, 412},  // never matches strongly
      {{{"If-Match", R"("0")"}}, 412, 412},
      // A field that is not "*" nor a list of tags asks for something the write cannot know:
      // refused, never taken as holding nor as failing.
      {{{"If-Match", "2"}}, 400, 400},
      {{{"If-Match", R"("2)"}}, 400, 400},
      {{{"If-Match", hugeList()}}, 400, 400},
      {{{"If-Match", R"(*, "2")"}}, 400, 400},
      {{{"If-None-Match", "7"}}, 400, 400},
      {{{"If-None-Match", "2"}}, 400, 400},
      {{{"If-None-Match", "garbage"}}, 400, 400},
      {{{"If-None-Match", hugeList()}}, 400, 400},
      {{{"If-Match", R"("2")"}, {"If-None-Match", "2"}}, 400, 400},
      {{{"If-Match", "*"}}, 412, 200},
      {{{"If-None-Match", "*"}}, 200, 412},
      {{{"If-None-Match", R"("2")"}}, 200, 412},
      {{{"If-None-Match", R"(W/"2")"}}, 200, 412},
      {{{"If-None-Match", R"("1")"}}, 200, 200},
      {{{"If-Match", R"("2")"}, {"If-None-Match", "*"}}, 412, 412},
  };
  for (const auto& c : cases) {
    for (const bool stored : {false, true}) {
      std::string trace = stored ? "version 2 stored:" : "no document:";
      for (const Header& h : c.headers) trace += " " + h.name + ": " + h.value;
      SCOPED_TRACE(trace);
      // Versions must start again from 1 for each case; without this the writes would go on from
      // the number the last case left. Sessions are in another table, so the token stays good.
      db_.exec("DELETE FROM settings");
      if (stored) writeVersions(token, 2);

      Response w = withHeaders("PUT", token, c.headers, R"({"document":{"new":true}})");
      const int want = stored ? c.overVersion2 : c.withoutDocument;
      EXPECT_EQ(w.status, want) << w.body;
      Response now = authed("GET", "/api/v1/settings", token);
      if (want == 200) {
        const std::string version = stored ? "3" : "1";
        EXPECT_EQ(etag(w), "\"" + version + "\"");
        // The closing brace is part of the search, so that "version":3 cannot be found inside a
        // longer number such as 30.
        EXPECT_NE(w.body.find("\"version\":" + version + "}"), std::string::npos) << w.body;
        EXPECT_NE(now.body.find(R"("document":{"new":true})"), std::string::npos) << now.body;
      } else if (want == 400) {
        EXPECT_EQ(w.body, errorBody("If-Match 或 If-None-Match 格式不正确"));
        EXPECT_FALSE(w.header("ETag"));
        if (stored) {
          // A refused write must leave version 2's document in place, so the read made after the
          // PUT still shows "n":2 and not "new".
          EXPECT_NE(now.body.find(R"("document":{"n":2})"), std::string::npos) << now.body;
        } else {
          EXPECT_EQ(now.status, 404);
        }
      } else {
        EXPECT_EQ(w.body, errorBody("设置版本不符，未保存"));
        EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8");
        // The tag of what is stored, so the device can read it and decide again.
        EXPECT_EQ(etag(w), stored ? "\"2\"" : "");
        if (stored) {
          EXPECT_NE(now.body.find(R"("document":{"n":2})"), std::string::npos) << now.body;
        } else {
          EXPECT_EQ(now.status, 404);
        }
      }
    }
  }
}

TEST_F(ConditionalTest, AnotherUsersVersionsNeverCount) {
  const std::string ann = signIn("github");
  const std::string bob = signInAs("google", "bob");
  writeVersions(ann, 2);
  writeVersions(bob, 1);

  // Ann's version 2 would match this tag, Bob's version 1 does not. A lookup that forgot the user
  // would answer 304 here and let the write below through.
  Response read = withHeaders("GET", bob, {{"If-None-Match", R"("2")"}});
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(etag(read), "\"1\"");
  EXPECT_NE(read.body.find(R"("document":{"n":1})"), std::string::npos) << read.body;

  Response write = withHeaders("PUT", bob, {{"If-Match", R"("2")"}}, R"({"document":{}})");
  EXPECT_EQ(write.status, 412);
  EXPECT_EQ(etag(write), "\"1\"");
  EXPECT_EQ(withHeaders("PUT", bob, {{"If-Match", R"("1")"}}, R"({"document":{}})").status, 200);
  // Bob's successful write took his own version from 1 to 2; Ann's would read "3" had it counted
  // for her.
  EXPECT_EQ(etag(authed("GET", "/api/v1/settings", ann)), "\"2\"");
}

TEST_F(ConditionalTest, ABadBodyIsRefusedBeforeTheConditionIsLookedAt) {
  const std::string token = signIn();
  writeVersions(token, 1);
  // Both the body and the condition are wrong: the document is an array, and "9" does not hold
  // over version 1. Had the condition been evaluated first, the answer would be a 412 with the tag
  // "1".
  Response w = withHeaders("PUT", token, {{"If-Match", R"("9")"}}, R"({"document":[]})");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, errorBody("document 必须是 JSON 对象"));
  EXPECT_FALSE(w.header("ETag"));
}

}  // namespace
}  // namespace vantrelle
