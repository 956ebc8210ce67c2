// The store contract, run against both stores: what every caller may rely on, whichever
// database is behind the Store.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <numeric>
#include <thread>

#include "pg_server.hpp"
#include "store/postgres.hpp"
#include "store_fixture.hpp"

namespace vantrelle::testing_store {
namespace {

// Runs one set of behaviour checks against both a SQLite and a PostgreSQL store. This enum is the
// test parameter: the fixture reads it to choose which store to open, and the suite at the end of
// the fixture instantiates each test once per value. The tests see the database only through the
// Store interface, so they hold whatever the schema is. Time comes from a clock the fixture owns,
// and the tests step it forward or back to reach expiry limits without waiting. Calls go straight
// to the store on the test's thread, except in the test that puts a StoreQueue in front of it.
enum class Engine { sqlite, postgres };

class ContractTest : public ::testing::TestWithParam<Engine> {
 protected:
  // A store that cannot be opened leaves a null pointer here and a recorded failure, but the test
  // body still runs. That is why each test starts by asserting `store_` before it uses it.
  void SetUp() override { store_ = open(); }

  // Opens the store for the current parameter on this test's own database. A second call within a
  // test reaches the same file or the same PostgreSQL database, so a test can reopen it with other
  // options, as the idle session test does.
  std::unique_ptr<Store> open(int sessionIdleDays = 0) {
    // The lambda reads `clock_` at each call, not once, so moving the clock after the store is
    // open takes effect at once. It holds `this`, so the store must not outlive the fixture.
    StoreOptions options{.now = [this] { return clock_.now(); },
                         .sessionIdleDays = sessionIdleDays};
    // Only the chosen branch is evaluated: the options are moved once, and a SQLite run never asks
    // for a PostgreSQL database.
    Result<std::unique_ptr<Store>> opened =
        GetParam() == Engine::sqlite
            ? OpenStore((dir_.path() / "sync.db").string(), std::move(options))
            : OpenPostgresStore(database(), std::move(options), PostgresOptions{.poolSize = 2});
    if (!opened) {
      // ASSERT macros return void and cannot be used in a function that returns a value, so the
      // failure is recorded by hand and null is returned.
      ADD_FAILURE() << "open: " << opened.error().message;
      return nullptr;
    }
    return std::move(*opened);
  }

  // The test's PostgreSQL database, made on first use.
  const std::string& database() {
    // An empty string means no database has been made yet. Keeping the URI makes a reopened store
    // find the same data instead of a fresh, empty database.
    if (uri_.empty()) uri_ = test::PgServer::shared().freshDatabase();
    return uri_;
  }

  // Signs in a GitHub identity and returns the user's id. The subject tells users apart, so a test
  // needs a different one for each user it wants. On failure it records the error and returns an
  // empty id, and the test goes on.
  std::string newUser(const std::string& subject) {
    auto user = store_->UpsertUser(identity("github", subject));
    EXPECT_TRUE(user) << user.error().message;
    return user ? user->ID : "";
  }

  test::TempDir dir_;
  std::string uri_;
  TestClock clock_;
  // Declared last so that it is destroyed first: the store goes while the clock its options refer
  // to and the directory holding the SQLite file still exist.
  std::unique_ptr<Store> store_;
};

INSTANTIATE_TEST_SUITE_P(Stores, ContractTest, ::testing::Values(Engine::sqlite, Engine::postgres),
                         [](const auto& info) {
                           // Names the two runs in the test output instead of numbering them.
                           // GoogleTest accepts only letters, digits and underscores in such a
                           // name, and it must be unique within the suite.
                           return info.param == Engine::sqlite ? "SQLite" : "PostgreSQL";
                         });

TEST_P(ContractTest, HandoffRecordsAreTakenOnceAndExpire) {
  ASSERT_TRUE(store_);
  auto state = store_->CreateLogin("github", "challenge-1");
  ASSERT_TRUE(state) << state.error().message;
  auto login = store_->TakeLogin(*state);
  ASSERT_TRUE(login) << login.error().message;
  EXPECT_EQ(login->Provider, "github");
  EXPECT_EQ(login->Challenge, "challenge-1");
  EXPECT_EQ(login->CreatedAt.time_since_epoch().count(), clock_.seconds());
  // A record already taken and one never made give the same answer, so a caller cannot tell a
  // replay from a wrong key.
  EXPECT_TRUE(store_->TakeLogin(*state).error().isNotFound());
  EXPECT_TRUE(store_->TakeLogin("never-made").error().isNotFound());

  auto stale = store_->CreateLogin("google", "c");
  ASSERT_TRUE(stale);
  // Age counts from each record's own creation. The login is refused here at 601 seconds old; the
  // last exchange below is made at this later time and refused 301 seconds after that.
  clock_.setSeconds(clock_.seconds() + 601);
  EXPECT_TRUE(store_->TakeLogin(*stale).error().isNotFound());

  const std::string user = newUser("1");
  // The missing user is reported when the exchange is created, not later when somebody tries to
  // take it.
  EXPECT_TRUE(store_->CreateExchange("no-such-user", "c").error().isNotFound());
  auto code = store_->CreateExchange(user, "challenge-2");
  ASSERT_TRUE(code) << code.error().message;
  auto exchange = store_->TakeExchange(*code);
  ASSERT_TRUE(exchange) << exchange.error().message;
  EXPECT_EQ(exchange->UserID, user);
  EXPECT_EQ(exchange->Challenge, "challenge-2");
  EXPECT_TRUE(store_->TakeExchange(*code).error().isNotFound());
  auto late = store_->CreateExchange(user, "c");
  ASSERT_TRUE(late);
  clock_.setSeconds(clock_.seconds() + 301);
  EXPECT_TRUE(store_->TakeExchange(*late).error().isNotFound());
}

TEST_P(ContractTest, UsersAreFoundLinkedByVerifiedEmailAndRefreshed) {
  ASSERT_TRUE(store_);
  auto first = store_->UpsertUser(identity("github", "7", "a@example.com", true, "Ann", "pic1"));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->Providers, std::vector<std::string>{"github"});

