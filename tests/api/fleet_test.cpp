// Several instances on one PostgreSQL database, each a store pool, its queue and a Server as
// the entry point wires them (the limiter shared through the store), requests handed straight
// to ServeHTTP: what one instance starts, another finishes; writes of one user spread over the
// instances count up once each; one sign-in budget per client across all of them; and the
// hourly purge running everywhere at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

#include "api_fixture.hpp"
#include "pg_server.hpp"
#include "store/postgres.hpp"

namespace vantrelle {
namespace {

using namespace std::chrono_literals;
using api_test::Call;
using api_test::FakeProvider;
using api_test::kVerifier;
using api_test::queryValue;
using api_test::readMembers;

struct Instance {
  std::unique_ptr<Store> store;
  std::unique_ptr<StoreQueue> queue;  // closes the store when destroyed
  std::unique_ptr<Server> server;
};

class FleetTest : public ::testing::Test {
 protected:
  FleetTest() : uri_(test::PgServer::shared().freshDatabase()), raw_(uri_) {}

  void SetUp() override {
    github_->answer(Identity{.Provider = "github",
                             .Subject = "gh-1",
                             .Email = "ada@example.test",
                             .EmailVerified = true,
                             .Name = "Ada",
                             .Avatar = ""});
    for (Instance& instance : instances_) {
      auto opened =
          OpenPostgresStore(uri_,
                            StoreOptions{.now =
                                             [this] {
                                               return std::chrono::system_clock::time_point(
                                                   std::chrono::microseconds(now_.load()));
                                             }},
                            PostgresOptions{.poolSize = 4});
      ASSERT_TRUE(opened) << opened.error().message;
      instance.store = std::move(*opened);
      instance.queue = std::make_unique<StoreQueue>(*instance.store);
      ServerOptions cfg;
      cfg.BaseURL = "https://sync.test";
      cfg.Providers["github"] = github_;
      cfg.SharedLimiter = true;
      instance.server = std::make_unique<Server>(std::move(cfg), *instance.queue);
    }
  }

  void TearDown() override {
    for (Instance& instance : instances_) {
      instance.server.reset();
      if (instance.queue) {
        EXPECT_TRUE(instance.queue->close());
      }
    }
  }

  // Serves `call` on instance `i`, from the client `from` (its forwarded address).
  Response serve(std::size_t i, Call call, const std::string& from = "198.51.100.1") {
    Request r;
    r.method = call.method;
    r.target = call.target;
    const std::size_t q = call.target.find('?');
    r.path = call.target.substr(0, q);
    r.query = q == std::string::npos ? "" : call.target.substr(q + 1);
    r.headers = std::move(call.headers);
    r.headers.push_back({"X-Forwarded-For", from});
    r.body = std::move(call.body);
    r.peer = call.peer;
    Response w;
    test::runAwaitable(instances_[i].server->ServeHTTP(r, w));
    return w;
  }

  // A whole sign-in: start on `start`, the provider's callback on `callback`, the exchange on
  // `exchange`; gives the session token.
  std::string signIn(std::size_t start, std::size_t callback, std::size_t exchange,
                     const std::string& from = "198.51.100.1") {
    Response started =
        serve(start,
              {.method = "GET",
               .target = "/api/v1/auth/github/start?challenge=" + pkceChallenge(kVerifier)},
              from);
    EXPECT_EQ(started.status, 302) << started.body;
    const std::string state =
        queryValue(std::string(started.header("Location").value_or("")), "state");
    Response back = serve(
        callback, {.method = "GET", .target = "/api/v1/auth/github/callback?code=c&state=" + state},
        from);
    EXPECT_EQ(back.status, 302) << back.body;
    const std::string code = queryValue(std::string(back.header("Location").value_or("")), "code");
    EXPECT_FALSE(code.empty()) << back.header("Location").value_or("");
    Response exchanged = serve(exchange,
                               {.method = "POST",
                                .target = "/api/v1/auth/exchange",
                                .body = R"({"code":")" + code + R"(","verifier":")" +
                                        std::string(kVerifier) + R"(","device":"d"})"},
                               from);
    EXPECT_EQ(exchanged.status, 200) << exchanged.body;
    std::string token;
    readMembers(exchanged.body, {{"token", &token}});
    return token.size() >= 2 ? token.substr(1, token.size() - 2) : token;
  }

  Response put(std::size_t i, const std::string& token, const std::string& document,
               std::vector<Header> conditions = {}) {
    conditions.push_back({"Authorization", "Bearer " + token});
    conditions.push_back({"Content-Type", "application/json"});
    return serve(i, {.method = "PUT",
                     .target = "/api/v1/settings",
                     .headers = std::move(conditions),
                     .body = R"({"document":)" + document + R"(,"device":"d"})"});
  }

