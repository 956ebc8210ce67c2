// The device list, signing a device out by its id, the account export, and the optional idle
// lifetime of sessions, through ServeHTTP with two users.
#include <gtest/gtest.h>

#include <regex>

#include "api_fixture.hpp"

namespace vantrelle {
namespace {

using api_test::ApiFixture;
using api_test::RawDb;

// Has to agree with the time the fixture's clock starts at: sessions made before a test sets
// unixNow_ are expected to show 22:13:20.
constexpr std::int64_t kT0 = 1'700'000'000;  // 2023-11-14T22:13:20Z

class DevicesTest : public ApiFixture {
 protected:
  // The server's public id of a session, worked out again from the token: hash first, then
  // devicePublicID. The rows seeded by hand below go through the same two steps, or their ids
  // would not be the ones the server hands out.
  static std::string idOf(const std::string& token) { return devicePublicID(hashToken(token)); }
  // One entry exactly as the server writes it, for comparing whole bodies as text, so member order
  // and spacing count. The label goes in unescaped: use only labels that JSON leaves as they are.
  static std::string device(const std::string& token, const std::string& label,
                            const std::string& created, const std::string& lastUsed, bool current) {
    return R"({"createdAt":")" + created + R"(","current":)" + (current ? "true" : "false") +
           R"(,"device":")" + label + R"(","id":")" + idOf(token) + R"(","lastUsedAt":")" +
           lastUsed + "\"}";
  }
  // A direct connection to the database file, for seeding and counting rows without a request that
  // would itself refresh a session's last use.
  RawDb db_{dbPath_};
};

TEST_F(DevicesTest, ListsTheUsersOwnSessionsNewestUseFirstWithTheRequestingOneMarked) {
  const std::string phone = signIn("github", "phone");
  // Two hours after the phone's sign-in, so the laptop and Bob are created at 00:13:20. The read
  // at kT0 + 14400 is two hours later again, at 02:13:20, and each session making a request by
  // then is more than an hour past its recorded use.
  unixNow_ = kT0 + 7200;
  const std::string laptop = signIn("github", "laptop");
  const std::string bob = signInAs("apple", "bob", "bob's phone");
  unixNow_ = kT0 + 14400;

  // The guard refreshes the phone's last use (over an hour old) before the list is read.
  Response w = authed("GET", "/api/v1/devices", phone);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.body,
            "{\"devices\":[" +
                device(phone, "phone", "2023-11-14T22:13:20Z", "2023-11-15T02:13:20Z", true) + "," +
                device(laptop, "laptop", "2023-11-15T00:13:20Z", "2023-11-15T00:13:20Z", false) +
                "]}\n");
  EXPECT_EQ(w.body.find(idOf(bob)), std::string::npos);

  // Used at the same second, the newer session comes first; `current` follows the requester.
  Response fromLaptop = authed("HEAD", "/api/v1/devices", laptop);
  EXPECT_EQ(fromLaptop.status, 200);
  EXPECT_EQ(
      fromLaptop.body,
      "{\"devices\":[" +
          device(laptop, "laptop", "2023-11-15T00:13:20Z", "2023-11-15T02:13:20Z", true) + "," +
          device(phone, "phone", "2023-11-14T22:13:20Z", "2023-11-15T02:13:20Z", false) + "]}\n");

  Response bobs = authed("GET", "/api/v1/devices", bob);
  EXPECT_EQ(bobs.body,
            "{\"devices\":[" +
                device(bob, "bob's phone", "2023-11-15T00:13:20Z", "2023-11-15T02:13:20Z", true) +
                "]}\n");
  // The id tells nothing of the token or its stored hash.
  EXPECT_EQ(w.body.find(phone), std::string::npos);
  EXPECT_EQ(w.body.find(hashToken(phone)), std::string::npos);
}

