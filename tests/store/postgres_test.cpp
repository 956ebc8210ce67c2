// What only the PostgreSQL store has to show: its schema, several connections and several
// instances on one database racing for the same rows, retries, lost connections and a
// database that stops answering.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <thread>

#include "pg_server.hpp"
#include "store/postgres.hpp"
#include "store_fixture.hpp"

namespace vantrelle::testing_store {
namespace {

using namespace std::chrono_literals;

class PostgresTest : public ::testing::Test {
 protected:
  PostgresTest() : uri_(test::PgServer::shared().freshDatabase()), raw_(uri_) {}

  std::unique_ptr<Store> open(PostgresOptions pool = {}, const std::string& uri = "") {
    auto opened = OpenPostgresStore(uri.empty() ? uri_ : uri, {}, pool);
    if (!opened) {
      ADD_FAILURE() << "open: " << opened.error().message;
      return nullptr;
    }
    return std::move(*opened);
  }

  // Runs `op(store, i)` for i in [0, n) at once, on n threads spread over `stores`.
  template <class Op>
  void race(const std::vector<Store*>& stores, int n, Op op) {
    std::latch start(n);
    std::vector<std::jthread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        op(*stores[static_cast<std::size_t>(i) % stores.size()], i);
      });
    }
  }

  std::string count(const std::string& table) {
    return raw_.value("SELECT count(*) FROM " + table);
  }

  std::string uri_;
  test::RawPg raw_;
};

TEST_F(PostgresTest, TwoInstancesStartingAtOnceMakeOneSchema) {
  std::vector<Result<std::unique_ptr<Store>>> opened(4);
  {
    std::latch start(4);
    std::vector<std::jthread> threads;
    for (auto& slot : opened) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        slot = OpenPostgresStore(uri_, {}, PostgresOptions{.poolSize = 1});
      });
    }
  }
  for (auto& store : opened) ASSERT_TRUE(store) << store.error().message;
  EXPECT_EQ(raw_.rows("SELECT version FROM schema_version"),
            (std::vector<std::vector<std::string>>{{"1"}}));
  EXPECT_EQ(raw_.value("SELECT string_agg(tablename, ' ' ORDER BY tablename) FROM pg_tables "
                       "WHERE schemaname = 'public'"),
            "accounts exchanges logins passkey_challenges passkey_users passkeys schema_version "
            "sessions settings sign_in_hits users");
  EXPECT_EQ(raw_.value("SELECT string_agg(indexname, ' ' ORDER BY indexname) FROM pg_indexes "
                       "WHERE schemaname = 'public' AND indexname NOT LIKE '%_pkey'"),
            "accounts_user passkey_challenges_user passkey_users_handle_key passkeys_user "
            "sessions_recent sessions_user sign_in_hits_newest users_email");
  // Every stored time is whole Unix seconds in a bigint.
  EXPECT_EQ(raw_.value("SELECT count(*) FROM information_schema.columns WHERE table_schema = "
                       "'public' AND column_name LIKE '%_at' AND data_type <> 'bigint'"),
            "0");
}

TEST_F(PostgresTest, ASchemaNewerThanThisReleaseIsRefused) {
  ASSERT_TRUE(open(PostgresOptions{.poolSize = 1}));
  raw_.exec("UPDATE schema_version SET version = 2");
  auto refused = OpenPostgresStore(uri_, {}, PostgresOptions{.poolSize = 1});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("schema version 2 is newer"), std::string::npos)
      << refused.error().message;
}

// Half the sign-ins are one new identity, half another provider's identity with the same
// verified e-mail: every one of them must land on the one user.
TEST_F(PostgresTest, ANewIdentitySignedInEverywhereAtOnceIsOneUser) {
  auto a = open(), b = open();
  ASSERT_TRUE(a && b);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const std::string n = std::to_string(round);
    const Identity github = identity("github", "race-" + n, "r" + n + "@example.com", true);
    const Identity google = identity("google", "race-" + n, "r" + n + "@example.com", true);
    std::mutex mu;
    std::set<std::string> ids;
    race({a.get(), b.get()}, 16, [&](Store& store, int i) {
      auto user = store.UpsertUser(i % 4 < 2 ? github : google);
      ASSERT_TRUE(user) << user.error().message;
      std::lock_guard lock(mu);
      ids.insert(user->ID);
    });
    EXPECT_EQ(ids.size(), 1u);
  }
  EXPECT_EQ(count("users"), "10");
  EXPECT_EQ(count("accounts"), "20");
}