  // Provider and subject alone identify the account: the same pair with another verified e-mail
  // still finds the first user.
  auto again = store_->UpsertUser(identity("github", "7", "other@example.com", true, "Bob", ""));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, first->ID);
  EXPECT_EQ(again->Email, "a@example.com");  // a set e-mail and name stay
  EXPECT_EQ(again->Name, "Ann");
  EXPECT_EQ(again->Avatar, "pic1");  // an empty avatar leaves the old one

  // A new provider with the same verified e-mail joins the existing user, and its non-empty avatar
  // replaces the old one.
  auto linked = store_->UpsertUser(identity("google", "g7", "a@example.com", true, "", "pic2"));
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->ID, first->ID);
  EXPECT_EQ(linked->Avatar, "pic2");
  EXPECT_EQ(linked->Providers, (std::vector<std::string>{"github", "google"}));

  // The same address without verification must not link. Otherwise anyone who could claim an
  // address at some provider would get into its owner's account.
  auto unverified = store_->UpsertUser(identity("apple", "a7", "a@example.com", false));
  ASSERT_TRUE(unverified);
  EXPECT_NE(unverified->ID, first->ID);

  auto read = store_->GetUser(first->ID);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Providers, (std::vector<std::string>{"github", "google"}));
  EXPECT_TRUE(store_->GetUser("nobody").error().isNotFound());
}

TEST_P(ContractTest, SessionsAreListedNewestUseFirstAndEndedById) {
  ASSERT_TRUE(store_);
  const std::string user = newUser("1");
  const std::string other = newUser("2");
  EXPECT_TRUE(store_->CreateSession("no-such-user", "x").error().isNotFound());
  auto phone = store_->CreateSession(user, "phone");
  ASSERT_TRUE(phone) << phone.error().message;
  clock_.setSeconds(clock_.seconds() + 10);
  auto tablet = store_->CreateSession(user, "tablet");
  ASSERT_TRUE(tablet);
  auto others = store_->CreateSession(other, "");
  ASSERT_TRUE(others);

  auto me = store_->UserForToken(TokenHash::of(*phone));
  ASSERT_TRUE(me) << me.error().message;
  EXPECT_EQ(me->ID, user);
  EXPECT_EQ(me->Providers, std::vector<std::string>{"github"});
  EXPECT_EQ(me->SessionDevice, "phone");
  // The empty `User` stands in for a failed lookup, so an error shows up as a wrong device name.
  // That does not work for the unnamed session below, whose expected name is itself empty, so its
  // result is asserted first.
  EXPECT_EQ(store_->UserForToken(TokenHash::of(*tablet)).value_or(User{}).SessionDevice, "tablet");
  auto unnamed = store_->UserForToken(TokenHash::of(*others));
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->ID, other);
  EXPECT_EQ(unnamed->SessionDevice, "");
  EXPECT_TRUE(store_->UserForToken(TokenHash::of("not-a-token")).error().isNotFound());

  auto page = store_->ListSessions(user, {});
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_FALSE(page->Next);
  // Points into `page`, which is a snapshot: the deletions below do not change it, but assigning
  // to `page` would invalidate the ids read from it later.
  const std::vector<Device>* devices = &page->Devices;
  ASSERT_EQ(devices->size(), 2u);
  // The tablet's session was created ten seconds after the phone's. The lookup of the phone's
  // token above did not put the phone ahead of it.
  EXPECT_EQ((*devices)[0].Label, "tablet");
  EXPECT_EQ((*devices)[1].Label, "phone");
  EXPECT_EQ((*devices)[1].ID, devicePublicID(hashToken(*phone)));

  // Another user's device, an id of the wrong shape: neither is this user's.
  const std::string othersID = devicePublicID(hashToken(*others));
  EXPECT_TRUE(store_->DeleteSessionByID(user, othersID).error().isNotFound());
  EXPECT_TRUE(store_->DeleteSessionByID(user, "short").error().isNotFound());
  ASSERT_TRUE(store_->DeleteSessionByID(user, (*devices)[0].ID));
  EXPECT_TRUE(store_->UserForToken(TokenHash::of(*tablet)).error().isNotFound());
  // The refused deletions above must not have ended the other user's session.
  EXPECT_TRUE(store_->UserForToken(TokenHash::of(*others)));

  ASSERT_TRUE(store_->DeleteSession(TokenHash::of(*phone)));
  EXPECT_TRUE(store_->UserForToken(TokenHash::of(*phone)).error().isNotFound());
  EXPECT_TRUE(store_->ListSessions(user, {})->Devices.empty());
}

