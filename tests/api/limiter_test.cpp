#include "api/limiter.hpp"

#include <gtest/gtest.h>

#include "api_fixture.hpp"
#include "core/crypto.hpp"

namespace vantrelle {
namespace {

using namespace std::chrono_literals;
using api_test::ApiFixture;
using api_test::Call;
using T = Limiter::Clock::time_point;

TEST(LimiterTest, ThirtyPassTheThirtyFirstIsRefused) {
  Limiter limiter(30, 60s);
  const T t0{};
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(limiter.allow("a", t0 + i * 1s)) << i;
  EXPECT_FALSE(limiter.allow("a", t0 + 59s));
  // Another key has its own budget.
  EXPECT_TRUE(limiter.allow("b", t0 + 59s));
}

TEST(LimiterTest, RefusedHitsAreNotCountedAndTheWindowSlides) {
  Limiter limiter(30, 60s);
  const T t0{};
  EXPECT_TRUE(limiter.allow("a", t0));
  for (int i = 1; i < 30; ++i) EXPECT_TRUE(limiter.allow("a", t0 + 10s));
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(limiter.allow("a", t0 + 30s));
  EXPECT_FALSE(limiter.allow("a", t0 + 60s - 1ns));
  // The oldest hit is exactly 60 s old: it is dropped, and only it.
  EXPECT_TRUE(limiter.allow("a", t0 + 60s));
  EXPECT_FALSE(limiter.allow("a", t0 + 60s));
  // At +70 s the 29 hits of +10 s age out together.
  for (int i = 0; i < 29; ++i) EXPECT_TRUE(limiter.allow("a", t0 + 70s)) << i;
  EXPECT_FALSE(limiter.allow("a", t0 + 70s));
}

TEST(LimiterTest, ARefusalSaysTheWholeSecondsUntilTheOldestHitLeavesTheWindow) {
  Limiter limiter(3, 60s);
  const T t0{};
  for (auto at : {t0, t0 + 10500ms, t0 + 20s}) {
    const Limiter::Decision admitted = limiter.admit("a", at);
    EXPECT_TRUE(admitted.allowed);
    EXPECT_EQ(admitted.retryAfter, 0s);
  }
  const struct {
    Limiter::Clock::duration at;  // after t0
    std::chrono::seconds retryAfter;
  } refusals[] = {
      {20s, 40s},        // the oldest hit (t0) leaves at t0 + 60 s
      {30s, 30s},        // exact seconds stay as they are
      {30200ms, 30s},    // 29.8 s rounds up
      {59500ms, 1s},     // half a second rounds up to the least wait
      {60s - 1ns, 1s},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(r.at).count());
    const Limiter::Decision refused = limiter.admit("a", t0 + r.at);
    EXPECT_FALSE(refused.allowed);
    EXPECT_EQ(refused.retryAfter, r.retryAfter);
  }
  // The refusals were not recorded: at the promised instant the hit is admitted, and the next
  // refusal waits for the hit that is the oldest now (t0 + 10.5 s: 10.5 s, so 11).
  EXPECT_TRUE(limiter.admit("a", t0 + 60s).allowed);
  EXPECT_EQ(limiter.admit("a", t0 + 60s).retryAfter, 11s);
  // allow() spends and reads the same budget; another key is not affected.
  EXPECT_FALSE(limiter.allow("a", t0 + 70500ms - 1ns));
  EXPECT_TRUE(limiter.allow("a", t0 + 70500ms));
  EXPECT_TRUE(limiter.admit("b", t0 + 70500ms).allowed);
}

TEST(LimiterTest, RetryAfterIsAtLeastOneSecondForAnyWindow) {
  const T t0{};
  Limiter shortWindow(1, 300ms);
  ASSERT_TRUE(shortWindow.admit("a", t0).allowed);
  EXPECT_EQ(shortWindow.admit("a", t0 + 1ms).retryAfter, 1s);
  // A limit of none admits nothing; the wait named is the whole window.
  Limiter closed(0, 60s);
  const Limiter::Decision refused = closed.admit("a", t0);
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.retryAfter, 60s);
}

