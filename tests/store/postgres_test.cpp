// What only the PostgreSQL store has to show: its schema, several connections and several
// instances on one database racing for the same rows, retries, lost connections and a
// database that stops answering.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <functional>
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
  EXPECT_TRUE(store->UserForToken(TokenHash::of(*token)));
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

// A read as a queue hands it to the store: `op` runs each time the store serves it, and the
// latest run's result is the answer.
class Read final : public BatchedRead {
 public:
  explicit Read(std::function<Result<std::string>(Store&)> op) : op_(std::move(op)) {}
  void serve(Store& store) override { answer = op_(store); }
  std::optional<Result<std::string>> answer;

 private:
  std::function<Result<std::string>(Store&)> op_;
};

// The reads of the service's signed-in requests, each answering with what identifies it.
Read sessionRead(const std::string& token) {
  return Read([token](Store& s) -> Result<std::string> {
    auto user = s.UserForToken(TokenHash::of(token));
    if (!user) return std::unexpected(user.error());
    return user->ID + "/" + user->SessionDevice;
  });
}
Read guardRead(const std::string& token) {
  return Read([token](Store& s) -> Result<std::string> {
    auto user = s.UserForToken(TokenHash::of(token));
    if (!user) return std::unexpected(user.error());
    auto settings = s.GetSettings(user->ID);
    if (!settings) return std::unexpected(settings.error());
    return settings->Document;
  });
}
Read userRead(const std::string& id) {
  return Read([id](Store& s) -> Result<std::string> {
    auto user = s.GetUser(id);
    if (!user) return std::unexpected(user.error());
    return user->ID;
  });
}
Read settingsRead(const std::string& id) {
  return Read([id](Store& s) -> Result<std::string> {
    auto settings = s.GetSettings(id);
    if (!settings) return std::unexpected(settings.error());
    return settings->Document;
  });
}

std::vector<BatchedRead*> pointers(std::vector<Read>& reads) {
  std::vector<BatchedRead*> run;
  for (Read& read : reads) run.push_back(&read);
  return run;
}

void expectAnswer(const Read& read, const std::string& want, const char* what) {
  ASSERT_TRUE(read.answer) << what << ": not served";
  ASSERT_TRUE(*read.answer) << what << ": " << read.answer->error().message;
  EXPECT_EQ(**read.answer, want) << what;
}
void expectFailure(const Read& read, const std::string& message, const char* what) {
  ASSERT_TRUE(read.answer) << what << ": not served";
  ASSERT_FALSE(*read.answer) << what << ": answered " << **read.answer;
  EXPECT_FALSE(read.answer->error().isNotFound()) << what;
  EXPECT_NE(read.answer->error().message.find(message), std::string::npos)
      << what << ": " << read.answer->error().message;
}

// Two users, each with a session and a document.
class PostgresPipelineTest : public PostgresTest {
 protected:
  void seed(Store& store) {
    for (const char* subject : {"a", "b"}) {
      auto user = store.UpsertUser(identity("github", subject));
      ASSERT_TRUE(user);
      auto token = store.CreateSession(user->ID, std::string("phone-") + subject);
      ASSERT_TRUE(token);
      ASSERT_TRUE(store.PutSettings(user->ID, std::string("{\"") + subject + "\":1}", "d"));
      ids_.push_back(user->ID);
      tokens_.push_back(*token);
    }
  }

  // Waits, bounded, until a backend of the store waits for a lock; its pid.
  std::string waitingBackend() {
    raw_.exec(R"sql(
      DO $$ BEGIN
        FOR i IN 1..1000 LOOP
          EXIT WHEN EXISTS (SELECT 1 FROM pg_locks WHERE NOT granted);
          PERFORM pg_sleep(0.01);
        END LOOP;
      END $$)sql");
    return raw_.value("SELECT coalesce(max(pid), 0) FROM pg_locks WHERE NOT granted");
  }

  // One run of every pipelined read on each of the store's `connections`, at once, so that
  // each has its statements prepared and a lock met later is met by a pipeline's statement.
  void warm(Store& store, int connections) {
    std::vector<std::jthread> runs;
    for (int i = 0; i < connections; ++i) {
      runs.emplace_back([&] {
        std::vector<Read> reads;
        reads.push_back(guardRead(tokens_[0]));
        reads.push_back(userRead(ids_[1]));
        store.ReadBatch(pointers(reads));
        expectAnswer(reads[0], "{\"a\":1}", "warm guard");
        expectAnswer(reads[1], ids_[1], "warm user");
      });
    }
  }

