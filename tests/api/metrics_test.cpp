// The Server's counts: each request under its route pattern (the router's own answers under
// "unmatched"), limiter refusals, and no label that holds anything a client sent.
#include <gtest/gtest.h>

#include <string>

#include "api_fixture.hpp"
#include "core/metrics.hpp"
#include "scrape.hpp"

namespace vantrelle {
namespace {

using api_test::Call;
using ::test::Scrape;

// gtest builds a fresh fixture object for each test, so metrics_ starts anew each time and a test
// may compare plain totals as well as differences.
class ServerMetricsTest : public api_test::ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    // The meter is set before configure(), so it is already in place when the server is set up
    // with the three providers.
    meter_ = &metrics_;
    configure({"github", "google", "apple"});
  }

  // Gives the full sample name as the scrape prints it, labels in the order method, route, status.
  // The text is the lookup key, so order and quoting must match exactly: ("unmatched", "GET", 404)
  // gives {method="GET",route="unmatched",status="404"} after the metric's name.
  static std::string series(std::string_view route, std::string_view method, int status) {
    return "vantrelle_sync_http_requests_total{method=\"" + std::string(method) + "\",route=\"" +
           std::string(route) + "\",status=\"" + std::to_string(status) + "\"}";
  }
  // Adds up the request counter over its label sets, so a test can see a count that landed under
  // labels it did not expect.
  static double total(const Scrape& scrape) {
    double sum = 0;
    for (const auto& [name, value] : scrape.samples) {
      if (name.starts_with("vantrelle_sync_http_requests_total{")) sum += value;
    }
    return sum;
  }

  Metrics metrics_;
};

TEST_F(ServerMetricsTest, EachRequestIsCountedOnceUnderItsRoutePattern) {
  const std::string challenge = "?challenge=" + pkceChallenge(api_test::kVerifier);
  // The route and method here are the expected labels, not what was sent: the call with method
  // BREW expects "other", and the one to /api/v1//health expects "unmatched".
  struct Case {
    Call call;
    std::string route;
    std::string method;
    int status;
  };
  const Case cases[] = {
      {{.method = "GET", .target = "/api/v1/health"}, "/api/v1/health", "GET", 200},
      {{.method = "HEAD", .target = "/api/v1/health"}, "/api/v1/health", "HEAD", 200},
      {{.method = "GET", .target = "/api/v1/me"}, "/api/v1/me", "GET", 401},
      {{.method = "PATCH", .target = "/api/v1/settings"}, "/api/v1/settings", "PATCH", 401},
      {{.method = "GET", .target = "/api/v1/auth/github/start" + challenge},
       "/api/v1/auth/{provider}/start", "GET", 302},
      // A route's own 404 stays under the route; the router's goes under "unmatched".
      {{.method = "GET", .target = "/api/v1/auth/nosuch/start" + challenge},
       "/api/v1/auth/{provider}/start", "GET", 404},
      {{.method = "GET", .target = "/api/v1/no/such/path"}, "unmatched", "GET", 404},
      {{.method = "POST", .target = "/api/v1/health"}, "unmatched", "POST", 405},
      {{.method = "GET", .target = "/api/v1//health"}, "unmatched", "GET", 301},
      // A wildcard would take "..", but the router redirects before it matches.
      {{.method = "GET", .target = "/api/v1/auth/../start"}, "unmatched", "GET", 301},
      {{.method = "BREW", .target = "/api/v1/health"}, "unmatched", "other", 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call.method + " " + c.call.target);
    // Counts pile up over the loop and rows may share a series, so each row is measured as a
    // difference. The two 301 rows both land in unmatched/GET/301, which goes to 1 and then to 2.
    const Scrape before(metrics_.scrape());
    ASSERT_EQ(serve(c.call).status, c.status);
    const Scrape after(metrics_.scrape());
    EXPECT_EQ(after.count(series(c.route, c.method, c.status)),
              before.count(series(c.route, c.method, c.status)) + 1);
    // One more in the expected series and one more in the sum together show that no other series
    // moved, so a request counted twice under different labels would fail here.
    EXPECT_EQ(total(after), total(before) + 1);
    const std::string duration =
        "vantrelle_sync_http_request_duration_seconds_count{route=\"" + c.route + "\"}";
    // Durations are keyed by the route alone: the GET and the HEAD of /api/v1/health share one
    // count, which the second raises from 1 to 2.
    EXPECT_EQ(after.count(duration), before.count(duration) + 1);
    // The request is over when the scrape is taken, so a gauge still above 0 would mean a way out
    // that does not lower it.
    EXPECT_EQ(after.value("vantrelle_sync_http_requests_in_flight"), 0);
  }
}