// Sessions with every kind of tie: all of a page size's pages put together are the whole list
// in its order, so a cursor holds its device's place exactly on either store (ids compare as
// bytes, whatever the database's locale).
TEST_P(ContractTest, PagesOfAnySizeMakeUpTheWholeListInItsOrder) {
  ASSERT_TRUE(store_);
  const std::string user = newUser("1");
  const std::string other = newUser("2");
  const std::int64_t start = clock_.seconds();
  std::vector<std::string> tokens;
  // Twelve sessions in three groups of equal creation time: indexes 0 to 7 at the start, 8 to 10
  // ten seconds later, and 11 at twenty seconds.
  for (const std::int64_t created : {0, 0, 0, 0, 0, 0, 0, 0, 10, 10, 10, 20}) {
    clock_.setSeconds(start + created);
    tokens.push_back(*store_->CreateSession(user, "d"));
  }
  ASSERT_TRUE(store_->CreateSession(other, "other"));  // among the ties, but not this user's
  // Two of the first second and two of the second used again: same last use, other creations.
  clock_.setSeconds(start + 4000);
  // These four now share the newest last use but come from two creation times, so the order must
  // also be settled within a tie. Behind them come session 11, session 10 and then the six left
  // from the first second.
  for (const std::size_t used : {0u, 1u, 8u, 9u}) {
    ASSERT_TRUE(store_->UserForToken(TokenHash::of(tokens[used])));
  }

  auto whole = store_->ListSessions(user, {.limit = kMaxDevicePage, .after = std::nullopt});
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_FALSE(whole->Next);
  ASSERT_EQ(whole->Devices.size(), tokens.size());
  // The store sorts in its own database, so its order is compared with the one `listedBefore`
  // defines in C++.
  EXPECT_TRUE(std::ranges::is_sorted(whole->Devices, listedBefore));
  // The small limits end pages in the middle of a tie, 11 leaves one session for a second page,
  // and 12 fits the list exactly.
  for (const std::size_t limit : {1u, 2u, 3u, 5u, 11u, 12u}) {
    SCOPED_TRACE(limit);
    std::vector<std::string> paged;
    DevicePageQuery query{.limit = limit, .after = std::nullopt};
    // Allows 13 pages where a limit of 1 needs 12. The bound ends the loop if a cursor never
    // advances, and the size check below then fails.
    for (std::size_t pages = 0; pages <= tokens.size(); ++pages) {
      auto page = store_->ListSessions(user, query);
      ASSERT_TRUE(page) << page.error().message;
      EXPECT_LE(page->Devices.size(), limit);
      for (const Device& device : page->Devices) paged.push_back(device.ID);
      if (!page->Next) break;
      query.after = page->Next;
    }
    // Must stop the test on a mismatch, because the loop below uses indexes of `paged` to read
    // `whole->Devices`.
    ASSERT_EQ(paged.size(), tokens.size());
    for (std::size_t i = 0; i < paged.size(); ++i) EXPECT_EQ(paged[i], whole->Devices[i].ID) << i;
  }
}

