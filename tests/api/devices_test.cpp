// The device list, signing a device out by its id, the account export, and the optional idle
// lifetime of sessions, through ServeHTTP with two users.
#include <gtest/gtest.h>

#include "api_fixture.hpp"

namespace vantrelle {
namespace {

using api_test::ApiFixture;
using api_test::RawDb;

// Checks what a user can see and end of their own sessions, and what the export contains. Tests
// sign in one or more users, move the fixture's clock by hand, and compare whole JSON bodies, so
// timestamps, member order and list order all count. Expected device entries are computed from the
// session tokens the sign-ins return. The idle-limit tests reuse these helpers over a store opened
// with a limit. This constant must equal the fixture's starting value of unixNow_, because the
// first sign-ins happen before any test moves the clock.
constexpr std::int64_t kT0 = 1'700'000'000;  // 2023-11-14T22:13:20Z

class DevicesTest : public ApiFixture {
 protected:
  // Derives the id from the token's hash, so a test that holds only a token can name its device in
  // a URL or an expected body.
  static std::string idOf(const std::string& token) { return devicePublicID(hashToken(token)); }
  // Builds the entry exactly as the Server writes it, members in alphabetical order. The label is
  // inserted without escaping, so use only labels that need none in JSON.
  static std::string device(const std::string& token, const std::string& label,
                            const std::string& created, const std::string& lastUsed, bool current) {
    return R"({"createdAt":")" + created + R"(","current":)" + (current ? "true" : "false") +
           R"(,"device":")" + label + R"(","id":")" + idOf(token) + R"(","lastUsedAt":")" +
           lastUsed + "\"}";
  }
  RawDb db_{dbPath_};
};

TEST_F(DevicesTest, ListsTheUsersOwnSessionsNewestUseFirstWithTheRequestingOneMarked) {
  const std::string phone = signIn("github", "phone");
  // Two hours on: sessions made now carry 2023-11-15T00:13:20Z. The later step to 14400 gives
  // 02:13:20Z, which leaves every session more than an hour unused.
  unixNow_ = kT0 + 7200;
  const std::string laptop = signIn("github", "laptop");
  const std::string bob = signInAs("apple", "bob", "bob's phone");
  unixNow_ = kT0 + 14400;

  // The guard refreshes the phone's last use (over an hour old) before the list is read.
  Response w = authed("GET", "/api/v1/devices", phone);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8");
  // Only the phone has made a request since the clock moved, so its last use is now 02:13:20Z and
  // it leads; the laptop still shows the time of its sign-in.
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
  // Bob's own request refreshed his last use; the earlier requests by the other user did not touch
  // it.
  EXPECT_EQ(bobs.body,
            "{\"devices\":[" +
                device(bob, "bob's phone", "2023-11-15T00:13:20Z", "2023-11-15T02:13:20Z", true) +
                "]}\n");
  // The id tells nothing of the token or its stored hash.
  EXPECT_EQ(w.body.find(phone), std::string::npos);
  EXPECT_EQ(w.body.find(hashToken(phone)), std::string::npos);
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
  // The laptop's token is refused on its very next request, while the phone that asked for the
  // deletion stays signed in.
  EXPECT_EQ(authed("GET", "/api/v1/me", laptop).body, errorBody("登录已失效"));
  EXPECT_EQ(authed("GET", "/api/v1/me", phone).status, 200);

  std::string tooLong = idOf(phone) + "A";
  std::string upper = idOf(phone);
  // The cast matters because std::toupper is undefined for negative values other than EOF, and
  // plain char may be signed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Every row must get the same 404, so the answer does not tell another user's device from one
  // that never existed. Several ids are made from the phone's own, and the phone sends the
  // requests: a match that was too loose would sign it out, and the following rows would fail too.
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
  // Three sign-ins less the one deletion: the laptop's row is really gone, and none of the refused
  // ids removed another.
  EXPECT_EQ(db_.count("sessions"), 2);

  // A device may sign itself out this way too.
  EXPECT_EQ(authed("DELETE", "/api/v1/devices/" + idOf(phone), phone).status, 204);
  EXPECT_EQ(authed("GET", "/api/v1/me", phone).body, errorBody("登录已失效"));
}

TEST_F(DevicesTest, TheNewRoutesNeedASession) {
  // The DELETE id has the right length, so it is the missing session that decides the answer and
  // not the form of the id. No token and an unknown token get different messages.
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
  // Ten seconds separate the two sign-ins, enough to put the laptop first in the list. It is under
  // an hour, so the phone's requests below leave its last use at 22:13:20Z.
  unixNow_ = kT0 + 10;
  const std::string laptop = signIn("google", "laptop");
  ASSERT_EQ(authed("PUT", "/api/v1/settings", laptop,
                   R"({"device":"laptop","document":{ "theme": "dark<>" }})")
                .status,
            200);
  const std::string bob = signInAs("apple", "bob", "bob's phone");
  ASSERT_EQ(authed("PUT", "/api/v1/settings", bob, R"({"document":{"bob":true}})").status, 200);
  std::string id;
  // readMembers() gives the raw JSON text of the value, so it goes into the expected body below as
  // it is, with no quotes added.
  api_test::readMembers(authed("GET", "/api/v1/me", phone).body, {{"id", &id}});

  Response w = authed("GET", "/api/v1/account/export", phone);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.header("Content-Disposition"), "attachment; filename=\"vantrelle-export.json\"");
  EXPECT_EQ(w.header("Cache-Control"), "no-store");
  // The document was sent with spaces and a literal <>, and comes back compact with both
  // characters escaped. The phone is marked current because it asks for the export, though the
  // laptop wrote the settings.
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
  // Covers Bob's device label and his document at once, since both contain his name.
  EXPECT_EQ(w.body.find("bob"), std::string::npos);

