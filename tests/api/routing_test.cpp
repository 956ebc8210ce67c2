// What the Server adds to the router: the common headers on every answer, its route table
// (methods and body limits) and the health answer.
#include <gtest/gtest.h>

#include "api_fixture.hpp"

namespace vantrelle {
namespace {

using api_test::ApiFixture;
using api_test::Call;

class RoutingTest : public ApiFixture {};

void expectCommonHeaders(const Response& w) {
  EXPECT_EQ(w.header("Cache-Control"), "no-store");
  EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff");
}

// serve() hands back the Server's answer before the HTTP layer touches it, so the body is expected
// for HEAD as well.
TEST_F(RoutingTest, HealthAnswersWithTheJSONRulesAndHEADRunsTheSameHandler) {
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    Response w = serve({.method = method, .target = "/api/v1/health"});
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(w.body, "{\"status\":\"ok\"}\n");  // the HTTP server drops it for HEAD
    expectCommonHeaders(w);
  }
}

TEST_F(RoutingTest, RouterAnswersCarryTheCommonHeaders) {
  struct Case {
    std::string method, target;
    int status;
    std::string allow;  // of a 405
  };
  // A known path with the wrong method gives 405 and its allowed methods in alphabetical order,
  // with HEAD wherever GET is. A trailing slash, an extra segment, another version or upper-case
  // letters make the path unknown, which gives 404.
  const Case cases[] = {
      {"POST", "/api/v1/health", 405, "GET, HEAD"},
      {"DELETE", "/api/v1/settings", 405, "GET, HEAD, PATCH, PUT"},
      {"PUT", "/api/v1/auth/github/callback", 405, "GET, HEAD, POST"},
      {"GET", "/api/v1/auth/exchange", 405, "POST"},
      {"POST", "/api/v1/devices", 405, "GET, HEAD"},
      {"DELETE", "/api/v1/devices", 405, "GET, HEAD"},
      {"GET", "/api/v1/devices/some-id", 405, "DELETE"},
      {"PUT", "/api/v1/account/export", 405, "GET, HEAD"},
      {"GET", "/api/v1/account", 405, "DELETE"},
      {"DELETE", "/api/v1/devices/", 404, ""},
      {"DELETE", "/api/v1/devices/a/b", 404, ""},
      {"GET", "/api/v1/me/", 404, ""},
      {"GET", "/api/v2/me", 404, ""},
      {"GET", "/API/v1/me", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Response w = serve({.method = c.method, .target = c.target});
    EXPECT_EQ(w.status, c.status);
    expectCommonHeaders(w);
    EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
    // Only the settings take a partial write, and say so beside their Allow.
    EXPECT_EQ(w.header("Accept-Patch").has_value(), c.target == "/api/v1/settings");
    if (c.status == 405) {
      EXPECT_EQ(w.header("Allow"), c.allow);
      EXPECT_EQ(w.body, "Method Not Allowed\n");
    } else {
      EXPECT_EQ(w.body, "404 page not found\n");
    }
  }
  // The path is cleaned before the method and route are matched: the double slash and "/./" go,
  // and the query is kept. In the second request "x/.." cancels out, leaving
  // /api/v1/devices/some-id.
  Response moved = serve({.method = "POST", .target = "/api//v1/./auth/exchange?x=1"});
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.header("Location"), "/api/v1/auth/exchange?x=1");
  expectCommonHeaders(moved);
  Response device = serve({.method = "DELETE", .target = "/api/v1//devices/x/../some-id"});
  EXPECT_EQ(device.status, 301);
  EXPECT_EQ(device.header("Location"), "/api/v1/devices/some-id");
}

TEST_F(RoutingTest, BodyLimitsOfTheRoutesThatReadABody) {
  // Only the method and path are filled in, since the limit must be known before a body is read.
  auto limitOf = [this](std::string method, std::string path) {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    return server_->bodyLimit(r);
  };
  // 4096 is also the boundary that the exchange tests probe from inside the handler, with 4096
  // bytes accepted and 4097 refused. PUT and PATCH of the settings share one limit of 64 KiB.
  EXPECT_EQ(limitOf("POST", "/api/v1/auth/exchange"), 4096u);
  EXPECT_EQ(limitOf("PUT", "/api/v1/settings"), 65536u);
  EXPECT_EQ(limitOf("POST", "/api/v1/auth/apple/callback"), kCallbackFormLimit);
  EXPECT_EQ(limitOf("PATCH", "/api/v1/settings"), 65536u);
}

}  // namespace
}  // namespace vantrelle