// Export steps of any size hold every session once, though each step's refresh moves a session
// to the front of the device list.
TEST_P(ContractTest, ExportStepsHoldEverySessionOnce) {
  ASSERT_TRUE(store_);
  const std::string user = newUser("1");
  const std::string other = newUser("2");
  std::vector<std::string> tokens;
  std::vector<std::string> expected;
  for (int i = 0; i < 5; ++i) {
    tokens.push_back(*store_->CreateSession(user, "d"));
    expected.push_back(devicePublicID(hashToken(tokens.back())));
    ASSERT_TRUE(store_->CreateSession(other, "other"));
  }
  // Public ids are derived from token hashes, so their order has nothing to do with creation. Both
  // sides are sorted because the test is about completeness and duplicates, not about the order of
  // the steps.
  std::ranges::sort(expected);
  for (const std::size_t limit : {1u, 2u, 5u, 6u}) {
    SCOPED_TRACE(limit);
    std::vector<std::string> exported;
    // Zero starts from the beginning; each later step passes on the `Next` value of the one
    // before.
    std::int64_t after = 0;
    for (std::size_t steps = 0; steps <= tokens.size(); ++steps) {
      auto step = store_->ExportSessions(user, after, limit);
      ASSERT_TRUE(step) << step.error().message;
      EXPECT_LE(step->Devices.size(), limit);
      for (const Device& device : step->Devices) exported.push_back(device.ID);
      if (!step->Next) break;
      after = *step->Next;
      clock_.setSeconds(clock_.seconds() + 3601);
      // Uses one session between two steps, a different one after each step of a run. A step
      // position based on last use would then skip sessions or return them twice.
      ASSERT_TRUE(store_->UserForToken(TokenHash::of(tokens[steps % tokens.size()])));
    }
    std::ranges::sort(exported);
    EXPECT_EQ(exported, expected);
  }
  // For an unknown user this gives an empty, finished step, whereas `ExportUser` answers not
  // found.
  auto none = store_->ExportSessions("no-such-user", 0, kExportStep);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Devices.empty());
  EXPECT_FALSE(none->Next);
}

TEST_P(ContractTest, IdleSessionsAreRefusedAndPurged) {
  // The store from SetUp is still open while this one opens the same database; the assignment then
  // destroys the old one.
  store_ = open(/*sessionIdleDays=*/1);
  ASSERT_TRUE(store_);
  const std::string user = newUser("1");
  auto kept = store_->CreateSession(user, "used");
  auto idle = store_->CreateSession(user, "idle");
  ASSERT_TRUE(kept && idle);
  // Used after two hours: last use refreshed. The other stays at its creation.
  clock_.setSeconds(clock_.seconds() + 2 * 3600);
  ASSERT_TRUE(store_->UserForToken(TokenHash::of(*kept)));
  // Brings the time to 86400 + 3600 + 1 = 90001 seconds after creation, one second past a day and
  // an hour. The idle session is that old, while the other was used at 7200 and so has been idle
  // for only 82801 seconds, less than a day.
  clock_.setSeconds(clock_.seconds() + 86400 + 3600 - 2 * 3600 + 1);
  EXPECT_TRUE(store_->UserForToken(TokenHash::of(*idle)).error().isNotFound());
  // Nothing has been purged yet, so the list, the export and the deletion by id must each leave
  // the idle session out by themselves.
  auto page = store_->ListSessions(user, {});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Devices.size(), 1u);
  EXPECT_EQ(page->Devices[0].Label, "used");
  auto step = store_->ExportSessions(user, 0, kExportStep);
  ASSERT_TRUE(step);
  ASSERT_EQ(step->Devices.size(), 1u);
  EXPECT_EQ(step->Devices[0].Label, "used");
  EXPECT_TRUE(store_->DeleteSessionByID(user, devicePublicID(hashToken(*idle))).error().isNotFound());
  store_->expire();
  // Neither listing nor exporting counts as a use, so the kept session has now been idle for 82801
  // + 7200 = 90001 seconds, the same age at which the other was refused.
  clock_.setSeconds(clock_.seconds() + 2 * 3600);  // now past the kept one's limit too
  EXPECT_TRUE(store_->UserForToken(TokenHash::of(*kept)).error().isNotFound());
}

