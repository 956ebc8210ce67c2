/*
 * Checks how the router picks a handler, decodes wildcards, answers 404, 405 and 301 by itself,
 * and reports body limits. The tests build the same small table through one helper, whose handlers
 * append their name and decoded parameters to a vector owned by the test. Requests then run
 * through the router to completion, and the test compares the response and, in most cases, that
 * vector, so an answer that should come from the router can also be shown to have reached no
 * handler. The vector has to be declared before the router, because the handlers hold a reference
 * to it.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include <tuple>

#include "run_awaitable.hpp"

namespace vantrelle {
namespace {

// A table shaped like the service's: literal routes, a wildcard segment, one path with
// several methods.
Router makeRouter(std::vector<std::string>& calls) {
  Router router;
  // The vector is captured by reference and the name by value: the name must live on in the
  // handler after this function returns.
  auto record = [&calls](std::string name) {
    // This lambda is a coroutine, and its captures live in the closure, not in the coroutine
    // frame. The router holding the closure must therefore stay alive until the awaitable has
    // finished.
    return [&calls, name](const Request& r, Response& w) -> boost::asio::awaitable<void> {
      std::string entry = name;
      for (const auto& [key, value] : r.params) entry += " " + key + "=" + value;
      calls.push_back(entry);
      w.status = 200;
      co_return;
    };
  };
  router.handle("GET /api/v1/health", record("health"));
  router.handle("GET /api/v1/auth/{provider}/start", record("start"));
  router.handle("GET /api/v1/auth/{provider}/callback", record("callback-get"));
  // The third argument is the route's own body limit, read back through bodyLimit in a later test.
  router.handle("POST /api/v1/auth/{provider}/callback", record("callback-post"), 100);
  router.handle("GET /api/v1/settings", record("get-settings"));
  router.handle("PUT /api/v1/settings", record("put-settings"), 65536);
  return router;
}

// Goes straight to the router's serve without calling admit first. The request and response are
// locals passed by reference, so the coroutine must finish inside runAwaitable, before the
// response is returned.
Response serve(const Router& router, std::string method, std::string path,
               std::string query = "") {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.query = std::move(query);
  Response w;
  test::runAwaitable(router.serve(r, w));
  return w;
}

TEST(Router, DispatchesByExactMethodAndPath) {
  std::vector<std::string> calls;
  const Router router = makeRouter(calls);
  EXPECT_EQ(serve(router, "GET", "/api/v1/health").status, 200);
  // No HEAD route is registered; the GET handler is expected to answer, which is why "health" is
  // recorded twice.
  EXPECT_EQ(serve(router, "HEAD", "/api/v1/health").status, 200);
  EXPECT_EQ(serve(router, "PUT", "/api/v1/settings").status, 200);
  EXPECT_EQ(serve(router, "POST", "/api/v1/auth/apple/callback").status, 200);
  EXPECT_EQ(calls, (std::vector<std::string>{"health", "health", "put-settings",
                                             "callback-post provider=apple"}));
}

TEST(Router, WildcardIsPercentDecoded) {
  std::vector<std::string> calls;
  const Router router = makeRouter(calls);
  // %68 is the letter h, so git%68ub must reach the handler as github.
  EXPECT_EQ(serve(router, "GET", "/api/v1/auth/git%68ub/start").status, 200);
  EXPECT_EQ(serve(router, "GET", "/api/v1/auth/a%20b/start").status, 200);
  EXPECT_EQ(calls, (std::vector<std::string>{"start provider=github", "start provider=a b"}));
}

TEST(Router, UnknownPathsAre404PlainText) {
  std::vector<std::string> calls;
  const Router router = makeRouter(calls);
  // These paths are already in clean form, trailing slash included, so they get 404 and not a
  // redirect. They differ from a route by a slash, a segment, letter case or segment count.
  for (const char* path : {"/api/v1/health/", "/api/v2/health", "/API/v1/health",
                           "/api/v1/auth/github", "/api/v1/auth/github/start/x", "/"}) {
    SCOPED_TRACE(path);
    const Response w = serve(router, "GET", path);
    EXPECT_EQ(w.status, 404);
    EXPECT_EQ(w.body, "404 page not found\n");
    EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_TRUE(calls.empty());
}

TEST(Router, WrongMethodIs405WithAllow) {
  std::vector<std::string> calls;
  const Router router = makeRouter(calls);
  struct Case {
    const char* method;
    const char* path;
    const char* allow;
  };
  // HEAD is listed wherever GET is registered, and the names are in alphabetical order. Methods
  // are case-sensitive, so "get" is refused on a path that has GET.
  for (const Case& c : {Case{"POST", "/api/v1/health", "GET, HEAD"},
                        Case{"DELETE", "/api/v1/settings", "GET, HEAD, PUT"},
                        Case{"PUT", "/api/v1/auth/github/callback", "GET, HEAD, POST"},
                        Case{"get", "/api/v1/health", "GET, HEAD"}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const Response w = serve(router, c.method, c.path);
    EXPECT_EQ(w.status, 405);
    EXPECT_EQ(w.header("Allow"), c.allow);
    EXPECT_EQ(w.body, "Method Not Allowed\n");
    EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_TRUE(calls.empty());
}

TEST(Router, NonCanonicalPathsRedirectWithQueryKept) {
  std::vector<std::string> calls;
  const Router router = makeRouter(calls);
  struct Case {
    const char* method;
    const char* path;
    const char* query;
    const char* location;
  };
  // Cleaning comes before the method check: DELETE on the settings path gets 301 here, though the
  // clean path would give 405. A trailing slash is kept even when the target matches no route,
  // ".." stops at the root, and "?" is added only for a non-empty query.
  for (const Case& c : {Case{"GET", "//api/v1/health", "", "/api/v1/health"},
                        Case{"GET", "/api/v1/./health", "a=1&b=2", "/api/v1/health?a=1&b=2"},
                        Case{"DELETE", "/api/v1/x/../settings", "", "/api/v1/settings"},
                        Case{"GET", "/api//v1/health/", "", "/api/v1/health/"},
                        Case{"GET", "/..", "", "/"}}) {
    SCOPED_TRACE(c.path);
    const Response w = serve(router, c.method, c.path, c.query);
    EXPECT_EQ(w.status, 301);
    EXPECT_EQ(w.header("Location"), c.location);
  }
  EXPECT_TRUE(calls.empty());
}

// Hands the request itself to the test, so that it can go through several router calls and be
// inspected afterwards.
Request requestFor(std::string method, std::string path) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  return r;
}

TEST(Router, BodyLimitFollowsTheRoute) {
  std::vector<std::string> calls;
  const Router router = makeRouter(calls);
  // The tuples must all have one type for the braced list to be deduced, hence the explicit
  // std::size_t.
  for (const auto& [method, path, limit] :
       {std::tuple{"PUT", "/api/v1/settings", std::size_t{65536}},
        std::tuple{"POST", "/api/v1/auth/x/callback", std::size_t{100}},
        std::tuple{"GET", "/nowhere", kDefaultBodyLimit}}) {
    Request r = requestFor(method, path);
    EXPECT_EQ(router.bodyLimit(r), limit) << method << " " << path;
  }
}

// The head check, the body limit and the handler of a request all come from one search of the
// table, kept in the request with the route's pattern; so do the router's own answers.
TEST(Router, OneSearchServesTheCheckTheLimitAndTheAnswer) {
  std::vector<std::string> calls;
  Router router = makeRouter(calls);
  for (const auto& [method, path, pattern, status] :
       {std::tuple{"GET", "/api/v1/auth/github/start", "GET /api/v1/auth/{provider}/start", 200},
        std::tuple{"HEAD", "/api/v1/settings", "GET /api/v1/settings", 200},
        std::tuple{"DELETE", "/api/v1/settings", "", 405},
        std::tuple{"GET", "/nowhere", "", 404},
        std::tuple{"GET", "/api//v1/health", "", 301}}) {
    SCOPED_TRACE(std::string(method) + " " + path);
    Request r = requestFor(method, path);
    const std::uint64_t before = router.searches();
    // The check passes even for requests that end in 405, 404 or 301; those answers are left to
    // serve.
    EXPECT_TRUE(test::runAwaitable(router.admit(r)));
    (void)router.bodyLimit(r);
    Response w;
    test::runAwaitable(router.serve(r, w));
    EXPECT_EQ(w.status, status);
    EXPECT_EQ(router.searches() - before, 1u);
    ASSERT_TRUE(r.route.has_value());
    // An engaged optional holding a null pointer means the search was made and found no route.
    // HEAD keeps the pattern of the GET route that serves it.
    EXPECT_EQ(*r.route != nullptr ? (*r.route)->pattern : "", pattern);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"start provider=github", "get-settings"}));
}

TEST(Router, CleanPathCheckAgreesWithCleaning) {
  for (const std::string_view path :
       {"/", "", "a", "//", "/a", "/a/", "/a//", "//a", "/a/b", "/a/./b", "/a/../b", "/.", "/..",
        "/a/.", "/a/..", "/a/.b", "/a/..b", "/...", "/a/b/", "/a//b", "/%2e", "/a/b//"}) {
    // Only agreement is tested, so a path can be added without working out its clean form.
    EXPECT_EQ(isCleanPath(path), cleanPath(path) == path) << '"' << path << '"';
  }
}

TEST(Router, EscapesAndSegmentCountsMatchAsDecoded) {
  std::vector<std::string> calls;
  Router router = makeRouter(calls);
  // An escaped literal segment matches its decoding; a broken escape anywhere matches nothing.
  EXPECT_EQ(serve(router, "GET", "/api/v1/%73ettings").status, 200);
  // The path is split before decoding: %2F becomes a slash inside the wildcard's value and adds no
  // segment.
  EXPECT_EQ(serve(router, "GET", "/api/v1/auth/x%2Fy/callback").status, 200);
  EXPECT_EQ(serve(router, "GET", "/api/v1/auth/%zz/callback").status, 404);
  EXPECT_EQ(serve(router, "GET", "/api/v1/%zz").status, 404);
  // Empty wildcard, and paths far longer than any route.
  EXPECT_EQ(serve(router, "GET", "/api/v1/auth/%20/start").status, 200);
  std::string deep;
  // Forty segments, against at most five in any route of the table.
  for (int i = 0; i < 40; ++i) deep += "/x";
  EXPECT_EQ(serve(router, "GET", deep).status, 404);
  EXPECT_EQ(calls, (std::vector<std::string>{"get-settings", "callback-get provider=x/y",
                                             "start provider= "}));
}

}  // namespace
}  // namespace vantrelle
