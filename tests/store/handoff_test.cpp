// Sign-in handoff records: created with a fresh token, taken once, refused when too old.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "store_fixture.hpp"

namespace vantrelle::testing_store {
namespace {

// Creates logins and exchanges, takes them back by the token that the create call returned, and
// checks that a second take finds nothing. The age of a record is driven by the fixture's clock_,
// while raw_ looks at the tables from outside and plants triggers that make a statement fail. The
// last test sends its creates and takes through the queue, where two threads compete for one
// login.
class HandoffTest : public StoreTest {
 protected:
  void SetUp() override {
    // The exchanges below are made for these two ids, so both users exist before a test begins.
    addUser("u");
    addUser("user-1");
  }
};

// True if no character lies outside the 64 of URL-safe base64. An empty text passes too, which is
// why the callers check the length first.
bool isTokenText(const std::string& text) {
  return text.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string::npos;
}

TEST_F(HandoffTest, LoginIsStoredAndTakenOnce) {
  auto state = store_->CreateLogin("google", "the-challenge");
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(state->size(), 32u);
  EXPECT_TRUE(isTokenText(*state));
  // Read over the second connection, so the row is already committed, with its creation time in
  // whole seconds.
  EXPECT_EQ(raw_->rows("SELECT state, provider, challenge, created_at FROM logins"),
            (std::vector<std::vector<std::string>>{
                {*state, "google", "the-challenge", std::to_string(now())}}));

  auto login = store_->TakeLogin(*state);
  ASSERT_TRUE(login) << login.error().message;
  EXPECT_EQ(login->State, *state);
  EXPECT_EQ(login->Provider, "google");
  EXPECT_EQ(login->Challenge, "the-challenge");
  EXPECT_EQ(login->CreatedAt.time_since_epoch().count(), now());
  EXPECT_EQ(raw_->count("logins"), 0);

  // The first take deleted the row, so a spent token gets the same answer as one that never
  // existed.
  auto again = store_->TakeLogin(*state);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().isNotFound());
}

TEST_F(HandoffTest, ExchangeIsStoredAndTakenOnce) {
  auto code = store_->CreateExchange("user-1", "the-challenge");
  ASSERT_TRUE(code) << code.error().message;
  EXPECT_EQ(code->size(), 32u);
  EXPECT_TRUE(isTokenText(*code));

  auto exchange = store_->TakeExchange(*code);
  ASSERT_TRUE(exchange) << exchange.error().message;
  EXPECT_EQ(exchange->Code, *code);
  EXPECT_EQ(exchange->UserID, "user-1");
  EXPECT_EQ(exchange->Challenge, "the-challenge");
  EXPECT_EQ(exchange->CreatedAt.time_since_epoch().count(), now());

  auto again = store_->TakeExchange(*code);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().isNotFound());
}

TEST_F(HandoffTest, UnknownAndEmptyKeysAreNotFound) {
  ASSERT_TRUE(store_->CreateLogin("github", "c"));
  ASSERT_TRUE(store_->CreateExchange("u", "c"));
  for (std::string key : {"", "no-such-key"}) {
    SCOPED_TRACE(key);
    auto login = store_->TakeLogin(key);
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error().message, "not found");
    EXPECT_TRUE(login.error().isNotFound());
    auto exchange = store_->TakeExchange(key);
    ASSERT_FALSE(exchange);
    EXPECT_TRUE(exchange.error().isNotFound());
  }
  // The takes that found nothing must not have removed the two live records.
  EXPECT_EQ(raw_->count("logins"), 1);
  EXPECT_EQ(raw_->count("exchanges"), 1);
}