TEST_P(ContractTest, SettingsVersionsCountUpAndNeedTheUser) {
  ASSERT_TRUE(store_);
  const std::string user = newUser("1");
  EXPECT_TRUE(store_->GetSettings(user).error().isNotFound());
  EXPECT_TRUE(store_->PutSettings("no-such-user", "{}", "x").error().isNotFound());
  for (int i = 1; i <= 3; ++i) {
    auto put = store_->PutSettings(user, fmt::format(R"({{"n":{}}})", i), "phone");
    ASSERT_TRUE(put) << put.error().message;
    EXPECT_EQ(put->Version, i);
  }
  auto stored = store_->GetSettings(user);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Version, 3);
  EXPECT_EQ(stored->Document, R"({"n":3})");
  EXPECT_EQ(stored->Device, "phone");
  EXPECT_EQ(stored->UpdatedAt.time_since_epoch().count(), clock_.seconds());
}

TEST_P(ContractTest, ConditionalWritesStoreOnlyWhenTheConditionHolds) {
  ASSERT_TRUE(store_);
  const std::string user = newUser("1");
  Precondition noneStored;
  noneStored.ifNoneMatchAny = true;
  Precondition matchesOne;
  matchesOne.ifMatchVersions = std::vector<std::int64_t>{1};

  auto refused = store_->PutSettingsIf(user, "{}", "a", matchesOne);
  // A condition that does not hold is a successful result with `preconditionFailed` set, not an
  // error. Version 0 means that no document is stored.
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_TRUE(refused->preconditionFailed);
  EXPECT_EQ(refused->current.Version, 0);

  auto first = store_->PutSettingsIf(user, R"({"a":1})", "a", noneStored);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->preconditionFailed);
  EXPECT_EQ(first->current.Version, 1);
  auto second = store_->PutSettingsIf(user, R"({"a":2})", "b", noneStored);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->preconditionFailed);
  // The refused writer gets the stored document back, not the one it sent.
  EXPECT_EQ(second->current.Document, R"({"a":1})");

  auto matched = store_->PutSettingsIf(user, R"({"a":3})", "b", matchesOne);
  ASSERT_TRUE(matched);
  EXPECT_FALSE(matched->preconditionFailed);
  EXPECT_EQ(matched->current.Version, 2);
  // The same condition that held a moment ago fails now, because the write above moved the version
  // from 1 to 2.
  auto stale = store_->PutSettingsIf(user, R"({"a":4})", "c", matchesOne);
  ASSERT_TRUE(stale);
  EXPECT_TRUE(stale->preconditionFailed);
  EXPECT_EQ(stale->current.Version, 2);
  EXPECT_EQ(store_->GetSettings(user)->Document, R"({"a":3})");

  Precondition any;
  any.ifMatchAny = true;
  EXPECT_TRUE(store_->PutSettingsIf("no-such-user", "{}", "", Precondition{}).error().isNotFound());
  // With no document stored, "match any" fails before the missing user matters. The unconditional
  // write above gets as far as writing and so reports the user as not found.
  EXPECT_TRUE(store_->PutSettingsIf("no-such-user", "{}", "", any)->preconditionFailed);
}

TEST_P(ContractTest, DeletingAUserTakesEverythingItOwns) {
  ASSERT_TRUE(store_);
  const std::string user = newUser("1");
  const std::string kept = newUser("2");
  auto token = store_->CreateSession(user, "phone");
  auto code = store_->CreateExchange(user, "c");
  ASSERT_TRUE(token && code);
  ASSERT_TRUE(store_->PutSettings(user, "{}", "phone"));
  auto keptToken = store_->CreateSession(kept, "");
  ASSERT_TRUE(keptToken);

  ASSERT_TRUE(store_->DeleteUser(user));
  EXPECT_TRUE(store_->GetUser(user).error().isNotFound());
  EXPECT_TRUE(store_->UserForToken(TokenHash::of(*token)).error().isNotFound());
  EXPECT_TRUE(store_->TakeExchange(*code).error().isNotFound());
  EXPECT_TRUE(store_->GetSettings(user).error().isNotFound());
  EXPECT_TRUE(store_->ExportUser(user).error().isNotFound());
  // The identity is free again: signing in makes a new user.
  auto back = store_->UpsertUser(identity("github", "1"));
  ASSERT_TRUE(back);
  EXPECT_NE(back->ID, user);
  // The deletion must stop at the user's own rows: the other user's session still works.
  EXPECT_TRUE(store_->UserForToken(TokenHash::of(*keptToken)));
}

