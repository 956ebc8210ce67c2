// Devices: a user's sessions under public ids that are not their tokens, the sign-out of one of
// them by that id, and the optional idle lifetime of sessions.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "store_fixture.hpp"

namespace vantrelle::testing_store {
namespace {

class DevicesTest : public StoreTest {
 protected:
  std::string session(const std::string& user, const std::string& label) {
    auto token = store_->CreateSession(user, label);
    EXPECT_TRUE(token) << token.error().message;
    return token ? *token : std::string();
  }
  // Sets a session's stored times, relative to now.
  void setTimes(const std::string& token, std::int64_t createdAgo, std::int64_t usedAgo) {
    raw_->exec(fmt::format(
        "UPDATE sessions SET created_at = {}, last_used_at = {} WHERE token_hash = '{}'",
        now() - createdAgo, now() - usedAgo, hashToken(token)));
  }
  // Every device of `user`, page after page of `limit`.
  std::vector<Device> allOf(const std::string& user, std::size_t limit = kMaxDevicePage) {
    std::vector<Device> all;
    DevicePageQuery query{.limit = limit};
    for (int pages = 0; pages < 10'000; ++pages) {
      auto page = store_->ListSessions(user, query);
      EXPECT_TRUE(page) << page.error().message;
      if (!page) break;
      EXPECT_LE(page->Devices.size(), limit);
      all.insert(all.end(), page->Devices.begin(), page->Devices.end());
      if (!page->Next) break;
      EXPECT_EQ(page->Devices.size(), limit);  // only the last page is short
      query.after = page->Next;
    }
    return all;
  }
  std::vector<std::string> idsOf(const std::string& user, std::size_t limit = kMaxDevicePage) {
    std::vector<std::string> ids;
    for (const Device& device : allOf(user, limit)) ids.push_back(device.ID);
    return ids;
  }
  static std::string idOf(const std::string& token) { return devicePublicID(hashToken(token)); }
};

TEST_F(DevicesTest, ThePublicIDIsAFixedOneWayDigestOfTheStoredHash) {
  // A known answer: ids must not change between releases, or every device list shifts.
  const std::string hash = hashToken("token-1");
  // Checks the input first: a change in hashToken stops the test here and is not mistaken for a
  // change in the id.
  ASSERT_EQ(hash, "3f08aace122ee2368432c1ca23a049bc640bafbf00fdf33a52429f38ba12dbf9");
  EXPECT_EQ(devicePublicID(hash), "u9b1bPiS4n3dcob7zVnMLQ");
  // Nothing of the hash shows through: not the hash's own digest, nor any piece of it.
  const Sha256Digest plain = sha256(hash);
  // The plain digest is cut to 16 bytes, which gives 22 base64url characters like the id. Uncut,
  // the two would differ by length alone and the check would prove nothing.
  EXPECT_NE(devicePublicID(hash),
            base64url(std::string_view(reinterpret_cast<const char*>(plain.data()), 16)));
  // Slides a window of 8 characters over the 64 of the hash, from position 0 to 56. Adding 8 on
  // the left avoids a subtraction that would wrap for a shorter string.
  for (std::size_t at = 0; at + 8 <= hash.size(); ++at) {
    EXPECT_EQ(devicePublicID(hash).find(hash.substr(at, 8)), std::string::npos);
  }
  EXPECT_NE(devicePublicID(hashToken("token-2")), devicePublicID(hash));
}

TEST_F(DevicesTest, ListsOnlyTheUsersOwnSessionsMostRecentlyUsedFirst) {
  const std::string ann = signUp("github", "1");
  const std::string bob = signUp("github", "2");
  const std::string phone = session(ann, "Ann's phone");
  const std::string laptop = session(ann, "");
  const std::string tablet = session(ann, "tablet");
  const std::string old = session(ann, "old");
  const std::string bobs = session(bob, "Bob's phone");
  setTimes(phone, 500, 100);
  setTimes(laptop, 900, 10);
  setTimes(tablet, 800, 100);  // used when the phone was, created earlier
  setTimes(old, 90'000, 80'000);

  const std::vector<Device> all = allOf(ann);
  const std::vector<Device>* devices = &all;
  const struct {
    const std::string& token;
    const char* label;
    std::int64_t createdAgo, usedAgo;
  } expected[] = {{laptop, "", 900, 10},
                  {phone, "Ann's phone", 500, 100},
                  {tablet, "tablet", 800, 100},
                  {old, "old", 90'000, 80'000}};
  ASSERT_EQ(devices->size(), std::size(expected));
  for (std::size_t i = 0; i < devices->size(); ++i) {
    SCOPED_TRACE(i);
    const Device& device = (*devices)[i];
    EXPECT_EQ(device.ID, idOf(expected[i].token));
    EXPECT_TRUE(std::regex_match(device.ID, std::regex("[A-Za-z0-9_-]{22}"))) << device.ID;
    EXPECT_EQ(device.Label, expected[i].label);
    EXPECT_EQ(device.CreatedAt.time_since_epoch().count(), now() - expected[i].createdAgo);
    EXPECT_EQ(device.LastUsedAt.time_since_epoch().count(), now() - expected[i].usedAgo);
  }
  EXPECT_EQ(idsOf(bob), std::vector<std::string>{idOf(bobs)});
  EXPECT_EQ(idsOf("no such user"), std::vector<std::string>{});
}

TEST_F(DevicesTest, SessionsUsedAndCreatedTogetherAreOrderedByID) {
  const std::string ann = signUp("github", "1");
  std::vector<std::string> ids;
  // The clock is not moved between the sessions, so both times are equal and only the id is left
  // to order them.
  for (int i = 0; i < 6; ++i) ids.push_back(idOf(session(ann, "same")));
  std::ranges::sort(ids);
  EXPECT_EQ(idsOf(ann), ids);
  EXPECT_EQ(idsOf(ann), ids);  // and the same every time
}

// Pages of every size put together are the whole list in its order, ties across page ends
// included: the cursor holds the last device's place exactly.
TEST_F(DevicesTest, PagesOfAnySizeMakeUpTheWholeListInItsOrder) {
  const std::string ann = signUp("github", "1");
  const std::string bob = signUp("github", "2");
  std::vector<std::string> tokens;
  // Groups that share a last use, and within those, creation times; five share both.
  const std::pair<std::int64_t, std::int64_t> times[] = {
      {900, 10}, {800, 10}, {800, 10}, {800, 10}, {800, 10}, {800, 10}, {700, 10},
      {500, 100}, {400, 100}, {900, 900}, {950, 900}, {950, 900}, {90'000, 80'000}};
  for (const auto& [created, used] : times) {
    tokens.push_back(session(ann, "d"));
    setTimes(tokens.back(), created, used);
  }
  setTimes(session(bob, "bob"), 800, 10);  // another user's, among Ann's ties
  std::vector<Device> expected = allOf(ann, kMaxDevicePage);
  ASSERT_EQ(expected.size(), std::size(times));
  EXPECT_TRUE(std::ranges::is_sorted(expected, listedBefore));
  for (std::size_t limit : {1u, 2u, 3u, 4u, 5u, 12u, 13u, 14u}) {
    SCOPED_TRACE(limit);
    const std::vector<Device> paged = allOf(ann, limit);
    ASSERT_EQ(paged.size(), expected.size());
    for (std::size_t i = 0; i < paged.size(); ++i) EXPECT_EQ(paged[i].ID, expected[i].ID) << i;
  }
  auto one = store_->ListSessions(ann, {.limit = std::size(times)});
  ASSERT_TRUE(one);
  EXPECT_FALSE(one->Next);  // a page that holds the rest has no next
}

TEST_F(DevicesTest, DeletingByIDEndsThatSessionOfThatUserOnly) {
  const std::string ann = signUp("github", "1");
  const std::string bob = signUp("github", "2");
  const std::string phone = session(ann, "phone");
  const std::string laptop = session(ann, "laptop");
  const std::string bobs = session(bob, "phone");

  // Another user's id, and ids of every wrong shape, end nothing.
  const std::string bad[] = {idOf(bobs),
                             "",
                             "x",
                             idOf(phone) + "A",
                             idOf(phone).substr(1),
                             std::string(22, '!'),
                             phone,
                             hashToken(phone),
                             idOf(phone).substr(0, 21) + "\n"};
  for (const std::string& id : bad) {
    SCOPED_TRACE(id);
    auto deleted = store_->DeleteSessionByID(ann, id);
    ASSERT_FALSE(deleted);
    EXPECT_TRUE(deleted.error().isNotFound()) << deleted.error().message;
  }
  EXPECT_EQ(raw_->count("sessions"), 3);

  ASSERT_TRUE(store_->DeleteSessionByID(ann, idOf(phone)));
  auto gone = store_->UserForToken(TokenHash::of(phone));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().isNotFound());
  EXPECT_TRUE(store_->UserForToken(TokenHash::of(laptop)));
  EXPECT_TRUE(store_->UserForToken(TokenHash::of(bobs)));
  EXPECT_EQ(idsOf(ann), std::vector<std::string>{idOf(laptop)});
  // Once ended, the id is not one of the user's sessions any more.
  auto again = store_->DeleteSessionByID(ann, idOf(phone));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().isNotFound());
}