TEST_F(PostgresTest, AHandoffRecordIsTakenByExactlyOneInstance) {
  auto a = open(), b = open();
  ASSERT_TRUE(a && b);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    auto state = a->CreateLogin("github", "c");
    ASSERT_TRUE(state);
    std::atomic<int> taken{0}, refused{0};
    race({a.get(), b.get()}, 16, [&](Store& store, int) {
      auto login = store.TakeLogin(*state);
      if (login)
        ++taken;
      else if (login.error().isNotFound())
        ++refused;
    });
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(refused, 15);
  }
}

TEST_F(PostgresTest, OfConditionalWritesNamingOneStateExactlyOneWins) {
  auto a = open(), b = open();
  ASSERT_TRUE(a && b);
  auto user = a->UpsertUser(identity("github", "1"));
  ASSERT_TRUE(user);
  Precondition nothingStored;
  nothingStored.ifNoneMatchAny = true;
  Precondition versionOne;
  versionOne.ifMatchVersions = std::vector<std::int64_t>{1};
  for (const auto& [name, condition, version] : {std::tuple{"If-None-Match: *", nothingStored, 1},
                                                 std::tuple{"If-Match: 1", versionOne, 2}}) {
    SCOPED_TRACE(name);
    std::atomic<int> won{0}, lost{0};
    race({a.get(), b.get()}, 16, [&](Store& store, int i) {
      auto put = store.PutSettingsIf(user->ID, "{\"i\":" + std::to_string(i) + "}", "d", condition);
      ASSERT_TRUE(put) << put.error().message;
      ++(put->preconditionFailed ? lost : won);
    });
    EXPECT_EQ(won, 1);
    EXPECT_EQ(lost, 15);
    EXPECT_EQ(raw_.value("SELECT version FROM settings"), std::to_string(version));
  }
}

TEST_F(PostgresTest, WritesOfOneUserFromTwoInstancesGetEveryVersionOnce) {
  auto a = open(), b = open();
  ASSERT_TRUE(a && b);
  auto user = a->UpsertUser(identity("github", "1"));
  ASSERT_TRUE(user);
  std::mutex mu;
  std::vector<std::int64_t> versions;
  race({a.get(), b.get()}, 16, [&](Store& store, int) {
    for (int i = 0; i < 25; ++i) {
      auto put = store.PutSettings(user->ID, "{}", "d");
      ASSERT_TRUE(put) << put.error().message;
      std::lock_guard lock(mu);
      versions.push_back(put->Version);
    }
  });
  std::ranges::sort(versions);
  std::vector<std::int64_t> expected(400);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(versions, expected);
}

TEST_F(PostgresTest, SerializationFailuresAreRetriedABoundedNumberOfTimes) {
  auto store = open(PostgresOptions{.poolSize = 1});
  ASSERT_TRUE(store);
  auto user = store->UpsertUser(identity("github", "1"));
  ASSERT_TRUE(user);
  // Each attempt draws from the sequence (an upsert fires the insert trigger whether it
  // inserts or updates), which no rollback takes back; attempts up to
  // `failures` fail as a serialization failure would.
  raw_.exec(R"sql(
    CREATE SEQUENCE attempts;
    CREATE TABLE failures(n bigint);
    CREATE FUNCTION collide() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN
      IF nextval('attempts') <= (SELECT n FROM failures) THEN
        RAISE EXCEPTION 'injected collision' USING ERRCODE = 'serialization_failure';
      END IF;
      RETURN NEW;
    END $$;
    CREATE TRIGGER collide BEFORE INSERT ON settings
      FOR EACH ROW EXECUTE FUNCTION collide();
  )sql");
  raw_.exec("INSERT INTO failures VALUES (2)");
  auto put = store->PutSettings(user->ID, "{}", "d");
  ASSERT_TRUE(put) << put.error().message;
  EXPECT_EQ(raw_.value("SELECT last_value FROM attempts"), "3");

  raw_.exec("UPDATE failures SET n = 1000; ALTER SEQUENCE attempts RESTART");
  auto refused = store->PutSettings(user->ID, "{}", "d");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("injected collision"), std::string::npos);
  EXPECT_EQ(raw_.value("SELECT last_value FROM attempts"), "5");
  EXPECT_EQ(raw_.value("SELECT version FROM settings"), "1");

  // An operation of several statements runs again from its start (a condition that holds
  // for two versions is checked in the transaction, not by a one-version update).
  raw_.exec("UPDATE failures SET n = 3; ALTER SEQUENCE attempts RESTART");
  Precondition versionOne;
  versionOne.ifMatchVersions = std::vector<std::int64_t>{1, 7};
  auto conditional = store->PutSettingsIf(user->ID, "{\"c\":1}", "d", versionOne);
  ASSERT_TRUE(conditional) << conditional.error().message;
  EXPECT_FALSE(conditional->preconditionFailed);
  EXPECT_EQ(conditional->current.Version, 2);
  EXPECT_EQ(raw_.value("SELECT last_value FROM attempts"), "4");
}