TEST(LimiterTest, TheHitOfThe10001stKeyEmptiesTheMap) {
  Limiter limiter(2, 60s);
  const T t0{};
  ASSERT_TRUE(limiter.allow("full", t0));
  ASSERT_TRUE(limiter.allow("full", t0));
  ASSERT_FALSE(limiter.allow("full", t0));
  for (int i = 1; i < 10000; ++i) ASSERT_TRUE(limiter.allow("k" + std::to_string(i), t0));
  // 10000 keys are kept; "full" is still refused, and a refusal never resets.
  EXPECT_FALSE(limiter.allow("full", t0));
  EXPECT_TRUE(limiter.allow("k1", t0));
  EXPECT_FALSE(limiter.allow("k1", t0));
  // The 10001st key is admitted and everything is forgotten, that key's hit included.
  EXPECT_TRUE(limiter.allow("new", t0));
  EXPECT_TRUE(limiter.allow("full", t0));
  EXPECT_TRUE(limiter.allow("full", t0));
  EXPECT_TRUE(limiter.allow("new", t0));
  EXPECT_TRUE(limiter.allow("new", t0));
  EXPECT_FALSE(limiter.allow("new", t0));
}

// Keys as long as a request head allows, around the length where the held form changes.
std::vector<std::string> longKeys() {
  std::vector<std::string> keys;
  const std::string pad(60 * 1024, 'x');
  for (int i = 0; i < 150; ++i) {
    keys.push_back(pad + std::to_string(i));  // differ only at the end
    keys.push_back(std::to_string(i) + pad);  // differ only at the start
  }
  for (std::size_t n : {Limiter::kVerbatimKey - 1, Limiter::kVerbatimKey,
                        Limiter::kVerbatimKey + 1, Limiter::kVerbatimKey + 2}) {
    keys.emplace_back(n, 'y');
  }
  return keys;
}

TEST(LimiterTest, LongKeysAreLimitedApartAndHeldInBoundedSpace) {
  Limiter limiter(2, 60s);
  const T t0{};
  const std::vector<std::string> keys = longKeys();
  for (const std::string& key : keys) ASSERT_TRUE(limiter.allow(key, t0)) << key.size();
  for (const std::string& key : keys) ASSERT_TRUE(limiter.allow(key, t0 + 1s)) << key.size();
  // An equal key built anew shares the budget of the first.
  for (const std::string& key : keys) EXPECT_FALSE(limiter.allow(std::string(key), t0 + 2s));
  // The window slides for long keys as for short ones.
  for (const std::string& key : keys) EXPECT_TRUE(limiter.allow(key, t0 + 60s));
  for (const std::string& key : keys) EXPECT_FALSE(limiter.allow(key, t0 + 60s));
  EXPECT_LE(limiter.heldKeyBytes(), keys.size() * Limiter::kHeldKey);
}

TEST(LimiterTest, AShortKeyNeverMeetsTheHeldFormOfALongOne) {
  Limiter limiter(1, 60s);
  const T t0{};
  const std::string longKey(1000, 'z');
  const Sha256Digest digest = sha256(longKey);
  const std::string rawDigest(digest.begin(), digest.end());
  ASSERT_TRUE(limiter.allow(longKey, t0));
  ASSERT_FALSE(limiter.allow(longKey, t0));
  // Neither the digest alone nor the digest behind any marker byte is the long key's bucket.
  EXPECT_TRUE(limiter.allow(rawDigest, t0));
  for (int marker = 0; marker < 256; ++marker) {
    EXPECT_TRUE(limiter.allow(std::string(1, static_cast<char>(marker)) + rawDigest, t0))
        << marker;
  }
  EXPECT_FALSE(limiter.allow(longKey, t0));
}