TEST_P(ContractTest, ExportHoldsEverythingStoredAboutTheUser) {
  ASSERT_TRUE(store_);
  auto user = store_->UpsertUser(identity("google", "g", "e@example.com", true));
  ASSERT_TRUE(user);
  ASSERT_TRUE(store_->UpsertUser(identity("github", "h", "e@example.com", true)));
  ASSERT_TRUE(store_->CreateSession(user->ID, "laptop"));
  auto bare = store_->ExportUser(user->ID);
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_FALSE(bare->Settings);
  ASSERT_TRUE(store_->PutSettings(user->ID, R"({"k":true})", "laptop"));

  auto exported = store_->ExportUser(user->ID);
  ASSERT_TRUE(exported) << exported.error().message;
  EXPECT_EQ(exported->User.ID, user->ID);
  ASSERT_EQ(exported->Accounts.size(), 2u);
  // Google was linked first, yet GitHub comes first: accounts are not listed in the order they
  // were added.
  EXPECT_EQ(exported->Accounts[0].Provider, "github");
  EXPECT_EQ(exported->Accounts[1].Email, "e@example.com");
  EXPECT_TRUE(exported->Devices.empty());  // ExportSessions reads them, in steps
  ASSERT_TRUE(exported->Settings);
  EXPECT_EQ(exported->Settings->Document, R"({"k":true})");
}

TEST_P(ContractTest, HousekeepingPurgesOnlyStaleHandoffs) {
  ASSERT_TRUE(store_);
  auto old = store_->CreateLogin("github", "c");
  ASSERT_TRUE(old);
  clock_.setSeconds(clock_.seconds() + 901);
  auto fresh = store_->CreateLogin("github", "c");
  ASSERT_TRUE(fresh);
  store_->expire();
  // Moving the clock back shows what the purge removed, not what has merely expired.
  clock_.setSeconds(clock_.seconds() - 901);
  EXPECT_TRUE(store_->TakeLogin(*old).error().isNotFound());
  // Created at the later time, this login now lies 901 seconds in the clock's future and can still
  // be taken.
  EXPECT_TRUE(store_->TakeLogin(*fresh));
}

TEST_P(ContractTest, ConcurrentWritesThroughTheQueueEachGetTheirOwnVersion) {
  ASSERT_TRUE(store_);
  const std::string user = newUser("1");
  constexpr int kWriters = 8;
  constexpr int kEach = 25;
  std::vector<std::int64_t> versions;
  std::mutex mu;
  {
    // While the queue is open, the writers and the final read go through it instead of calling
    // `store_` directly.
    StoreQueue queue(*store_);
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          auto put = queue.writeSync([&](Store& s) { return s.PutSettings(user, "{}", "d"); });
          // Inside the lambda a failed ASSERT ends only that writer. The others carry on, and the
          // comparison at the end fails as well for want of its versions.
          ASSERT_TRUE(put) << put.error().message;
          std::lock_guard lock(mu);
          versions.push_back(put->Version);
        }
      });
    }
    // Destroying a `std::jthread` joins it, so all 200 writes have been answered before the read
    // below expects version 8 * 25 = 200.
    writers.clear();
    auto read = queue.readSync([&](Store& s) { return s.GetSettings(user); });
    ASSERT_TRUE(read);
    EXPECT_EQ(read->Version, kWriters * kEach);
    (void)queue.close();
  }
  // Threads append in whatever order they get the lock. Once sorted, the list must be exactly 1 to
  // 200, which rules out both a version given twice and a gap.
  std::ranges::sort(versions);
  std::vector<std::int64_t> expected(kWriters * kEach);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(versions, expected);
}

// A passkey as a registration stores it; the credential id and key are bytes of any value.
Passkey passkeyOf(const std::string& userID, std::string credentialID) {
  Passkey passkey;
  passkey.UserID = userID;
  passkey.CredentialID = std::move(credentialID);
  // The length is given because the key contains a zero byte; without it the string would end
  // after five of the seven bytes.
  passkey.PublicKey = std::string("\xa5\x01\x02\x03\x26\x00\xff", 7);
  passkey.SignCount = 7;
  // The two backup flags differ so that a store mixing them up would be noticed.
  passkey.BackupEligible = true;
  passkey.BackedUp = false;
  passkey.Transports = {"internal", "hybrid"};
  passkey.Label = "Phone";
  return passkey;
}