TEST_F(PostgresTest, AccountDeletionThatFailsPartWayKeepsEverything) {
  auto store = open(PostgresOptions{.poolSize = 1});
  ASSERT_TRUE(store);
  auto user = store->UpsertUser(identity("github", "1"));
  ASSERT_TRUE(user);
  auto token = store->CreateSession(user->ID, "phone");
  ASSERT_TRUE(token);
  ASSERT_TRUE(store->PutSettings(user->ID, "{}", "phone"));
  // The accounts go last: everything before them has been deleted when this fails.
  raw_.exec(R"sql(
    CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN RAISE EXCEPTION 'injected failure'; END $$;
    CREATE TRIGGER refuse BEFORE DELETE ON accounts FOR EACH ROW EXECUTE FUNCTION refuse();
  )sql");
  auto deleted = store->DeleteUser(user->ID);
  ASSERT_FALSE(deleted);
  EXPECT_NE(deleted.error().message.find("injected failure"), std::string::npos);
  EXPECT_TRUE(store->GetUser(user->ID));
  EXPECT_TRUE(store->UserForToken(*token));
  EXPECT_TRUE(store->GetSettings(user->ID));
}

TEST_F(PostgresTest, ALostConnectionFailsOnlyTheCallOnItAndIsReplaced) {
  auto store = open(PostgresOptions{.poolSize = 1});
  ASSERT_TRUE(store);
  auto user = store->UpsertUser(identity("github", "1"));
  ASSERT_TRUE(user);
  // Ended while idle (a restart, an administrator): the next call gets a new connection.
  // The second argument makes the terminate wait until the backend is gone.
  const std::string terminate =
      "SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity WHERE datname = "
      "current_database() AND pid <> pg_backend_pid() AND backend_type = 'client backend'";
  EXPECT_EQ(raw_.value(terminate), "t");
  auto afterIdle = store->GetUser(user->ID);
  ASSERT_TRUE(afterIdle) << afterIdle.error().message;

  // Ended in the middle of a call (waiting for a lock): that call fails, the next one works.
  raw_.exec("BEGIN; SELECT 1 FROM users FOR UPDATE");
  auto inFlight =
      std::async(std::launch::async, [&] { return store->PutSettings(user->ID, "{}", "d"); });
  // The server has no event for "a backend now waits for a lock": look for it, bounded.
  raw_.exec(R"sql(
    DO $$ BEGIN
      FOR i IN 1..1000 LOOP
        EXIT WHEN EXISTS (SELECT 1 FROM pg_locks WHERE NOT granted);
        PERFORM pg_sleep(0.01);
      END LOOP;
    END $$)sql");
  EXPECT_EQ(raw_.value("SELECT pg_terminate_backend(pid, 10000) FROM pg_locks "
                       "WHERE NOT granted LIMIT 1"),
            "t");
  raw_.exec("COMMIT");
  auto lost = inFlight.get();
  ASSERT_FALSE(lost);
  EXPECT_FALSE(lost.error().isNotFound());
  EXPECT_TRUE(store->PutSettings(user->ID, "{}", "d"));
  EXPECT_EQ(raw_.value("SELECT version FROM settings"), "1");
}

TEST_F(PostgresTest, AStuckDatabaseFailsTheCallInsteadOfHoldingIt) {
  auto store = open(PostgresOptions{.poolSize = 1, .timeout = 300ms});
  ASSERT_TRUE(store);
  auto user = store->UpsertUser(identity("github", "1"));
  ASSERT_TRUE(user);

  // A lock held by another session: the server's statement_timeout ends the wait.
  raw_.exec("BEGIN; SELECT 1 FROM users FOR UPDATE");
  auto blocked = store->PutSettings(user->ID, "{}", "d");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().message.find("statement timeout"), std::string::npos)
      << blocked.error().message;
  raw_.exec("COMMIT");
  ASSERT_TRUE(store->PutSettings(user->ID, "{}", "d"));

  // A backend that does not run at all: only the client's deadline can end the call.
  const std::string pid = raw_.value(
      "SELECT pid FROM pg_stat_activity WHERE datname = current_database() "
      "AND pid <> pg_backend_pid() AND backend_type = 'client backend'");
  ASSERT_EQ(::kill(std::stoi(pid), SIGSTOP), 0);
  auto stopped = store->GetUser(user->ID);
  ::kill(std::stoi(pid), SIGCONT);
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().message.find("did not answer within 800 ms"), std::string::npos)
      << stopped.error().message;
  EXPECT_TRUE(store->GetUser(user->ID));
}