TEST_F(DevicesTest, DeletingByIDThroughTheQueueIsAWriteLikeAnyOther) {
  const std::string ann = signUp("github", "1");
  const std::string phone = session(ann, "phone");
  StoreQueue& queue = startQueue();
  auto listed = queue.readSync([&](Store& store) { return store.ListSessions(ann, {}); });
  ASSERT_TRUE(listed && listed->Devices.size() == 1u);
  EXPECT_FALSE(listed->Next);
  const std::string id = listed->Devices[0].ID;
  EXPECT_TRUE(queue.writeSync([&](Store& store) { return store.DeleteSessionByID(ann, id); }));
  auto after =
      queue.readSync([&](Store& store) { return store.UserForToken(TokenHash::of(phone)); });
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().isNotFound());
}

// Sessions with an idle limit of 30 days. last_used_at is refreshed only after more than an
// hour, so the limit counts from the stored time plus that hour.
class IdleSessionsTest : public DevicesTest {
 protected:
  static constexpr std::int64_t kDays = 30;
  // 30 * 86400 + 3600 = 2,595,600 seconds. A session idle for exactly this long is still valid.
  static constexpr std::int64_t kLimit = kDays * 86400 + 3600;

  void SetUp() override {
    // The idle limit is an option given when the store is opened, so the store is opened again on
    // the same file.
    auto reopened = OpenStore(
        path_, StoreOptions{.now = [this] { return clock_.now(); }, .sessionIdleDays = kDays});
    ASSERT_TRUE(reopened) << reopened.error().message;
    store_ = std::move(*reopened);
    ann_ = signUp("github", "1");
    bob_ = signUp("github", "2");
  }
  // Reads the table directly because UserForToken could refresh the very time being checked. The
  // session's row must exist.
  std::string lastUsed(const std::string& token) {
    return *raw_->value("SELECT last_used_at FROM sessions WHERE token_hash = '" +
                        hashToken(token) + "'");
  }
  std::string ann_, bob_;
};