TEST_F(ServerMetricsTest, LimiterRefusalsAreCounted) {
  const std::string start =
      "/api/v1/auth/github/start?challenge=" + pkceChallenge(api_test::kVerifier);
  // The 30th start still passes and no refusal is counted yet; the 31st and 32nd get 429, which
  // makes the 2 expected below.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(get(start).status, 302);
  EXPECT_EQ(Scrape(metrics_.scrape()).value("vantrelle_sync_limiter_refusals_total"), 0);
  EXPECT_EQ(get(start).status, 429);
  EXPECT_EQ(get(start).status, 429);
  const Scrape scrape(metrics_.scrape());
  EXPECT_EQ(scrape.value("vantrelle_sync_limiter_refusals_total"), 2);
  // A refused request keeps its route's pattern and is not put under "unmatched", so refusals show
  // up in both metrics.
  EXPECT_EQ(scrape.value(series("/api/v1/auth/{provider}/start", "GET", 429)), 2);
}

// Tokens, codes, states and e-mail addresses pass through the routes, in paths, queries,
// headers and bodies; none reaches the scrape.
TEST_F(ServerMetricsTest, NothingAClientSentAppearsInTheScrape) {
  const std::string state = startLogin("google");
  const std::string code = exchangeCode("github");
  const std::string token = signIn("apple", "secret-device-name");
  // An empty secret would be found at position 0 of any text and would change the paths built
  // below, so the test stops here with the real cause.
  ASSERT_FALSE(state.empty());
  ASSERT_FALSE(code.empty());
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(authed("GET", "/api/v1/me", token).status, 200);
  EXPECT_EQ(authed("PUT", "/api/v1/settings", token, R"({"document":{"theme":"dark"}})").status, 200);
  // The next three requests put secrets where a label could pick them up: the token as a path, the
  // code as the {provider} segment, and the token as a method with the state as its path.
  EXPECT_EQ(get("/api/v1/" + token).status, 404);
  EXPECT_EQ(get("/api/v1/auth/" + code + "/start?challenge=" + pkceChallenge(code)).status, 404);
  EXPECT_EQ(serve({.method = token, .target = "/" + state}).status, 404);

  const std::string text = metrics_.scrape();
  for (const std::string& secret :
       {token, code, state, std::string("ada@example.test"), std::string("secret-device-name")}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(text.find(secret), std::string::npos);
  }
  const Scrape scrape(text);
  // These counts prove that the three requests were recorded, so the secrets are not absent merely
  // because nothing was counted.
  EXPECT_EQ(scrape.value(series("/api/v1/auth/{provider}/start", "GET", 404)), 1);
  EXPECT_EQ(scrape.value(series("unmatched", "GET", 404)), 1);
  EXPECT_EQ(scrape.value(series("unmatched", "other", 404)), 1);
}

// Each exchange with a provider is counted once under its provider and how it ended.
TEST_F(ServerMetricsTest, ExchangesAreCountedByProviderAndOutcome) {
  struct Case {
    std::string provider;
    Result<Identity> answer;
    std::string outcome;
  };
  // The outcome follows the OutboundFailure when the error carries one; the row without one still
  // expects "bad_answer". No provider and outcome pair occurs twice, so each series must end at
  // exactly 1.
  const Case cases[] = {
      {"github", Identity{"github", "1", "ada@example.test", true, "Ada", ""}, "ok"},
      {"google",
       std::unexpected(Error{ErrorKind::unavailable, "500", OutboundFailure::httpError, 500}),
       "http_error"},
      {"google", std::unexpected(Error{ErrorKind::unavailable, "late", OutboundFailure::timeout}),
       "timeout"},
      {"apple",
       std::unexpected(Error{ErrorKind::unavailable, "down", OutboundFailure::transportError}),
       "transport_error"},
      {"apple", std::unexpected(Error{ErrorKind::invalid, "json", OutboundFailure::badAnswer}),
       "bad_answer"},
      // Not the client's error: the adapter refused what a good answer held.
      {"github", std::unexpected(Error{ErrorKind::invalid, "no verified email"}), "bad_answer"},
      {"github",
       std::unexpected(Error{ErrorKind::cancelled, "gone", OutboundFailure::cancelled}),
       "cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.outcome);
    providers_[c.provider]->answer(c.answer);
    const std::string state = startLogin(c.provider);
    ASSERT_FALSE(state.empty());
    // The callback redirects with 302 however the exchange ended, so the status tells nothing
    // about the outcome and only the metric can.
    EXPECT_EQ(get("/api/v1/auth/" + c.provider + "/callback?state=" + state + "&code=c").status,
              302);
  }
  const Scrape scrape(metrics_.scrape());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.outcome);
    EXPECT_EQ(scrape.value("vantrelle_sync_outbound_exchanges_total{outcome=\"" + c.outcome +
                           "\",provider=\"" + c.provider + "\"}"),
              1);
  }
  // The duration has no outcome label and takes failed exchanges too: google's http_error and
  // timeout rows make 2.
  EXPECT_EQ(scrape.value("vantrelle_sync_outbound_exchange_duration_seconds_count{provider=\"google\"}"),
            2);
}

}  // namespace
}  // namespace vantrelle
