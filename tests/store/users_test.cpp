// Users and linked accounts: find, link by verified e-mail, create; the profile rules; reading
// a user; deleting a user with everything it owns, all or nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "store_fixture.hpp"

namespace vantrelle::testing_store {
namespace {

using Rows = std::vector<std::vector<std::string>>;
using UsersTest = StoreTest;

// Checks how a sign-in finds, links or creates a user, and how deleting a user takes its rows
// along. UpsertUser is driven with chosen identities, and the rows in users and accounts are then
// compared over the raw connection. Failure tests install SQL triggers that abort one step or the
// commit, then check that the whole transaction is gone. The DeleteUserTest cases start from two
// users owning the same kinds of rows, so both missed and excess deletions show. The final race
// runs through the store queue, since several threads write there.
TEST_F(UsersTest, SameIdentityTwiceIsOneUserAndOneAccount) {
  const std::int64_t first = now();
  auto created = store_->UpsertUser(identity("github", "42", "a@x.io", true, "Ann", "http://a/1"));
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(created->ID.size(), 16u);
  EXPECT_EQ(created->Email, "a@x.io");
  EXPECT_EQ(created->Name, "Ann");
  EXPECT_EQ(created->Avatar, "http://a/1");
  EXPECT_EQ(created->Providers, std::vector<std::string>{"github"});

  // Moving the clock separates the two times: created_at must keep the first value while
  // last_seen_at moves on by 50 seconds.
  clock_.setSeconds(first + 50);
  auto again = store_->UpsertUser(identity("github", "42", "b@x.io", true, "Bob", ""));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->ID, created->ID);
  EXPECT_EQ(again->Email, "a@x.io");
  EXPECT_EQ(again->Name, "Ann");
  EXPECT_EQ(again->Avatar, "http://a/1");

  EXPECT_EQ(raw_->rows("SELECT id, created_at, last_seen_at FROM users"),
            (Rows{{created->ID, std::to_string(first), std::to_string(first + 50)}}));
  EXPECT_EQ(raw_->rows("SELECT provider, subject, user_id, email FROM accounts"),
            (Rows{{"github", "42", created->ID, "a@x.io"}}));
}

TEST_F(UsersTest, VerifiedEqualEmailLinksASecondProvider) {
  const std::string user = signUp("google", "g-1", "same@x.io", false);
  auto linked = store_->UpsertUser(identity("github", "7", "same@x.io", true));
  ASSERT_TRUE(linked) << linked.error().message;
  EXPECT_EQ(linked->ID, user);
  // Providers come back sorted by name, not in the order of linking: google was first here but is
  // listed second.
  EXPECT_EQ(linked->Providers, (std::vector<std::string>{"github", "google"}));
  EXPECT_EQ(raw_->count("users"), 1);
  EXPECT_EQ(raw_->rows("SELECT provider, user_id FROM accounts ORDER BY provider"),
            (Rows{{"github", user}, {"google", user}}));

  auto viaApple = store_->UpsertUser(identity("apple", "a.1", "same@x.io", true));
  ASSERT_TRUE(viaApple);
  EXPECT_EQ(viaApple->Providers, (std::vector<std::string>{"apple", "github", "google"}));
}

TEST_F(UsersTest, EmailsThatMustNotLinkCreateANewUser) {
  const std::string existing = signUp("google", "g-1", "same@x.io", true);
  // E-mails are compared and stored exactly as given, with no trimming or change of case. Each
  // case uses its own subject, so no case finds the account of an earlier one.
  const struct {
    const char* why;
    Identity id;
    const char* storedEmail;
  } cases[] = {
      {"unverified", identity("github", "1", "same@x.io", false), "same@x.io"},
      {"letter case differs", identity("github", "2", "Same@x.io", true), "Same@x.io"},
      {"blank around it", identity("github", "3", " same@x.io", true), " same@x.io"},
      {"empty", identity("github", "4", "", true), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto user = store_->UpsertUser(c.id);
    ASSERT_TRUE(user) << user.error().message;
    EXPECT_NE(user->ID, existing);
    EXPECT_EQ(user->Email, c.storedEmail);
    EXPECT_EQ(user->Providers, std::vector<std::string>{"github"});
  }
  // The existing user plus one new user for each of the four cases.
  EXPECT_EQ(raw_->count("users"), 5);
}

TEST_F(UsersTest, EmptyEmailNeverLinksToUsersWithEmptyEmail) {
  // Both identities are verified and a user with an empty e-mail already exists when the second
  // arrives, so only the rule about empty e-mails keeps them apart. The equal subject "1" does not
  // join them either, as the providers differ.
  const std::string first = signUp("github", "1", "", true);
  const std::string second = signUp("google", "1", "", true);
  EXPECT_NE(first, second);
}

TEST_F(UsersTest, ProfileFillsEmptyFieldsAndReplacesAvatarOnlyWithANewOne) {
  const std::string user = signUp("github", "1");  // no e-mail, name or avatar
  // The steps run in order on this one user, and each expects the state left by the step before
  // it. Reordering them would change the expected values.
  const struct {
    const char* step;
    Identity id;
    const char* email;
    const char* name;
    const char* avatar;
  } steps[] = {
      {"empty fields are filled, unverified e-mail too",
       identity("github", "1", "a@x.io", false, "Ann", "http://a/1"), "a@x.io", "Ann",
       "http://a/1"},
      {"filled fields stay, a new avatar replaces",
       identity("github", "1", "b@x.io", true, "Bob", "http://a/2"), "a@x.io", "Ann",
       "http://a/2"},
      {"an empty avatar leaves the stored one", identity("github", "1", "", false, "", ""),
       "a@x.io", "Ann", "http://a/2"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    auto got = store_->UpsertUser(s.id);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->ID, user);
    EXPECT_EQ(got->Email, s.email);
    EXPECT_EQ(got->Name, s.name);
    EXPECT_EQ(got->Avatar, s.avatar);
  }
}

TEST_F(UsersTest, NullProfileColumnsReadAsEmptyAndAreFilled) {
  raw_->exec("INSERT INTO users(id, email, name, avatar, created_at, last_seen_at) "
             "VALUES('u1', NULL, NULL, NULL, 1, 1)");
  // Ties the identity github/9 to the hand-made user, so that the upsert below finds u1 instead of
  // creating a user.
  raw_->exec("INSERT INTO accounts VALUES('github', '9', 'u1', NULL)");
  auto read = store_->GetUser("u1");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->Email, "");
  EXPECT_EQ(read->Name, "");
  EXPECT_EQ(read->Avatar, "");

  auto filled = store_->UpsertUser(identity("github", "9", "n@x.io", false, "Nia", ""));
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->Email, "n@x.io");
  EXPECT_EQ(filled->Name, "Nia");
  // The sign-in brought an empty avatar, so the column keeps its NULL and is not overwritten with
  // empty text.
  EXPECT_EQ(raw_->value("SELECT avatar IS NULL FROM users"), "1");
}