// Through the queue every operation takes the next free connection and is answered once it
// has ended: one held on a connection holds up none of the others, reads and writes alike,
// and one that throws fails alone.
TEST_F(PostgresTest, TheQueueAnswersEachOperationWithoutWaitingForOthers) {
  auto store = open(PostgresOptions{.poolSize = 2});
  ASSERT_TRUE(store);
  auto user = store->UpsertUser(identity("github", "1"));
  ASSERT_TRUE(user);
  StoreQueue queue(*store);
  std::latch held(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<Status> heldAnswer;
  queue.write(
      [&](Store&) -> Status {
        held.count_down();
        released.wait();
        return {};
      },
      [&](Status done) { heldAnswer.set_value(done); });
  held.wait();
  std::vector<std::future<Result<std::int64_t>>> answers;
  for (int i = 0; i < 6; ++i) {
    answers.push_back(std::async(std::launch::async, [&, i]() -> Result<std::int64_t> {
      if (i % 2 == 0) {
        auto put = queue.writeSync([&](Store& s) { return s.PutSettings(user->ID, "{}", "d"); });
        if (!put) return std::unexpected(put.error());
        return put->Version;
      }
      auto read = queue.readSync([&](Store& s) { return s.GetUser(user->ID); });
      if (!read) return std::unexpected(read.error());
      return 0;
    }));
  }
  // Bounded, and the held one released whatever happened, so that a wrong queue fails the test
  // rather than hanging it.
  int answeredMeanwhile = 0;
  const auto until = std::chrono::steady_clock::now() + 10s;
  for (auto& answer : answers) {
    if (answer.wait_until(until) == std::future_status::ready) ++answeredMeanwhile;
  }
  release.set_value();
  EXPECT_EQ(answeredMeanwhile, 6);
  for (auto& answer : answers) EXPECT_TRUE(answer.get());
  EXPECT_TRUE(heldAnswer.get_future().get());

  auto thrown = queue.readSync([](Store&) -> Status { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().message, "boom");
  auto after = queue.readSync([&](Store& s) { return s.GetSettings(user->ID); });
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->Version, 3);
  EXPECT_EQ(queue.batches(), 0u);
}

// At the stop, what waits for a connection fails at once, and what runs on one finishes with
// its own answer before the store closes.
TEST_F(PostgresTest, ClosingTheQueueFailsWhatWaitsAndLetsWhatRunsFinish) {
  auto store = open(PostgresOptions{.poolSize = 1});
  ASSERT_TRUE(store);
  auto user = store->UpsertUser(identity("github", "1"));
  ASSERT_TRUE(user);
  StoreQueue queue(*store);
  std::latch held(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<Result<Settings>> heldAnswer, queuedAnswer;
  queue.write(
      [&](Store& s) {
        held.count_down();
        released.wait();
        return s.PutSettings(user->ID, "{}", "d");
      },
      [&](Result<Settings> put) { heldAnswer.set_value(std::move(put)); });
  held.wait();
  queue.read([&](Store& s) { return s.GetSettings(user->ID); },
             [&](Result<Settings> got) { queuedAnswer.set_value(std::move(got)); });
  auto closing = std::async(std::launch::async, [&] { return queue.close(); });
  auto queued = queuedAnswer.get_future();
  const bool failedAtOnce = queued.wait_for(10s) == std::future_status::ready;
  // The held write cannot have ended, so neither can the close.
  const bool closeWaited = closing.wait_for(100ms) == std::future_status::timeout;
  release.set_value();
  ASSERT_TRUE(failedAtOnce);
  EXPECT_TRUE(closeWaited);
  auto refused = queued.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "database is closed");
  auto put = heldAnswer.get_future().get();
  ASSERT_TRUE(put) << put.error().message;
  EXPECT_EQ(put->Version, 1);
  EXPECT_TRUE(closing.get());
  auto late = queue.readSync([&](Store& s) { return s.GetSettings(user->ID); });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "database is closed");
  EXPECT_EQ(raw_.value("SELECT version FROM settings"), "1");
}

}  // namespace
}  // namespace vantrelle::testing_store