// Strips the value type, so that a login result and an exchange result fit into the two arms of
// one conditional expression. An empty optional means success.
template <class T>
std::optional<Error> errorOf(const Result<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

struct Age {
  double seconds;  // now minus the stored creation second, at full clock precision
  bool accepted;
};

// The limit itself is still accepted: 600 s for a login, 300 s for an exchange. One millisecond
// more is refused, so the age must not be cut to whole seconds before it is compared.
TEST_F(HandoffTest, LifetimesCountFromTheStoredSecond) {
  // A negative age is a clock that moved back since the record was made.
  const struct {
    const char* table;
    std::vector<Age> ages;
  } cases[] = {
      {"logins", {{600, true}, {600.001, false}, {601, false}, {-30, true}, {0, true}}},
      {"exchanges", {{300, true}, {300.001, false}, {301, false}, {-30, true}, {0, true}}},
  };
  const std::int64_t created = now();
  for (const auto& c : cases) {
    const bool isLogin = std::string(c.table) == "logins";
    for (const Age age : c.ages) {
      SCOPED_TRACE(fmt::format("{} taken {} s after creation", c.table, age.seconds));
      // The previous case left the clock moved; each record must start from the same second again.
      clock_.setSeconds(created);
      auto key = isLogin ? store_->CreateLogin("github", "c") : store_->CreateExchange("u", "c");
      ASSERT_TRUE(key);
      // Only the age passes through a double: 600.001 becomes about 600,001,000,000 ns. The
      // creation time is multiplied as an integer and keeps its full precision.
      clock_.nanos = created * 1'000'000'000 + static_cast<std::int64_t>(age.seconds * 1e9);

      const std::optional<Error> refused =
          isLogin ? errorOf(store_->TakeLogin(*key)) : errorOf(store_->TakeExchange(*key));
      EXPECT_EQ(!refused, age.accepted);
      if (refused) {
        EXPECT_TRUE(refused->isNotFound()) << refused->message;
      }
      EXPECT_EQ(raw_->count(c.table), 0) << "a take removes the row whatever its outcome";
    }
  }
}

TEST_F(HandoffTest, FailingTakeReportsTheDatabaseError) {
  auto state = store_->CreateLogin("github", "c");
  ASSERT_TRUE(state);
  // RAISE(ABORT) undoes the DELETE and hands its text to the caller, so the login stays in the
  // table.
  raw_->exec("CREATE TRIGGER keep BEFORE DELETE ON logins BEGIN SELECT RAISE(ABORT,'boom'); END");
  auto login = store_->TakeLogin(*state);
  ASSERT_FALSE(login);
  // The kind separates a broken database from a spent or unknown token, which would answer not
  // found.
  EXPECT_EQ(login.error().kind, ErrorKind::internal);
  EXPECT_EQ(login.error().message, "boom");
  EXPECT_EQ(raw_->count("logins"), 1);
}

TEST_F(HandoffTest, FailingCreateReportsTheDatabaseError) {
  raw_->exec("CREATE TRIGGER refuse BEFORE INSERT ON exchanges BEGIN SELECT RAISE(ABORT,'full'); END");
  auto code = store_->CreateExchange("u", "c");
  // No code may be handed out for a row that was not stored.
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().kind, ErrorKind::internal);
  EXPECT_EQ(code.error().message, "full");
}

TEST_F(HandoffTest, RacingTakesOfOneStateHaveExactlyOneWinner) {
  StoreQueue& queue = startQueue();
  for (int round = 0; round < 20; ++round) {
    auto state = queue.writeSync([](Store& s) { return s.CreateLogin("github", "c"); });
    ASSERT_TRUE(state);
    // Lets both threads go together, so that their takes reach the queue close to each other.
    std::latch start(2);
    // Filled with errors until the answers arrive. Each thread writes its own element, so no lock
    // is needed.
    std::array<Result<Login>, 2> results{std::unexpected(Error{}), std::unexpected(Error{})};
    {
      // The inner block ends the threads: a jthread joins in its destructor, so both results are
      // written before they are read below.
      std::array<std::jthread, 2> takers;
      for (int i = 0; i < 2; ++i) {
        // The index is copied because the loop changes it while the thread runs; everything else
        // captured outlives the threads.
        takers[i] = std::jthread([&, i] {
          start.arrive_and_wait();
          results[i] = queue.writeSync([&](Store& s) { return s.TakeLogin(*state); });
        });
      }
    }
    const int winners = results[0].has_value() + results[1].has_value();
    ASSERT_EQ(winners, 1) << "round " << round;
    // With exactly one winner asserted above, the other result is sure to hold an error.
    const auto& loser = results[0] ? results[1] : results[0];
    EXPECT_TRUE(loser.error().isNotFound());
  }
}

}  // namespace
}  // namespace vantrelle::testing_store