// The list comes in pages: 100 devices unless `limit` says otherwise (1 to 1000), and while
// more follow, the answer's `next` (and its Link header) carries the cursor of the next page.
TEST_F(DevicesTest, TheListComesInPagesThatFollowOneAnother) {
  const std::string phone = signIn("github", "phone");
  // Only one session exists yet, so the query needs no condition to find this user's id.
  const std::string user = *db_.value("SELECT user_id FROM sessions");
  // Adds rows for `from` up to but not including `to`; the second call starts at 99 because a
  // repeated number would give the same hash again. One time is equal for all rows and the other
  // repeats every 40, so among 250 rows six or seven agree in both. Page ends fall inside such
  // groups, where a cursor made of times alone would skip or repeat devices. The values are given
  // by position, so a new column in sessions breaks this insert.
  auto addSessions = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      const std::string hash = hashToken("seeded-" + std::to_string(i));
      db_.exec("INSERT INTO sessions VALUES('" + hash + "', '" + user + "', 'd" +
               std::to_string(i) + "', " + std::to_string(kT0 - 9000) + ", " +
               std::to_string(kT0 - 9000 + i % 40) + ", '" + devicePublicID(hash) + "')");
    }
  };
  static const std::regex kId(R"re("id":"([^"]+)")re");
  static const std::regex kNext(R"re("next":"([^"]+)")re");
  auto ids = [](const std::string& body) {
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(body.begin(), body.end(), kId); it != std::sregex_iterator(); ++it) {
      out.push_back((*it)[1]);
    }
    return out;
  };
  // Gives "" when the body has no `next`, which is how the paging loop below knows the last page.
  auto next = [](const std::string& body) {
    std::smatch m;
    return std::regex_search(body, m, kNext) ? m[1].str() : std::string();
  };

  // A hundred devices in all: one page, as the list was before it had pages.
  addSessions(0, 99);
  Response all = authed("GET", "/api/v1/devices", phone);
  EXPECT_EQ(ids(all.body).size(), 100u);
  EXPECT_EQ(all.body.find("\"next\""), std::string::npos) << all.body;
  EXPECT_FALSE(all.header("Link"));

  addSessions(99, 250);
  const std::vector<std::string> whole = ids(authed("GET", "/api/v1/devices?limit=1000", phone).body);
  // 250 seeded sessions and the phone's. The single long page is the reference the paged reads are
  // compared with, so it must be complete before they start.
  ASSERT_EQ(whole.size(), 251u);
  EXPECT_EQ(std::vector<std::string>(whole.begin(), whole.begin() + 100), ids(authed("GET", "/api/v1/devices", phone).body));
  // An empty limit leaves the parameter out and gets pages of 100. For 251 devices, limit 7 makes
  // 35 full pages and one of 6, and limit 250 leaves a last page with a single device.
  for (const std::string limit : {"", "7", "100", "250"}) {
    SCOPED_TRACE("limit " + limit);
    std::vector<std::string> paged;
    std::string target = "/api/v1/devices" + (limit.empty() ? "" : "?limit=" + limit);
    // The bound stops a cursor that never moves on from looping without end; the longest walk here
    // takes 36 pages.
    for (int pages = 0; pages < 100; ++pages) {
      Response w = authed("GET", target, phone);
      ASSERT_EQ(w.status, 200) << w.body;
      const std::vector<std::string> page = ids(w.body);
      paged.insert(paged.end(), page.begin(), page.end());
      const std::string cursor = next(w.body);
      if (cursor.empty()) {
        EXPECT_FALSE(w.header("Link"));
        break;
      }
      // Only the last page may be short, so a page that carries a cursor must be full.
      EXPECT_EQ(page.size(), limit.empty() ? 100u : std::stoul(limit));
      target = "/api/v1/devices?" + (limit.empty() ? "" : "limit=" + limit + "&") + "cursor=" + cursor;
      // The Link target is compared as text with the one built here: the limit is repeated only
      // when the request gave one, and it stands before the cursor. The next round then requests
      // that same target.
      EXPECT_EQ(w.header("Link"), "<" + target + ">; rel=\"next\"");
    }
    EXPECT_EQ(paged, whole);
  }

  const std::string badLimit = errorBody("limit 必须是 1 到 1000 之间的整数");
  const std::string badCursor = errorBody("cursor 无效");
  const std::string undecodable = errorBody("参数不正确");
  // `body` is a reference, so the three messages must be named variables that outlive the table.
  // "%%%" fails when the query is decoded and gets the general message, before anyone looks at it
  // as a cursor. The last two rows are proper base64url whose contents are not a valid position.
  const struct {
    std::string query;
    const std::string& body;
  } refused[] = {
      {"limit=0", badLimit},   {"limit=1001", badLimit},      {"limit=-1", badLimit},
      {"limit=", badLimit},    {"limit=ten", badLimit},       {"limit=5x", badLimit},
      {"cursor=", badCursor},  {"cursor=%%%", undecodable},     {"cursor=bm90LWEtY3Vyc29y", badCursor},
      {"cursor=" + base64url("1.2.short"), badCursor},
      {"cursor=" + base64url("x.2." + std::string(22, 'A')), badCursor},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.query);
    Response w = authed("GET", "/api/v1/devices?" + c.query, phone);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.body, c.body);
  }
}