TEST(ClientIPTest, HeadersThenPeer) {
  struct Case {
    const char* name;
    std::vector<Header> headers;
    std::string peer;
    std::string key;
  };
  const Case cases[] = {
      {"cf header as delivered", {{"CF-Connecting-IP", " 203.0.113.5 "}, {"X-Forwarded-For", "1.1.1.1"}},
       "10.0.0.1:1", " 203.0.113.5 "},
      {"cf header name in any case", {{"cf-connecting-ip", "203.0.113.6"}}, "10.0.0.1:1",
       "203.0.113.6"},
      {"empty cf falls through", {{"CF-Connecting-IP", ""}, {"X-Forwarded-For", "198.51.100.7"}},
       "10.0.0.1:1", "198.51.100.7"},
      {"first cf value counts", {{"CF-Connecting-IP", ""}, {"CF-Connecting-IP", "9.9.9.9"}},
       "10.0.0.1:1", "10.0.0.1"},
      {"xff first element trimmed", {{"X-Forwarded-For", "  198.51.100.7 , 10.0.0.2"}},
       "10.0.0.1:1", "198.51.100.7"},
      {"xff leading comma is the empty key", {{"X-Forwarded-For", ", 10.0.0.2"}}, "10.0.0.1:1",
       ""},
      {"xff blank first element", {{"X-Forwarded-For", "   "}}, "10.0.0.1:1", ""},
      {"peer host", {}, "192.0.2.1:5555", "192.0.2.1"},
      {"ipv6 peer without brackets", {}, "[::1]:5555", "::1"},
      {"peer without a port", {}, "192.0.2.1", "192.0.2.1"},
      {"bare ipv6 peer", {}, "2001:db8::1", "2001:db8::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.headers = c.headers;
    r.peer = c.peer;
    EXPECT_EQ(clientKey(r), c.key);
  }
}

class ServerLimitTest : public ApiFixture {};

TEST_F(ServerLimitTest, StartCallbackAndExchangeShareOneBudgetPerClient) {
  const std::string challenge = pkceChallenge(api_test::kVerifier);
  const std::string start = "/api/v1/auth/github/start?challenge=" + challenge;
  auto from = [](std::string ip) { return std::vector<Header>{{"X-Forwarded-For", ip}}; };
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(serve({.method = "GET", .target = start, .headers = from("1.2.3.4")}).status, 302);
    EXPECT_EQ(serve({.method = "GET", .target = "/api/v1/auth/github/callback",
                     .headers = from("1.2.3.4")}).status, 302);
    EXPECT_EQ(serve({.method = "POST", .target = "/api/v1/auth/exchange",
                     .headers = from("1.2.3.4"), .body = "{}"}).status, 400);
  }
  const Call kinds[] = {
      {.method = "GET", .target = start, .headers = from("1.2.3.4")},
      {.method = "GET", .target = "/api/v1/auth/github/callback", .headers = from("1.2.3.4")},
      {.method = "POST", .target = "/api/v1/auth/apple/callback", .headers = from("1.2.3.4")},
      {.method = "POST", .target = "/api/v1/auth/exchange", .headers = from("1.2.3.4")},
  };
  for (const Call& call : kinds) {
    SCOPED_TRACE(call.method + " " + call.target);
    Response w = serve(call);
    EXPECT_EQ(w.status, 429);
    EXPECT_EQ(w.body, errorBody("请求过于频繁，请稍后再试"));
    EXPECT_EQ(w.header("Cache-Control"), "no-store");
    // The oldest hit is at most seconds old: whole seconds until it leaves the 60 s window.
    const std::string retry(w.header("Retry-After").value_or(""));
    ASSERT_FALSE(retry.empty());
    EXPECT_EQ(retry.find_first_not_of("0123456789"), std::string::npos) << retry;
    EXPECT_GE(std::stoi(retry), 55);
    EXPECT_LE(std::stoi(retry), 60);
  }
  // Another client is not affected; unlimited routes never answer 429. Admitted answers say
  // nothing of retrying.
  Response other = serve({.method = "GET", .target = start, .headers = from("5.6.7.8")});
  EXPECT_EQ(other.status, 302);
  EXPECT_FALSE(other.header("Retry-After"));
  EXPECT_EQ(serve({.method = "GET", .target = "/api/v1/health", .headers = from("1.2.3.4")}).status,
            200);
  EXPECT_EQ(serve({.method = "GET", .target = "/api/v1/auth/providers",
                   .headers = from("1.2.3.4")}).status, 200);
  EXPECT_EQ(serve({.method = "GET", .target = "/api/v1/me", .headers = from("1.2.3.4")}).status,
            401);
}

TEST_F(ServerLimitTest, ARefusedRequestDoesNotReachTheHandler) {
  const std::string start =
      "/api/v1/auth/github/start?challenge=" + pkceChallenge(api_test::kVerifier);
  for (int i = 0; i < 30; ++i) ASSERT_EQ(get(start).status, 302);
  api_test::RawDb db(dbPath_);
  ASSERT_EQ(db.count("logins"), 30);
  EXPECT_EQ(get(start).status, 429);
  EXPECT_EQ(db.count("logins"), 30);
}

}  // namespace
}  // namespace vantrelle