TEST_F(IdleSessionsTest, ASessionIsRefusedOneSecondPastTheLimitAndNotRefreshed) {
  const struct {
    std::int64_t idle;
    bool valid;
  } cases[] = {{0, true}, {3601, true}, {kLimit - 1, true}, {kLimit, true},
               {kLimit + 1, false}, {10 * kLimit, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.idle);
    const std::string token = session(ann_, "phone");
    setTimes(token, c.idle, c.idle);
    auto user = store_->UserForToken(TokenHash::of(token));
    EXPECT_EQ(user.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(user->ID, ann_);
      EXPECT_EQ(user->SessionDevice, "phone");
      EXPECT_EQ(lastUsed(token), std::to_string(c.idle > 3600 ? now() : now() - c.idle));
    } else {
      EXPECT_TRUE(user.error().isNotFound()) << user.error().message;
      EXPECT_EQ(lastUsed(token), std::to_string(now() - c.idle));  // not brought back to life
    }
  }
}

TEST_F(IdleSessionsTest, ASessionLastsTheWholeLimitAfterAUseThatDidNotRefreshIt) {
  const std::int64_t start = now();
  const std::string first = session(ann_, "phone");
  const std::string second = session(ann_, "laptop");
  clock_.setSeconds(start + 3600);  // both used again: exactly an hour, so not refreshed
  for (const std::string& token : {first, second}) {
    ASSERT_TRUE(store_->UserForToken(TokenHash::of(token)));
    ASSERT_EQ(lastUsed(token), std::to_string(start));
  }
  clock_.setSeconds(start + 3600 + kDays * 86400);  // 30 days after that use
  EXPECT_TRUE(store_->UserForToken(TokenHash::of(first)));
  clock_.setSeconds(start + 3600 + kDays * 86400 + 1);
  auto expired = store_->UserForToken(TokenHash::of(second));
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().isNotFound());
}