// An export of more sessions than one of its steps reads holds them all, in the list's order.
TEST_F(DevicesTest, TheExportOfALargeAccountHoldsEverySessionInTheListsOrder) {
  const std::string phone = signIn("github", "phone");
  const std::string user = *db_.value("SELECT user_id FROM sessions");
  // All the rows go in as one transaction, which has to be committed before the requests below
  // read the table.
  db_.exec("BEGIN");
  // Two full steps of the export and a part of a third, so the joins between steps are crossed
  // twice. Times repeat every 13 and every 50 rows, which puts many equal ones next to each other
  // at those joins.
  for (int i = 0; i < 2 * static_cast<int>(kExportStep) + 5; ++i) {
    const std::string hash = hashToken("seeded-" + std::to_string(i));
    db_.exec("INSERT INTO sessions VALUES('" + hash + "', '" + user + "', 'd', " +
             std::to_string(kT0 - 90'000 + i % 13) + ", " + std::to_string(kT0 - 9000 + i % 50) +
             ", '" + devicePublicID(hash) + "')");
  }
  db_.exec("COMMIT");
  static const std::regex kId(R"re("id":"([^"]+)")re");
  auto ids = [](const std::string& body) {
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(body.begin(), body.end(), kId); it != std::sregex_iterator(); ++it) {
      out.push_back((*it)[1]);
    }
    return out;
  };
  std::vector<std::string> listed;
  std::string target = "/api/v1/devices?limit=1000";
  // Ten pages of 1000 must be enough for 2 * kExportStep + 6 sessions; if kExportStep grows past
  // that, the size check below fails.
  for (int pages = 0; pages < 10; ++pages) {
    Response w = authed("GET", target, phone);
    const std::vector<std::string> page = ids(w.body);
    listed.insert(listed.end(), page.begin(), page.end());
    std::smatch next;
    if (!std::regex_search(w.body, next, std::regex(R"re("next":"([^"]+)")re"))) break;
    target = "/api/v1/devices?limit=1000&cursor=" + next[1].str();
  }
  ASSERT_EQ(listed.size(), 2 * kExportStep + 6);
  Response exported = authed("GET", "/api/v1/account/export", phone);
  ASSERT_EQ(exported.status, 200);
  std::vector<std::string> devices = ids(exported.body);
  // back() on an empty vector is undefined, so the test has to stop here if no id was found.
  ASSERT_FALSE(devices.empty());
  EXPECT_EQ(devices.back(), user);  // the export's "user" comes last
  // The pattern finds every "id" in the export, the user's too. With that one taken off, only the
  // sessions are left to compare with the list.
  devices.pop_back();
  EXPECT_EQ(devices, listed);
}

TEST_F(DevicesTest, DeletingADeviceEndsThatSessionOfThisUserOnly) {
  const std::string phone = signIn("github", "phone");
  const std::string laptop = signIn("github", "laptop");
  const std::string bob = signInAs("apple", "bob");

  Response deleted = authed("DELETE", "/api/v1/devices/" + idOf(laptop), phone);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  EXPECT_FALSE(deleted.header("Content-Type"));
  EXPECT_EQ(deleted.header("Cache-Control"), "no-store");
  EXPECT_EQ(authed("GET", "/api/v1/me", laptop).body, errorBody("登录已失效"));
  EXPECT_EQ(authed("GET", "/api/v1/me", phone).status, 200);

  std::string tooLong = idOf(phone) + "A";
  std::string upper = idOf(phone);
  // toupper is undefined for negative values other than EOF, and char may be signed, hence the
  // cast to unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each of these gets the same 404, so the answer for another user's device is no different from
  // the one for an id that does not exist. The stored hash and the token must not work in place of
  // the public id.
  const struct {
    const char* name;
    std::string id;
  } unknown[] = {
      {"the device just deleted", idOf(laptop)},
      {"another user's device", idOf(bob)},
      {"a session's stored hash", hashToken(phone)},
      {"a token", phone},
      {"too short", idOf(phone).substr(1)},
      {"too long", tooLong},
      {"the right length of other characters", std::string(kDeviceIDLength, '!')},
      {"an escaped slash", idOf(phone).substr(0, 19) + "%2F"},
      {"letters changed in case", upper},
  };
  for (const auto& c : unknown) {
    SCOPED_TRACE(c.name);
    Response w = authed("DELETE", "/api/v1/devices/" + c.id, phone);
    EXPECT_EQ(w.status, 404);
    EXPECT_EQ(w.body, errorBody("没有这个设备"));
  }
  EXPECT_EQ(authed("GET", "/api/v1/me", bob).status, 200);
  // Three sessions were made and one was deleted, so two left means that none of the refused
  // requests removed a row.
  EXPECT_EQ(db_.count("sessions"), 2);

  // A device may sign itself out this way too.
  EXPECT_EQ(authed("DELETE", "/api/v1/devices/" + idOf(phone), phone).status, 204);
  EXPECT_EQ(authed("GET", "/api/v1/me", phone).body, errorBody("登录已失效"));
}

TEST_F(DevicesTest, TheNewRoutesNeedASession) {
  // Every route is tried without a session and then with an unknown token, which have different
  // messages. The id of the DELETE has the right length but belongs to nobody: had the device been
  // looked up first, the answer would be the 404 text.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v1/devices"},
           {"HEAD", "/api/v1/devices"},
           {"DELETE", "/api/v1/devices/" + std::string(kDeviceIDLength, 'A')},
           {"GET", "/api/v1/account/export"}}) {
    SCOPED_TRACE(method + " " + target);
    EXPECT_EQ(serve({.method = method, .target = target}).body, errorBody("需要登录"));
    EXPECT_EQ(authed(method, target, "nope").body, errorBody("登录已失效"));
  }
}

TEST_F(DevicesTest, TheExportHoldsEverythingOfTheUserAndNothingOfAnother) {
  // The fake providers give one verified address, so the second provider links to the user.
  const std::string phone = signIn("github", "phone");
  // Ten seconds later, so that the laptop has the newer use and comes first in the export, at
  // 22:13:30.
  unixNow_ = kT0 + 10;
  const std::string laptop = signIn("google", "laptop");
  ASSERT_EQ(authed("PUT", "/api/v1/settings", laptop,
                   R"({"device":"laptop","document":{ "theme": "dark<>" }})")
                .status,
            200);
  const std::string bob = signInAs("apple", "bob", "bob's phone");
  ASSERT_EQ(authed("PUT", "/api/v1/settings", bob, R"({"document":{"bob":true}})").status, 200);
  std::string id;
  // readMembers gives the JSON text of a member, quotes included, which is why `id` is put into
  // the expected body below without quotes of its own.
  api_test::readMembers(authed("GET", "/api/v1/me", phone).body, {{"id", &id}});

  Response w = authed("GET", "/api/v1/account/export", phone);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.header("Content-Disposition"), "attachment; filename=\"vantrelle-export.json\"");
  EXPECT_EQ(w.header("Cache-Control"), "no-store");
  EXPECT_EQ(w.body,
            R"({"accounts":[{"email":"ada@example.test","provider":"github"},)"
            R"({"email":"ada@example.test","provider":"google"}],"devices":[)" +
                device(laptop, "laptop", "2023-11-14T22:13:30Z", "2023-11-14T22:13:30Z", false) +
                "," + device(phone, "phone", "2023-11-14T22:13:20Z", "2023-11-14T22:13:20Z", true) +
                R"(],"settings":{"device":"laptop","document":{"theme":"dark\u003c\u003e"},)"
                R"("updatedAt":"2023-11-14T22:13:30Z","version":1},)"
                R"("user":{"id":)" +
                id +
                R"(,"email":"ada@example.test","name":"Ada",)"
                R"("providers":["github","google"]}})"
                "\n");
  // Bob's label and his document both contain this word, so one search covers his device and his
  // settings.
  EXPECT_EQ(w.body.find("bob"), std::string::npos);

  // A user who never wrote a document: its settings are null.
  const std::string carol = signInAs("apple", "carol");
  Response empty = authed("GET", "/api/v1/account/export", carol);
  EXPECT_EQ(empty.status, 200);
  std::string settings, accounts;
  api_test::readMembers(empty.body, {{"settings", &settings}, {"accounts", &accounts}});
  // The member is present with the value null rather than left out, and an account without an
  // address has "" as its email.
  EXPECT_EQ(settings, "null");
  EXPECT_EQ(accounts, R"([{"email":"","provider":"apple"}])");
}

// Sessions refused after 30 idle days. last_used_at is refreshed only after more than an hour,
// so a session lasts 30 days and an hour from its last recorded use.
class IdleDevicesTest : public DevicesTest {
 protected:
  // Takes the place of the base SetUp and does not call it, so only github is configured here. The
  // store asks the lambda for the time whenever it needs it and so follows later changes to
  // unixNow_; the lambda holds `this`, and the store must not outlive the fixture.
  void SetUp() override {
    openStore(StoreOptions{.now =
                               [this] {
                                 return std::chrono::system_clock::time_point(
                                     std::chrono::seconds(unixNow_.load()));
                               },
                           .sessionIdleDays = 30});
    configure({"github"});
  }
  // In seconds: 30 * 86400 + 3600 = 2,595,600. The limit itself still counts as inside.
  static constexpr std::int64_t kLimit = 30 * 86400 + 3600;
};

TEST_F(IdleDevicesTest, ASessionIsRefusedOneSecondPastItsIdleLimit) {
  const std::string phone = signIn("github", "phone");
  const std::string laptop = signIn("github", "laptop");

  // The phone has to be used at this very second. Its last use then moves up to now, and one
  // second later it is 1 s old while the laptop, unused since kT0, is 2,595,601 s old and refused.
  unixNow_ = kT0 + kLimit;  // just inside: the use also refreshes it
  EXPECT_EQ(authed("GET", "/api/v1/me", phone).status, 200);
  unixNow_ = kT0 + kLimit + 1;  // just past for the laptop; the phone was used a second ago
  EXPECT_EQ(authed("GET", "/api/v1/me", laptop).body, errorBody("登录已失效"));
  // An expired session is gone for the user's other devices too: it can't be deleted by its id,
  // and the list below leaves it out.
  EXPECT_EQ(authed("DELETE", "/api/v1/devices/" + idOf(laptop), phone).body,
            errorBody("没有这个设备"));
  Response listed = authed("GET", "/api/v1/devices", phone);
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body.find(idOf(laptop)), std::string::npos) << listed.body;
  EXPECT_NE(listed.body.find(idOf(phone)), std::string::npos) << listed.body;
}

}  // namespace
}  // namespace vantrelle