TEST_F(UsersTest, GetUserListsProvidersAscendingAndEmptyWhenNone) {
  // A user without any account row must still be found; a read that required a matching account
  // would lose it.
  raw_->exec("INSERT INTO users(id, created_at, last_seen_at) VALUES('lonely', 1, 1)");
  auto lonely = store_->GetUser("lonely");
  ASSERT_TRUE(lonely) << lonely.error().message;
  EXPECT_TRUE(lonely->Providers.empty());

  // One entry per account row, duplicates included, byte-wise order.
  raw_->exec("INSERT INTO users(id, created_at, last_seen_at) VALUES('many', 1, 1)");
  raw_->exec("INSERT INTO accounts VALUES('google', '1', 'many', ''), ('apple', '1', 'many', ''),"
             " ('google', '2', 'many', ''), ('Zed', '1', 'many', '')");
  auto many = store_->GetUser("many");
  ASSERT_TRUE(many);
  // Byte order puts capital letters before small ones, so Zed comes ahead of apple.
  EXPECT_EQ(many->Providers, (std::vector<std::string>{"Zed", "apple", "google", "google"}));

  auto missing = store_->GetUser("nobody");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotFound());
}

TEST_F(UsersTest, AccountWhoseUserIsGoneCommitsAndIsNotFound) {
  const std::string user = signUp("github", "1");
  // Leaves the account row pointing at a user that no longer exists.
  raw_->exec("DELETE FROM users");
  auto again = store_->UpsertUser(identity("github", "1"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().isNotFound());
  // The known account decides the outcome: the missing user is not created again, and the account
  // is not moved to a new one.
  EXPECT_EQ(raw_->count("users"), 0);
  EXPECT_EQ(raw_->rows("SELECT user_id FROM accounts"), (Rows{{user}}));
}

TEST_F(UsersTest, FailedUpsertLeavesNothingAndTheConnectionUsable) {
  // Aborts the call at its account insert. Any user row written earlier in the same transaction
  // must disappear with it.
  raw_->exec("CREATE TRIGGER refuse BEFORE INSERT ON accounts BEGIN SELECT RAISE(ABORT,'boom'); END");
  auto failed = store_->UpsertUser(identity("github", "1", "a@x.io", true));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::internal);
  EXPECT_EQ(failed.error().message, "boom");
  EXPECT_EQ(raw_->count("users"), 0);
  EXPECT_EQ(raw_->count("accounts"), 0);

  // The failed transaction was rolled back, so the next one can begin.
  raw_->exec("DROP TRIGGER refuse");
  auto retried = store_->UpsertUser(identity("github", "1", "a@x.io", true));
  ASSERT_TRUE(retried) << retried.error().message;
  EXPECT_EQ(raw_->count("users"), 1);
}