TEST_F(IdleSessionsTest, ExpiredSessionsAreNotListedNorDeletableAndThePurgeRemovesThem) {
  const std::string edge = session(ann_, "edge");
  const std::string expired = session(ann_, "expired");
  const std::string fresh = session(ann_, "fresh");
  const std::string bobs = session(bob_, "bob");
  setTimes(edge, kLimit, kLimit);
  setTimes(expired, kLimit + 1, kLimit + 1);
  setTimes(bobs, kLimit + 1, kLimit + 1);
  // The session exactly at the limit is still listed, after the fresh one, which was used later.
  EXPECT_EQ(idsOf(ann_), (std::vector<std::string>{idOf(fresh), idOf(edge)}));
  EXPECT_EQ(idsOf(bob_), std::vector<std::string>{});
  // The expired row is still in the table at this point, yet its id is answered as not found.
  auto deleted = store_->DeleteSessionByID(ann_, idOf(expired));
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().isNotFound());

  ::testing::internal::CaptureStderr();
  // A purge that fails writes to stderr, so empty output means that none did.
  store_->expire();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Looks at the table itself, since the listing hid the expired sessions even before the purge.
  EXPECT_EQ(raw_->rows("SELECT device FROM sessions ORDER BY device"),
            (std::vector<std::vector<std::string>>{{"edge"}, {"fresh"}}));
}

TEST_F(IdleSessionsTest, AFailingSessionPurgeIsLoggedAndTheOthersStillRun) {
  // An old login for the purge to remove, to show that it still runs when the one for sessions
  // fails.
  raw_->exec("INSERT INTO logins VALUES('old', 'github', 'c', 0)");
  // Aborts every delete on sessions; the text boom should turn up in the log line.
  raw_->exec("CREATE TRIGGER no_purge BEFORE DELETE ON sessions BEGIN SELECT RAISE(ABORT,'boom'); END");
  setTimes(session(ann_, "expired"), kLimit + 1, kLimit + 1);
  ::testing::internal::CaptureStderr();
  store_->expire();
  // regex_match must cover the whole output, so exactly one line is allowed: two fields without
  // spaces, then the message naming the table and the cause.
  EXPECT_TRUE(std::regex_match(::testing::internal::GetCapturedStderr(),
                               std::regex(R"(\S+ \S+ 清理 sessions 失败：boom\n)")));
  // The aborted delete leaves the expired session in place, while the login is gone.
  EXPECT_EQ(raw_->count("sessions"), 1);
  EXPECT_EQ(raw_->count("logins"), 0);
}

// Without a limit (the default) a session never expires and the purge leaves every one.
TEST_F(DevicesTest, WithoutAnIdleLimitSessionsNeverExpire) {
  const std::string ann = signUp("github", "1");
  const std::string token = session(ann, "phone");
  setTimes(token, 20 * 365 * 86400, 20 * 365 * 86400);
  store_->expire();
  EXPECT_EQ(idsOf(ann), std::vector<std::string>{idOf(token)});
  EXPECT_TRUE(store_->UserForToken(TokenHash::of(token)));
}

}  // namespace
}  // namespace vantrelle::testing_store