TEST_P(ContractTest, PasskeysAreRegisteredOnceListedUsedAndRemoved) {
  ASSERT_TRUE(store_);
  const std::string user = newUser("1");
  const std::string other = newUser("2");
  auto handle = store_->PasskeyUserHandle(user);
  ASSERT_TRUE(handle) << handle.error().message;
  // The length of 32 bytes in unpadded base64: 256 bits at 6 bits a character round up to 43.
  EXPECT_EQ(handle->size(), 43u);
  EXPECT_EQ(store_->PasskeyUserHandle(user).value_or(""), *handle);  // kept
  EXPECT_NE(store_->PasskeyUserHandle(other).value_or(*handle), *handle);
  EXPECT_TRUE(store_->PasskeyUserHandle("no-such-user").error().isNotFound());

  // Starts with a zero byte, so it must be built with a length; a store that treated it as C text
  // would see an empty id.
  const std::string credential("\x00\x01cred\xfe", 7);
  auto added = store_->AddPasskey(passkeyOf(user, credential));
  ASSERT_TRUE(added) << added.error().message;
  // Two layers to check: the result says whether the call worked, the optional inside whether the
  // passkey was added. A credential id already taken is an empty optional, not an error.
  ASSERT_TRUE(*added);
  EXPECT_EQ((*added)->ID, passkeyPublicID(credential));
  EXPECT_EQ((*added)->ID.size(), kPasskeyIDLength);
  EXPECT_EQ((*added)->CreatedAt.time_since_epoch().count(), clock_.seconds());
  EXPECT_FALSE((*added)->LastUsedAt);
  // A credential id is registered once, whoever asks again.
  for (const std::string& who : {user, other}) {
    auto again = store_->AddPasskey(passkeyOf(who, credential));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_FALSE(*again);
  }
  EXPECT_TRUE(store_->AddPasskey(passkeyOf("no-such-user", "x")).error().isNotFound());
  clock_.setSeconds(clock_.seconds() + 5);
  // `value_or` folds both layers into one, so this fails on an error as well as on an id already
  // registered.
  ASSERT_TRUE(store_->AddPasskey(passkeyOf(user, "second")).value_or(std::nullopt));

  auto listed = store_->ListPasskeys(user);
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 2u);
  // A reference into `listed`, still used for the deletions at the end, so `listed` must stay
  // unchanged until then.
  const Passkey& first = (*listed)[0];
  EXPECT_EQ(first.CredentialID, credential);
  EXPECT_EQ(first.PublicKey, passkeyOf(user, "").PublicKey);
  EXPECT_EQ(first.SignCount, 7u);
  EXPECT_TRUE(first.BackupEligible);
  EXPECT_FALSE(first.BackedUp);
  EXPECT_EQ(first.Transports, (std::vector<std::string>{"internal", "hybrid"}));
  EXPECT_EQ(first.Label, "Phone");
  EXPECT_EQ((*listed)[1].CredentialID, "second");
  // The fallback holds one element, so a failed call cannot pass for an empty list.
  EXPECT_TRUE(store_->ListPasskeys(other).value_or(std::vector<Passkey>(1)).empty());

  auto found = store_->FindPasskey(credential);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->UserID, user);
  EXPECT_EQ(found->UserHandle, *handle);
  EXPECT_TRUE(store_->FindPasskey("unknown").error().isNotFound());

  // A use moves the count on only from the count it was read with.
  clock_.setSeconds(clock_.seconds() + 60);
  EXPECT_TRUE(store_->RecordPasskeyUse(credential, 6, 8, true).error().isNotFound());
  ASSERT_TRUE(store_->RecordPasskeyUse(credential, 7, 8, true));
  // The stored count is 8 by now, so a second use that also read 7 is refused. Of two sign-ins
  // working from the same count, only one is recorded.
  EXPECT_TRUE(store_->RecordPasskeyUse(credential, 7, 9, true).error().isNotFound());
  EXPECT_TRUE(store_->RecordPasskeyUse("unknown", 0, 0, false).error().isNotFound());
  found = store_->FindPasskey(credential);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->SignCount, 8u);
  EXPECT_TRUE(found->BackedUp);
  ASSERT_TRUE(found->LastUsedAt);
  EXPECT_EQ(found->LastUsedAt->time_since_epoch().count(), clock_.seconds());

  EXPECT_TRUE(store_->DeletePasskey(other, first.ID).error().isNotFound());
  EXPECT_TRUE(store_->DeletePasskey(user, "short").error().isNotFound());
  ASSERT_TRUE(store_->DeletePasskey(user, first.ID));
  EXPECT_TRUE(store_->DeletePasskey(user, first.ID).error().isNotFound());
  EXPECT_TRUE(store_->FindPasskey(credential).error().isNotFound());
  // Removed, its credential id may be registered again.
  EXPECT_TRUE(store_->AddPasskey(passkeyOf(other, credential)).value_or(std::nullopt));
}