  // Runs `op(i)` for i in [0, n) on `threads` threads at once.
  template <class Op>
  static void inParallel(int n, int threads, Op op) {
    std::atomic<int> next{0};
    std::latch start(threads);
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = next++; i < n; i = next++) op(i);
      });
    }
  }

  static constexpr std::int64_t kStart = 1'700'000'000'000'000;  // µs since the epoch
  std::atomic<std::int64_t> now_{kStart};
  std::string uri_;
  test::RawPg raw_;
  std::shared_ptr<FakeProvider> github_ = std::make_shared<FakeProvider>("github");
  Instance instances_[3];
};

TEST_F(FleetTest, ASignInMovesBetweenInstancesAndItsTokenWorksOnAll) {
  for (const auto& [start, callback, exchange] :
       {std::tuple{0u, 1u, 2u}, std::tuple{2u, 0u, 1u}, std::tuple{1u, 1u, 0u}}) {
    SCOPED_TRACE(std::to_string(start) + std::to_string(callback) + std::to_string(exchange));
    const std::string token = signIn(start, callback, exchange);
    ASSERT_FALSE(token.empty());
    for (std::size_t i = 0; i < 3; ++i) {
      Response me = serve(i, {.method = "GET",
                              .target = "/api/v1/me",
                              .headers = {{"Authorization", "Bearer " + token}}});
      EXPECT_EQ(me.status, 200) << i << " " << me.body;
      EXPECT_NE(me.body.find(R"("name":"Ada")"), std::string::npos) << me.body;
    }
  }
  // Three sign-ins of one identity: one user, one linked account; every handoff record taken.
  EXPECT_EQ(raw_.value("SELECT count(*) FROM users"), "1");
  EXPECT_EQ(raw_.value("SELECT count(*) FROM accounts"), "1");
  EXPECT_EQ(raw_.value("SELECT count(*) FROM sessions"), "3");
  EXPECT_EQ(raw_.value("SELECT (SELECT count(*) FROM logins) + (SELECT count(*) FROM exchanges)"),
            "0");
}

TEST_F(FleetTest, AThousandWritesOverTwoInstancesGetEveryVersionOnce) {
  const std::string token = signIn(0, 0, 0);
  ASSERT_FALSE(token.empty());
  std::mutex mu;
  std::vector<std::int64_t> versions;
  std::vector<std::string> failures;
  inParallel(1000, 16, [&](int i) {
    Response w = put(static_cast<std::size_t>(i % 2), token, R"({"n":)" + std::to_string(i) + "}");
    std::lock_guard lock(mu);
    if (w.status != 200) {
      failures.push_back(std::to_string(w.status) + " " + w.body);
      return;
    }
    const std::string etag(w.header("ETag").value_or("\"0\""));
    versions.push_back(std::stoll(etag.substr(1)));
  });
  ASSERT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
  std::ranges::sort(versions);
  std::vector<std::int64_t> expected(1000);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(versions, expected);
  EXPECT_EQ(raw_.value("SELECT version FROM settings"), "1000");
}

TEST_F(FleetTest, OfConditionalWritesNamingOneVersionOnTwoInstancesOneWins) {
  const std::string token = signIn(0, 1, 0);
  ASSERT_FALSE(token.empty());
  ASSERT_EQ(put(0, token, "{}").status, 200);
  for (int version = 1; version <= 10; ++version) {
    SCOPED_TRACE(version);
    std::atomic<int> won{0}, refused{0}, other{0};
    inParallel(2, 2, [&](int i) {
      Response w = put(static_cast<std::size_t>(i), token, R"({"by":)" + std::to_string(i) + "}",
                       {{"If-Match", "\"" + std::to_string(version) + "\""}});
      ++(w.status == 200 ? won : w.status == 412 ? refused : other);
    });
    EXPECT_EQ(won, 1);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(other, 0);
  }
  EXPECT_EQ(raw_.value("SELECT version FROM settings"), "11");
}

TEST_F(FleetTest, OneClientHasOneSignInBudgetAcrossTheInstances) {
  const Call start{.method = "GET",
                   .target = "/api/v1/auth/github/start?challenge=" + pkceChallenge(kVerifier)};
  // 30 hits, one a second, spread over the instances and the limited routes.
  for (int i = 0; i < 30; ++i) {
    now_ = kStart + i * 1'000'000;
    const std::size_t at = static_cast<std::size_t>(i % 3);
    Response w =
        i % 2 ? serve(at, start)
              : serve(at, {.method = "POST", .target = "/api/v1/auth/exchange", .body = "{}"});
    ASSERT_EQ(w.status, i % 2 ? 302 : 400) << i << " " << w.body;
  }
  // The 31st, on any instance, is refused until the first hit leaves the window at 60 s.
  now_ = kStart + 59'500'000;
  for (std::size_t i = 0; i < 3; ++i) {
    Response refused = serve(i, start);
    EXPECT_EQ(refused.status, 429) << i;
    EXPECT_EQ(refused.body, "{\"error\":\"请求过于频繁，请稍后再试\"}\n");
    EXPECT_EQ(refused.header("Retry-After"), "1");
  }
  now_ = kStart + 30'000'000;
  EXPECT_EQ(serve(1, start).header("Retry-After"), "30");
  // Another client is not affected.
  EXPECT_EQ(serve(2, start, "198.51.100.2").status, 302);
  // At 60 s one hit is admitted, on whichever instance, and the next waits for the second.
  now_ = kStart + 60'000'000;
  EXPECT_EQ(serve(2, start).status, 302);
  Response next = serve(0, start);
  EXPECT_EQ(next.status, 429);
  EXPECT_EQ(next.header("Retry-After"), "1");
}