  // A user who never wrote a document: its settings are null.
  const std::string carol = signInAs("apple", "carol");
  // The apple provider now answers with Carol's subject and no e-mail, so this is a third user and
  // not Bob again.
  Response empty = authed("GET", "/api/v1/account/export", carol);
  EXPECT_EQ(empty.status, 200);
  std::string settings, accounts;
  api_test::readMembers(empty.body, {{"settings", &settings}, {"accounts", &accounts}});
  EXPECT_EQ(settings, "null");
  EXPECT_EQ(accounts, R"([{"email":"","provider":"apple"}])");
}

// Sessions refused after 30 idle days. last_used_at is refreshed only after more than an hour,
// so a session lasts 30 days and an hour from its last recorded use.
class IdleDevicesTest : public DevicesTest {
 protected:
  // Replaces the base SetUp() and does not call it, since the limit has to be given when the store
  // is opened. openStore() must come first: configure() builds the Server over the queue it
  // creates.
  void SetUp() override {
    openStore(StoreOptions{.now =
                               [this] {
                                 return std::chrono::system_clock::time_point(
                                     std::chrono::seconds(unixNow_.load()));
                               },
                           .sessionIdleDays = 30});
    configure({"github"});
  }
  // 2,592,000 seconds for the 30 days and 3,600 for the hour: 2,595,600 in all.
  static constexpr std::int64_t kLimit = 30 * 86400 + 3600;
};

// Two sessions are needed because an accepted request renews the one that made it: the phone tests
// the last allowed second, the laptop, unused since kT0, the second after it.
TEST_F(IdleDevicesTest, ASessionIsRefusedOneSecondPastItsIdleLimit) {
  const std::string phone = signIn("github", "phone");
  const std::string laptop = signIn("github", "laptop");

  unixNow_ = kT0 + kLimit;  // just inside: the use also refreshes it
  EXPECT_EQ(authed("GET", "/api/v1/me", phone).status, 200);
  unixNow_ = kT0 + kLimit + 1;  // just past for the laptop; the phone was used a second ago
  EXPECT_EQ(authed("GET", "/api/v1/me", laptop).body, errorBody("登录已失效"));
  // To the user's other devices an expired session is the same as a deleted one: it cannot be
  // signed out, and the list below leaves it out.
  EXPECT_EQ(authed("DELETE", "/api/v1/devices/" + idOf(laptop), phone).body,
            errorBody("没有这个设备"));
  Response listed = authed("GET", "/api/v1/devices", phone);
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body.find(idOf(laptop)), std::string::npos) << listed.body;
  EXPECT_NE(listed.body.find(idOf(phone)), std::string::npos) << listed.body;
}

}  // namespace
}  // namespace vantrelle