TEST_P(ContractTest, PasskeyChallengesBelongToTheirSessionAndAreTakenOnce) {
  ASSERT_TRUE(store_);
  const std::string user = newUser("1");
  auto mine = store_->CreateSession(user, "phone");
  auto theirs = store_->CreateSession(newUser("2"), "");
  ASSERT_TRUE(mine && theirs);
  EXPECT_TRUE(store_->CreatePasskeyChallenge(TokenHash::of("not-a-token")).error().isNotFound());

  auto challenge = store_->CreatePasskeyChallenge(TokenHash::of(*mine));
  ASSERT_TRUE(challenge) << challenge.error().message;
  EXPECT_EQ(challenge->size(), 43u);  // 32 bytes
  // Another session's take neither gets it nor spends it.
  EXPECT_TRUE(
      store_->TakePasskeyChallenge(TokenHash::of(*theirs), *challenge).error().isNotFound());
  auto taken = store_->TakePasskeyChallenge(TokenHash::of(*mine), *challenge);
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_EQ(taken->UserID, user);
  EXPECT_EQ(taken->CreatedAt.time_since_epoch().count(), clock_.seconds());
  EXPECT_TRUE(store_->TakePasskeyChallenge(TokenHash::of(*mine), *challenge).error().isNotFound());

  // A session may have several challenges open at once; making the second does not cancel the
  // first.
  auto onTime = store_->CreatePasskeyChallenge(TokenHash::of(*mine));
  auto late = store_->CreatePasskeyChallenge(TokenHash::of(*mine));
  ASSERT_TRUE(onTime && late);
  clock_.setSeconds(clock_.seconds() + 300);
  // Exactly 300 seconds is still in time; one second more, below, is too late.
  EXPECT_TRUE(store_->TakePasskeyChallenge(TokenHash::of(*mine), *onTime));
  clock_.setSeconds(clock_.seconds() + 1);
  EXPECT_TRUE(store_->TakePasskeyChallenge(TokenHash::of(*mine), *late).error().isNotFound());
  EXPECT_TRUE(store_->TakePasskeyChallenge(TokenHash::of(*mine), *late).error().isNotFound());

  // The purge removes challenges past the handoffs' purge age, and only those.
  auto old = store_->CreatePasskeyChallenge(TokenHash::of(*mine));
  ASSERT_TRUE(old);
  clock_.setSeconds(clock_.seconds() + 901);
  auto fresh = store_->CreatePasskeyChallenge(TokenHash::of(*mine));
  ASSERT_TRUE(fresh);
  store_->expire();
  clock_.setSeconds(clock_.seconds() - 901);
  // With the clock set back this challenge would be of age zero again, so only the purge can
  // explain that it is gone.
  EXPECT_TRUE(store_->TakePasskeyChallenge(TokenHash::of(*mine), *old).error().isNotFound());
  EXPECT_TRUE(store_->TakePasskeyChallenge(TokenHash::of(*mine), *fresh));
}

TEST_P(ContractTest, DeletingAUserTakesItsPasskeysAndTheExportListsThem) {
  ASSERT_TRUE(store_);
  const std::string user = newUser("1");
  auto token = store_->CreateSession(user, "");
  ASSERT_TRUE(token);
  // Makes the handle, so that the deletion below has one to remove.
  ASSERT_TRUE(store_->PasskeyUserHandle(user));
  ASSERT_TRUE(store_->AddPasskey(passkeyOf(user, "a")).value_or(std::nullopt));
  ASSERT_TRUE(store_->AddPasskey(passkeyOf(user, "b")).value_or(std::nullopt));
  auto challenge = store_->CreatePasskeyChallenge(TokenHash::of(*token));
  ASSERT_TRUE(challenge);

  auto exported = store_->ExportUser(user);
  ASSERT_TRUE(exported) << exported.error().message;
  ASSERT_EQ(exported->Passkeys.size(), 2u);
  EXPECT_EQ(exported->Passkeys[0].ID, passkeyPublicID("a"));
  EXPECT_EQ(exported->Passkeys[1].Label, "Phone");

  ASSERT_TRUE(store_->DeleteUser(user));
  EXPECT_TRUE(store_->FindPasskey("a").error().isNotFound());
  EXPECT_TRUE(store_->ListPasskeys(user).value_or(std::vector<Passkey>(1)).empty());
  // No handle is left behind to be found again.
  EXPECT_TRUE(store_->PasskeyUserHandle(user).error().isNotFound());
  EXPECT_TRUE(store_->TakePasskeyChallenge(TokenHash::of(*token), *challenge).error().isNotFound());
  // The credential ids are free for someone else.
  EXPECT_TRUE(store_->AddPasskey(passkeyOf(newUser("2"), "a")).value_or(std::nullopt));
}

}  // namespace
}  // namespace vantrelle::testing_store