TEST_F(UsersTest, FailedProfileRefreshRollsBackTheNewUser) {
  // Even a first sign-in runs an UPDATE on users, so this trigger stops the call after the new
  // rows have gone in. Both counts must then be zero.
  raw_->exec("CREATE TRIGGER refuse BEFORE UPDATE ON users BEGIN SELECT RAISE(ABORT,'stop'); END");
  auto failed = store_->UpsertUser(identity("github", "1"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "stop");
  EXPECT_EQ(raw_->count("users"), 0);
  EXPECT_EQ(raw_->count("accounts"), 0);
}

TEST_F(UsersTest, FailedCommitIsRolledBackAndReportsTheCommitError) {
  // A deferred foreign key is checked only at COMMIT, which then fails with the transaction
  // still open.
  raw_->exec("CREATE TABLE parent(id TEXT PRIMARY KEY);"
             "CREATE TABLE guard(parent_id TEXT REFERENCES parent(id) DEFERRABLE INITIALLY "
             "DEFERRED);"
             "CREATE TRIGGER orphan AFTER INSERT ON users BEGIN INSERT INTO guard VALUES('x'); "
             "END");
  auto failed = store_->UpsertUser(identity("github", "1"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::internal);
  // The caller gets the reason the commit failed, not some later message from the rollback.
  EXPECT_EQ(failed.error().message, "FOREIGN KEY constraint failed");
  EXPECT_EQ(raw_->count("users"), 0);
  // The trigger's own insert belonged to the same transaction, so an empty guard table shows that
  // all of it was undone.
  EXPECT_EQ(raw_->count("guard"), 0);

  // While the trigger exists, every new user breaks the foreign key at commit, so it has to go
  // before the retry.
  raw_->exec("DROP TRIGGER orphan");
  auto retried = store_->UpsertUser(identity("github", "1"));
  ASSERT_TRUE(retried) << retried.error().message;
}

// Reduces results of different value types to one type, so that calls returning a user-specific
// value or a token can share a table of cases. Success becomes an empty optional.
template <class T>
std::optional<Error> errorOf(const Result<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

class DeleteUserTest : public StoreTest {
 protected:
  // A user owning a row in every table, and a bystander owning the same.
  void SetUp() override {
    // Neither sign-up has an e-mail, so the two identities cannot be linked and become separate
    // users.
    user_ = signUp("github", "1");
    other_ = signUp("google", "2");
    for (const auto& id : {user_, other_}) {
      ASSERT_TRUE(store_->CreateSession(id, "phone"));
      ASSERT_TRUE(store_->CreateExchange(id, "c"));
      ASSERT_TRUE(store_->PutSettings(id, "{}", "phone"));
    }
    // A login is started without naming a user, so its row belongs to nobody and must outlive the
    // deletion.
    ASSERT_TRUE(store_->CreateLogin("github", "c"));
  }
  // Counts one user's rows in a table. The users table is keyed by id and the others by user_id.
  // It reads through the raw connection, so it may also be used after startQueue.
  std::int64_t owned(const std::string& table, const std::string& id) {
    const char* column = table == "users" ? "id" : "user_id";
    return std::stoll(
        *raw_->value(fmt::format("SELECT count(*) FROM {} WHERE {} = '{}'", table, column, id)));
  }
  static constexpr const char* kTables[] = {"settings", "sessions", "exchanges", "accounts",
                                            "users"};
  std::string user_, other_;
};

TEST_F(DeleteUserTest, RemovesEverythingTheUserOwnsAndNothingElse) {
  ASSERT_TRUE(store_->DeleteUser(user_));
  for (const char* table : kTables) {
    SCOPED_TRACE(table);
    EXPECT_EQ(owned(table, user_), 0);
    // SetUp gave the bystander one row in each table, so a delete without the right condition
    // would show as 0 here.
    EXPECT_EQ(owned(table, other_), 1);
  }
  EXPECT_EQ(raw_->count("logins"), 1);
  auto gone = store_->GetUser(user_);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().isNotFound());
  auto settings = store_->GetSettings(user_);
  ASSERT_FALSE(settings);
  EXPECT_TRUE(settings.error().isNotFound());

  // Signing in again later makes a new user.
  const std::string again = signUp("github", "1");
  // The account row went with the user, so the same identity is no longer recognised and gets a
  // new id.
  EXPECT_NE(again, user_);
}

TEST_F(DeleteUserTest, UnknownIdSucceeds) {
  ASSERT_TRUE(store_->DeleteUser("nobody"));
  EXPECT_EQ(raw_->count("users"), 2);
}

TEST_F(DeleteUserTest, AFailingDeleteRemovesNothing) {
  // Each of the five deletes in turn is made to fail.
  for (const char* failing : kTables) {
    SCOPED_TRACE(failing);
    raw_->exec(fmt::format(
        "CREATE TRIGGER refuse BEFORE DELETE ON {} BEGIN SELECT RAISE(ABORT,'boom'); END",
        failing));
    auto deleted = store_->DeleteUser(user_);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().kind, ErrorKind::internal);
    EXPECT_EQ(deleted.error().message, "boom");
    // Whichever delete fails, rows removed before it in the same call must be back, so each table
    // still holds the user's one row.
    for (const char* table : kTables) EXPECT_EQ(owned(table, user_), 1) << table;
    // The next round creates a trigger of the same name on another table, so this one has to be
    // dropped first.
    raw_->exec("DROP TRIGGER refuse");
  }
  // Without a trigger the same call succeeds, so the five failures left the store usable.
  ASSERT_TRUE(store_->DeleteUser(user_));
}

// What the user's other devices do once the account is gone: a settings write whose guard
// ran before the deletion, a sign-in finishing for it. None of it may leave a row behind.
TEST_F(DeleteUserTest, NothingIsCreatedForAUserThatIsGone) {
  ASSERT_TRUE(store_->DeleteUser(user_));
  // The calls are wrapped in functions, so they run in the loop below and not while the table is
  // being built.
  const struct {
    const char* table;
    std::function<std::optional<Error>()> write;
  } writes[] = {
      {"settings", [&] { return errorOf(store_->PutSettings(user_, "{}", "phone")); }},
      {"sessions", [&] { return errorOf(store_->CreateSession(user_, "phone")); }},
      {"exchanges", [&] { return errorOf(store_->CreateExchange(user_, "c")); }},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.table);
    const std::optional<Error> refused = w.write();
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->isNotFound()) << refused->message;
  }
  for (const char* table : kTables) EXPECT_EQ(owned(table, user_), 0) << table;
  EXPECT_EQ(owned("settings", other_), 1);
}