  // A store seeded as above, its pipelined statements prepared on each of its connections,
  // and the settings table then locked by the test's own connection until raw_ commits.
  std::unique_ptr<Store> openSeededBehindLock(PostgresOptions options) {
    auto store = open(options);
    if (!store) return store;
    seed(*store);
    warm(*store, static_cast<int>(options.poolSize));
    if (HasFatalFailure()) return nullptr;
    raw_.exec("BEGIN; LOCK TABLE settings IN ACCESS EXCLUSIVE MODE");
    return store;
  }

  std::vector<std::string> ids_, tokens_;
};

// The reads of a run share one pipeline; a statement the server refuses (text that is not
// UTF-8) fails its own read only, also when it comes first and the server skips everything
// after it. Reads of two statements, reads that are not pipelined and reads that find nothing
// all get their own answers beside them.
TEST_F(PostgresPipelineTest, AFailingStatementFailsOnlyItsOwnRead) {
  auto store = open(PostgresOptions{.poolSize = 1});
  ASSERT_TRUE(store);
  seed(*store);
  const std::string& a = ids_[0];
  const std::string& b = ids_[1];
  std::vector<Read> reads;
  reads.push_back(userRead("\xff"));
  reads.push_back(sessionRead(tokens_[0]));
  reads.push_back(guardRead(tokens_[1]));
  reads.push_back(userRead(b));
  reads.push_back(settingsRead("x\xfe"));
  reads.push_back(userRead("nobody"));
  reads.push_back(sessionRead("not-a-token"));
  reads.push_back(Read([&](Store& s) -> Result<std::string> {
    auto page = s.ListSessions(a, DevicePageQuery{.limit = 10, .after = {}});
    if (!page) return std::unexpected(page.error());
    return std::to_string(page->Devices.size());
  }));
  reads.push_back(guardRead(tokens_[0]));
  store->ReadBatch(pointers(reads));
  expectFailure(reads[0], "invalid byte sequence", "bad user id");
  expectAnswer(reads[1], a + "/phone-a", "session a");
  expectAnswer(reads[2], "{\"b\":1}", "guard b");
  expectAnswer(reads[3], b, "user b");
  expectFailure(reads[4], "invalid byte sequence", "bad settings id");
  ASSERT_TRUE(reads[5].answer);
  ASSERT_FALSE(*reads[5].answer);
  EXPECT_TRUE(reads[5].answer->error().isNotFound());
  ASSERT_TRUE(reads[6].answer);
  ASSERT_FALSE(*reads[6].answer);
  EXPECT_TRUE(reads[6].answer->error().isNotFound());
  expectAnswer(reads[7], "1", "device list");
  expectAnswer(reads[8], "{\"a\":1}", "guard a");

  // The same through the queue: with its one lane held, the reads queued meanwhile are taken
  // as one run when it is free again, passing the writes queued between them, which then run
  // in their order.
  StoreQueue queue(*store);
  std::latch held(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  queue.write(
      [&](Store&) -> Status {
        held.count_down();
        released.wait();
        return {};
      },
      [](Status) {});
  held.wait();
  constexpr int kOps = 12;
  std::vector<std::promise<Result<std::string>>> answers(kOps);
  for (int i = 0; i < kOps; ++i) {
    const std::string& token = tokens_[static_cast<std::size_t>(i) % 2];
    auto answer = [&answers, i](Result<std::string> got) {
      answers[static_cast<std::size_t>(i)].set_value(std::move(got));
    };
    if (i % 4 == 3) {
      queue.write([a, i](Store& s) -> Result<std::string> {
        auto put = s.PutSettings(a, "{\"w\":" + std::to_string(i) + "}", "d");
        if (!put) return std::unexpected(put.error());
        return std::to_string(put->Version);
      }, answer);
      continue;
    }
    if (i == 5) {
      queue.read([](Store& s) -> Result<std::string> {
        auto user = s.GetUser("\xff");
        if (!user) return std::unexpected(user.error());
        return user->ID;
      }, answer);
      continue;
    }
    queue.read([token](Store& s) -> Result<std::string> {
      auto user = s.UserForToken(TokenHash::of(token));
      if (!user) return std::unexpected(user.error());
      auto settings = s.GetSettings(user->ID);
      if (!settings) return std::unexpected(settings.error());
      return settings->Document;
    }, answer);
  }
  release.set_value();
  const auto until = std::chrono::steady_clock::now() + 10s;
  for (int i = 0; i < kOps; ++i) {
    auto answer = answers[static_cast<std::size_t>(i)].get_future();
    ASSERT_EQ(answer.wait_until(until), std::future_status::ready) << i;
    auto got = answer.get();
    if (i == 5) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message.find("invalid byte sequence"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(got) << i << ": " << got.error().message;
    if (i % 4 == 3) {
      // The document a's first version was the seed's; each write in its turn after it.
      EXPECT_EQ(*got, std::to_string(2 + i / 4)) << i;
      continue;
    }
    // Every read ran before every write (a's reads see the seeded document).
    EXPECT_EQ(*got, i % 2 == 0 ? "{\"a\":1}" : "{\"b\":1}") << i;
  }
}

// A statement of a pipeline that runs into the server's statement_timeout fails its own read;
// the statements the server skipped after it go out again and are answered.
TEST_F(PostgresPipelineTest, AStatementTimeoutFailsOnlyItsOwnRead) {
  auto store = openSeededBehindLock(PostgresOptions{.poolSize = 1, .timeout = 300ms});
  ASSERT_TRUE(store);
  std::vector<Read> reads;
  reads.push_back(sessionRead(tokens_[0]));
  reads.push_back(settingsRead(ids_[0]));
  reads.push_back(sessionRead(tokens_[1]));
  reads.push_back(userRead(ids_[1]));
  store->ReadBatch(pointers(reads));
  raw_.exec("COMMIT");
  expectAnswer(reads[0], ids_[0] + "/phone-a", "session a");
  expectFailure(reads[1], "statement timeout", "settings behind the lock");
  expectAnswer(reads[2], ids_[1] + "/phone-b", "session b");
  expectAnswer(reads[3], ids_[1], "user b");
  std::vector<Read> again;
  again.push_back(settingsRead(ids_[0]));
  again.push_back(settingsRead(ids_[1]));
  store->ReadBatch(pointers(again));
  expectAnswer(again[0], "{\"a\":1}", "settings a");
  expectAnswer(again[1], "{\"b\":1}", "settings b");
}

// A connection lost in the middle of a pipeline fails the reads whose statements had no
// answer yet, and only those: each read of that run gets its right answer (the server may have
// held back the answers before the lost one) or a failure, none waits on, a run on the other
// connection is untouched, and the next run connects again.
TEST_F(PostgresPipelineTest, AConnectionLostMidPipelineFailsOnlyTheReadsOnIt) {
  auto store = openSeededBehindLock(PostgresOptions{.poolSize = 2});
  ASSERT_TRUE(store);
  std::vector<Read> reads;
  reads.push_back(sessionRead(tokens_[0]));
  reads.push_back(userRead(ids_[1]));
  reads.push_back(settingsRead(ids_[0]));
  reads.push_back(sessionRead(tokens_[1]));
  reads.push_back(guardRead(tokens_[0]));
  auto run = std::async(std::launch::async, [&] { store->ReadBatch(pointers(reads)); });
  const std::string pid = waitingBackend();
  ASSERT_NE(pid, "0") << "no pipelined statement waited for the lock";
  // Meanwhile the other connection serves a run of its own.
  std::vector<Read> beside;
  beside.push_back(sessionRead(tokens_[1]));
  beside.push_back(userRead(ids_[0]));
  store->ReadBatch(pointers(beside));
  EXPECT_EQ(raw_.value("SELECT pg_terminate_backend(" + pid + ", 10000)"), "t");
  raw_.exec("COMMIT");
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready) << "a read hangs";
  run.get();
  const auto answeredOrFailed = [](const Read& read, const std::string& want, const char* what) {
    ASSERT_TRUE(read.answer) << what << ": not served";
    if (*read.answer) {
      EXPECT_EQ(**read.answer, want) << what;
    } else {
      EXPECT_FALSE(read.answer->error().isNotFound()) << what;
    }
  };
  answeredOrFailed(reads[0], ids_[0] + "/phone-a", "session a, before the lost one");
  answeredOrFailed(reads[1], ids_[1], "user b, before the lost one");
  expectFailure(reads[2], "", "settings a, waiting");
  expectFailure(reads[3], "", "session b, behind it");
  expectFailure(reads[4], "", "guard a, behind it");
  expectAnswer(beside[0], ids_[1] + "/phone-b", "session b, other connection");
  expectAnswer(beside[1], ids_[0], "user a, other connection");
  for (int i = 0; i < 2; ++i) {
    std::vector<Read> after;
    after.push_back(guardRead(tokens_[0]));
    after.push_back(guardRead(tokens_[1]));
    store->ReadBatch(pointers(after));
    expectAnswer(after[0], "{\"a\":1}", "guard a after");
    expectAnswer(after[1], "{\"b\":1}", "guard b after");
  }
}

}  // namespace
}  // namespace vantrelle::testing_store
