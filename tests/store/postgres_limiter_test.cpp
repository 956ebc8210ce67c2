// The sign-in limiter that the PostgreSQL store keeps for every instance on the database
// (Store::AdmitHit): the sliding-window rules of the in-memory Limiter at the store's clock,
// one budget per key whichever instance counts the hit, keys kept as bytes, and a table that
// drops the keys whose hits have all aged out.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "pg_server.hpp"
#include "store/postgres.hpp"
#include "store/store.hpp"

namespace vantrelle {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;

constexpr auto kWindow = microseconds(60s);

class PostgresLimiterTest : public ::testing::Test {
 protected:
  PostgresLimiterTest() : uri_(test::PgServer::shared().freshDatabase()), raw_(uri_) {}

  // A store on the test's clock: it stands still at `now_` (µs since the epoch).
  std::unique_ptr<Store> open(std::size_t pool = 2) {
    auto opened = OpenPostgresStore(
        uri_,
        StoreOptions{.now =
                         [this] {
                           return std::chrono::system_clock::time_point(microseconds(now_.load()));
                         }},
        PostgresOptions{.poolSize = pool});
    if (!opened) {
      ADD_FAILURE() << "open: " << opened.error().message;
      return nullptr;
    }
    return std::move(*opened);
  }

  void at(microseconds sinceStart) { now_ = kStart + sinceStart.count(); }

  HitDecision hit(Store& store, std::string_view key, std::size_t limit = 3,
                  microseconds window = kWindow) {
    auto decided = store.AdmitHit(key, limit, window);
    EXPECT_TRUE(decided) << decided.error().message;
    return decided.value_or(HitDecision{});
  }

  static constexpr std::int64_t kStart = 1'700'000'000'000'000;
  std::atomic<std::int64_t> now_{kStart};
  std::string uri_;
  test::RawPg raw_;
};

// The rules of the in-memory Limiter, with the hits counted by two instances in turn.
TEST_F(PostgresLimiterTest, TwoInstancesShareOneSlidingWindowPerKey) {
  auto a = open(), b = open();
  ASSERT_TRUE(a && b);
  Store* instances[] = {a.get(), b.get()};
  int turn = 0;
  auto next = [&]() -> Store& { return *instances[turn++ % 2]; };

  for (microseconds t : {microseconds(0), microseconds(10500ms), microseconds(20s)}) {
    at(t);
    const HitDecision admitted = hit(next(), "a");
    EXPECT_TRUE(admitted.allowed);
    EXPECT_EQ(admitted.retryAfter, 0s);
  }
  const struct {
    microseconds at;
    std::chrono::seconds retryAfter;
  } refusals[] = {
      {20s, 40s},                     // the oldest hit (0 s) leaves at 60 s
      {30s, 30s},                     // whole seconds stay as they are
      {30200ms, 30s},                 // 29.8 s rounds up
      {59500ms, 1s},                  // half a second rounds up to the least wait
      {microseconds(60s) - 1us, 1s},  // the last instant the oldest hit still counts
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.at.count());
    at(r.at);
    const HitDecision refused = hit(next(), "a");
    EXPECT_FALSE(refused.allowed);
    EXPECT_EQ(refused.retryAfter, r.retryAfter);
  }
  // Refusals were not recorded: exactly 60 s after it the oldest hit is dropped, and only it;
  // the next refusal waits for the oldest kept one (10.5 s: 10.5 s more, so 11).
  at(60s);
  EXPECT_TRUE(hit(next(), "a").allowed);
  const HitDecision refused = hit(next(), "a");
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.retryAfter, 11s);
  at(70500ms - 1us);
  EXPECT_FALSE(hit(next(), "a").allowed);
  at(70500ms);
  EXPECT_TRUE(hit(next(), "a").allowed);
  // Another key has a budget of its own; a limit of none admits nothing and names the window.
  EXPECT_TRUE(hit(next(), "b").allowed);
  const HitDecision closed = hit(next(), "c", 0);
  EXPECT_FALSE(closed.allowed);
  EXPECT_EQ(closed.retryAfter, 60s);
  EXPECT_FALSE(hit(next(), "c", 0).allowed);
}

TEST_F(PostgresLimiterTest, OfManyHitsAtOnceOnTwoInstancesExactlyTheLimitIsAdmitted) {
  auto a = open(4), b = open(4);
  ASSERT_TRUE(a && b);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string key = "client-" + std::to_string(round);
    std::atomic<int> admitted{0}, refused{0};
    {
      std::latch start(48);
      std::vector<std::jthread> threads;
      for (int i = 0; i < 48; ++i) {
        threads.emplace_back([&, i] {
          start.arrive_and_wait();
          auto decided = (i % 2 ? *a : *b).AdmitHit(key, 30, kWindow);
          ASSERT_TRUE(decided) << decided.error().message;
          ++(decided->allowed ? admitted : refused);
        });
      }
    }
    EXPECT_EQ(admitted, 30);
    EXPECT_EQ(refused, 18);
  }
}

// Keys are bytes: whatever a client's header held (the Server hands the store the held form,
// at most 33 bytes), and nothing longer is kept.
TEST_F(PostgresLimiterTest, KeysAreKeptAsTheirBytes) {
  auto store = open(1);
  ASSERT_TRUE(store);
  const std::string keys[] = {std::string("\0a", 2), std::string("\xff\xfe", 2), "a", "A",
                              std::string(33, '#')};
  for (const std::string& key : keys) EXPECT_TRUE(hit(*store, key, 1).allowed) << key;
  for (const std::string& key : keys) EXPECT_FALSE(hit(*store, key, 1).allowed) << key;
  EXPECT_EQ(raw_.value("SELECT count(*) FROM sign_in_hits"), "5");
  EXPECT_EQ(raw_.value("SELECT max(length(client)) FROM sign_in_hits"), "33");
  auto tooLong = store->AdmitHit(std::string(34, 'x'), 1, kWindow);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(raw_.value("SELECT count(*) FROM sign_in_hits"), "5");
}

TEST_F(PostgresLimiterTest, KeysWhoseHitsHaveAgedOutAreDropped) {
  auto store = open(1);
  ASSERT_TRUE(store);
  // A flood of one-hit keys, then a window later the checks of one client: they drop the
  // flood bit by bit, several keys for every one they could add.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(hit(*store, "flood-" + std::to_string(i)).allowed);
  at(61s);
  for (int i = 0; i < 64; ++i) (void)hit(*store, "steady", 1000);
  EXPECT_EQ(raw_.value("SELECT count(*) FROM sign_in_hits"), "1");
  // Housekeeping drops whatever is left once it is an hour old, and nothing younger.
  ASSERT_TRUE(hit(*store, "old").allowed);
  at(61s + 1h);
  ASSERT_TRUE(hit(*store, "young").allowed);
  store->expire();
  EXPECT_EQ(raw_.value("SELECT string_agg(convert_from(client, 'UTF8'), ' ' ORDER BY client) "
                       "FROM sign_in_hits"),
            "young");
}

TEST_F(PostgresLimiterTest, AClosedStoreRefusesTheCheck) {
  auto store = open(1);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Close());
  auto decided = store->AdmitHit("a", 30, kWindow);
  ASSERT_FALSE(decided);
  EXPECT_EQ(decided.error().message, errClosed().message);
}

}  // namespace
}  // namespace vantrelle