TEST_F(FleetTest, ClientsRacingOnTwoInstancesGetThirtyHitsAndNoMore) {
  const Call start{.method = "GET",
                   .target = "/api/v1/auth/github/start?challenge=" + pkceChallenge(kVerifier)};
  std::atomic<int> admitted{0}, refused{0}, other{0};
  inParallel(40, 8, [&](int i) {
    Response w = serve(static_cast<std::size_t>(i % 2), start);
    ++(w.status == 302 ? admitted : w.status == 429 ? refused : other);
  });
  EXPECT_EQ(admitted, 30);
  EXPECT_EQ(refused, 10);
  EXPECT_EQ(other, 0);
  // Only the refused did not reach the handler.
  EXPECT_EQ(raw_.value("SELECT count(*) FROM logins"), "30");
}

// Whatever a client puts in its forwarded-address header, the store keeps at most the held
// form of it, and two long keys are two budgets.
TEST_F(FleetTest, LongClientKeysAreKeptInTheirDigestForm) {
  const Call start{.method = "GET",
                   .target = "/api/v1/auth/github/start?challenge=" + pkceChallenge(kVerifier)};
  const std::string pad(8 * 1024, 'x');
  for (int i = 0; i < 30; ++i)
    ASSERT_EQ(serve(static_cast<std::size_t>(i % 2), start, pad + "1").status, 302);
  EXPECT_EQ(serve(0, start, pad + "1").status, 429);
  EXPECT_EQ(serve(1, start, pad + "2").status, 302);
  EXPECT_EQ(serve(1, start, std::string(32, 'y')).status, 302);
  EXPECT_EQ(raw_.rows("SELECT length(client), cardinality(hits_us) FROM sign_in_hits "
                      "ORDER BY 2 DESC, 1"),
            (std::vector<std::vector<std::string>>{{"33", "30"}, {"32", "1"}, {"33", "1"}}));
}

TEST_F(FleetTest, TheHourlyPurgeOnEveryInstanceAtOnceDoesNoHarm) {
  const std::string token = signIn(0, 1, 2);
  ASSERT_FALSE(token.empty());
  // A sign-in left half-way (its record outlives the purge age) and one just started.
  ASSERT_EQ(serve(0,
                  {.method = "GET",
                   .target = "/api/v1/auth/github/start?challenge=" + pkceChallenge(kVerifier)},
                  "198.51.100.7")
                .status,
            302);
  now_ += 3'600'000'000;
  Response fresh =
      serve(1, {.method = "GET",
                .target = "/api/v1/auth/github/start?challenge=" + pkceChallenge(kVerifier)});
  ASSERT_EQ(fresh.status, 302);
  const std::vector<std::string> logged = api_test::logLinesOf([&] {
    for (int round = 0; round < 5; ++round) {
      inParallel(3, 3, [&](int i) {
        auto purged =
            instances_[static_cast<std::size_t>(i)].queue->writeSync([](Store& store) -> Status {
              store.expire();
              return {};
            });
        EXPECT_TRUE(purged);
      });
    }
  });
  EXPECT_TRUE(logged.empty()) << logged.front();
  // The stale record and the aged-out limiter rows are gone; the fresh sign-in goes on and
  // its session works everywhere.
  EXPECT_EQ(raw_.value("SELECT count(*) FROM logins"), "1");
  EXPECT_EQ(raw_.value("SELECT count(*) FROM sign_in_hits"), "1");
  const std::string state = queryValue(std::string(fresh.header("Location").value_or("")), "state");
  Response back =
      serve(2, {.method = "GET", .target = "/api/v1/auth/github/callback?code=c&state=" + state});
  EXPECT_EQ(back.status, 302);
  EXPECT_NE(std::string(back.header("Location").value_or("")).find("code="), std::string::npos);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(serve(i, {.method = "GET",
                        .target = "/api/v1/me",
                        .headers = {{"Authorization", "Bearer " + token}}})
                  .status,
              200);
  }
}

}  // namespace
}  // namespace vantrelle