TEST_F(DeleteUserTest, WritesRacingTheDeletionLeaveNothingBehind) {
  // From here on the store belongs to the queue's thread, so sign-ups, writes and deletions all go
  // through the queue.
  StoreQueue& queue = startQueue();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string user = signUpQueued("github", "racer-" + std::to_string(round));
    // Becomes true once the writer has tried all three kinds of write, so the deletion meets a
    // user that already has rows.
    std::atomic<bool> wrote{false};
    std::jthread writer([&] {
      // Keeps writing until the store refuses the user; bounded in case it never does.
      for (int i = 0; i < 200; ++i) {
        auto put = queue.writeSync([&](Store& s) {
          return s.PutSettings(user, fmt::format(R"({{"n":{}}})", i), "phone");
        });
        auto session = queue.writeSync([&](Store& s) { return s.CreateSession(user, "phone"); });
        auto exchange = queue.writeSync([&](Store& s) { return s.CreateExchange(user, "c"); });
        wrote = true;
        wrote.notify_all();
        // The deletion can fall between the three writes, for example after the settings were
        // accepted but before the session. The loop therefore ends only when all three are refused
        // in one pass.
        if (!put && !session && !exchange) break;
      }
    });
    std::jthread deleter([&] {
      // Returns at once if the flag is already true, so a notification sent before this thread
      // gets here is not missed.
      wrote.wait(false);
      EXPECT_TRUE(queue.writeSync([&](Store& s) { return s.DeleteUser(user); }));
    });
    // Both threads must be finished before the rows are counted, otherwise a write still under way
    // could change the result.
    writer.join();
    deleter.join();
    for (const char* table : kTables) EXPECT_EQ(owned(table, user), 0) << table;
  }
}

}  // namespace
}  // namespace vantrelle::testing_store
