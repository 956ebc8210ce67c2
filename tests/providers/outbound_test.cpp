// The outbound client against fake servers on loopback: request shapes, the success range,
// error texts, the read cap, redirects, the time limit, cancellation, TLS, connection reuse,
// the thread it costs, and what a stop does to requests in flight.
#include "providers/outbound.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "fake_server.hpp"
#include "run_awaitable.hpp"
#include "this_process.hpp"

namespace vantrelle {
namespace {

using vantrelle::test::threadCount;

using namespace std::chrono_literals;
using test::Answer;
using test::FakeServer;
using test::Tls;
using test::runAwaitable;
using ::testing::HasSubstr;
namespace asio = boost::asio;

// Runs Outbound against local servers and checks both ends of a call: the Status the caller gets
// and the requests the server recorded. Most tests drive one coroutine to its end with
// runAwaitable; those that need requests still in flight spawn them on Loop's threads instead.
// Capture shows whether an answer reached the decoder, because its body stays unset until then.
// SlowServer takes the place of FakeServer where threads are counted. The constant is 1024 × 1024
// bytes and has to match the client's read cap.
constexpr std::size_t kCap = 1'048'576;

// A decoder that keeps what it was given and accepts it.
struct Capture {
  // Optional, so that a decoder that never ran (unset) differs from one that was given an empty
  // body (""), as with the 204 case below.
  std::optional<std::string> body;
  // The returned function holds a pointer to this object, so the Capture must outlive the request.
  // A temporary Capture{} inside a runAwaitable(...) call is enough, since it lives to the end of
  // that full expression.
  Decode decode() {
    return [this](std::string_view b) -> Status {
      body = std::string(b);
      return {};
    };
  }
};

// ---- excerpts ---------------------------------------------------------------------------

TEST(Excerpt, TrimsUnicodeWhiteSpaceAndCutsAt200Bytes) {
  // U+2026 in UTF-8. It is added after the cut and not counted in the 200 bytes, so a shortened
  // excerpt can be 203 bytes long.
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::string exact(200, 'a');
  const std::string over = std::string(200, 'b') + "c";
  // 199 ASCII bytes then a three-byte character: the cut falls inside it.
  const std::string split = std::string(199, 'd') + "\xE4\xB8\xAD" + "e";
  // Trimming comes before cutting: three spaces ahead of the 201-byte text give the same excerpt
  // as the text alone. A body of exactly 200 bytes after trimming gets no ellipsis, and white
  // space inside the text is kept.
  struct Case {
    std::string body;
    std::string excerpt;
  } cases[] = {
      {"\n\n{\"error\":\"bad_code\"}\r\n\n", "{\"error\":\"bad_code\"}"},
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A x \xE2\x80\xA8\xE2\x80\xA9"
       "\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80",
       "x"},
      {"  a  b  ", "a  b"},
      {"\xE2\x80\x8B" "z", "\xE2\x80\x8B" "z"},  // U+200B is not white space
      {"\xE3 y \xE3", "\xE3 y \xE3"},          // stray bytes are not white space
      {"\n" + exact + "\n", exact},
      {over, std::string(200, 'b') + ellipsis},
      {"   " + over, std::string(200, 'b') + ellipsis},
      {split, std::string(199, 'd') + "\xE4" + ellipsis},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(excerpt(c.body), c.excerpt);
  }
}

// ---- request shapes -----------------------------------------------------------------------

TEST(Outbound, PostFormSendsTheFormWithFixedHeaders) {
  FakeServer fake;
  fake.on("POST /login/oauth/access_token", Answer{.body = R"({"ok":true})"});
  Outbound client;
  Capture seen;
  // The keys are given out of order and the values need escaping, so the body checked below shows
  // both the sorting (client_id before state) and the encoding ('/' as %2F, space as '+').
  Form form{{"state", {"x y"}}, {"client_id", {"a/b"}}};
  auto result = runAwaitable(
      client.postForm({}, fake.url("/login/oauth/access_token"), form, seen.decode()));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(seen.body, R"({"ok":true})");

  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/login/oauth/access_token");
  // headerValues with ElementsAre also proves that the header was sent exactly once.
  EXPECT_THAT(r.headerValues("User-Agent"), ::testing::ElementsAre("vantrelle-sync"));
  EXPECT_THAT(r.headerValues("Accept"), ::testing::ElementsAre("application/json"));
  EXPECT_THAT(r.headerValues("Content-Type"),
              ::testing::ElementsAre("application/x-www-form-urlencoded"));
  // libcurl can add an Expect header to a POST by itself and then wait for the server's go-ahead;
  // this request must go out without one.
  EXPECT_TRUE(r.headerValues("Expect").empty());
  EXPECT_TRUE(r.headerValues("Authorization").empty());
  EXPECT_TRUE(r.headerValues("Cookie").empty());
  EXPECT_EQ(r.body, "client_id=a%2Fb&state=x+y");
}

TEST(Outbound, GetJSONSendsTheBearerWithOneSpace) {
  FakeServer fake;
  fake.on("GET /user", Answer{.body = "{}"});
  Outbound client;
  Capture seen;
  auto result = runAwaitable(client.getJSON({}, fake.url("/user"), "gho_token", seen.decode()));
  ASSERT_TRUE(result.has_value()) << result.error().message;

  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/user");
  EXPECT_THAT(r.headerValues("Authorization"), ::testing::ElementsAre("Bearer gho_token"));
  EXPECT_THAT(r.headerValues("User-Agent"), ::testing::ElementsAre("vantrelle-sync"));
  EXPECT_THAT(r.headerValues("Accept"), ::testing::ElementsAre("application/json"));
  // A GET has no form, so the form's content type must not appear on it.
  EXPECT_TRUE(r.headerValues("Content-Type").empty());
  EXPECT_EQ(r.body, "");
}

// ---- statuses and error texts -------------------------------------------------------------

TEST(Outbound, OnlyStatuses200To299ReachTheDecoder) {
  // Covers both edges of the success range, 200 and 299, and the first status beyond it, 300.
  // Empty bodies with a 2xx status still go to the decoder; judging them is its job. A refused
  // answer has its body trimmed and cut as in the excerpt test, so 201 bytes become 200 and an
  // ellipsis, and " \r\n " becomes nothing.
  struct Case {
    int status;
    std::string body;
    bool decoded;
    std::string excerpt;  // after "<endpoint> 返回 <status>："
  } cases[] = {
      {200, "{}", true, ""},
      {299, "{}", true, ""},
      {201, "", true, ""},
      {204, "", true, ""},
      {300, "{\"a\":1}", false, "{\"a\":1}"},
      {400, "\n\n{\"error\":\"invalid_grant\"}\n\n", false, "{\"error\":\"invalid_grant\"}"},
      {403, std::string(200, 'x'), false, std::string(200, 'x')},
      {404, std::string(201, 'y'), false, std::string(200, 'y') + "\xE2\x80\xA6"},
      {500, "", false, ""},
      {502, " \r\n ", false, ""},
  };
  FakeServer fake;
  Outbound client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fake.on("POST /token", Answer{.status = c.status, .body = c.body});
    Capture seen;
    const std::string endpoint = fake.url("/token");
    auto result = runAwaitable(client.postForm({}, endpoint, {{"code", {"c"}}}, seen.decode()));
    if (c.decoded) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(seen.body, c.body);
    } else {
      ASSERT_FALSE(result.has_value());
      // Unset, not merely empty: the decoder must not have been called at all.
      EXPECT_FALSE(seen.body.has_value());
      EXPECT_EQ(result.error().kind, ErrorKind::unavailable);
      EXPECT_EQ(result.error().outbound, OutboundFailure::httpError);
      EXPECT_EQ(result.error().httpStatus, c.status);
      EXPECT_EQ(result.error().message,
                endpoint + " 返回 " + std::to_string(c.status) + "：" + c.excerpt);
    }
  }
}

TEST(Outbound, DecoderErrorIsReturnedUnchanged) {
  FakeServer fake;
  fake.on("GET /user", Answer{.body = "[]"});
  Outbound client;
  auto refuse = [](std::string_view) -> Status {
    // The decoder supplies only a kind and a text. Both come back as they were, and the error also
    // carries badAnswer, which tells a refused body from a refused status.
    return fail(ErrorKind::invalid, "decoder says no");
  };
  auto result = runAwaitable(client.getJSON({}, fake.url("/user"), "t", refuse));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::invalid);
  EXPECT_EQ(result.error().message, "decoder says no");
  EXPECT_EQ(result.error().outbound, OutboundFailure::badAnswer);
}

// ---- read cap -----------------------------------------------------------------------------

TEST(Outbound, KeepsOnlyTheFirstMebibyteOfAnAnswer) {
  // A body of exactly the cap passes whole; longer bodies are cut to it, whichever the status.
  const std::string exact(kCap, 'a');
  // The opening is 8 bytes and the closing 2, so the body is kCap + 1010 bytes. The cut drops the
  // closing quote and brace, so a real JSON decoder would be handed an incomplete document.
  std::string longer = "{\"pad\":\"" + std::string(kCap + 1000, 'p') + "\"}";
  FakeServer fake;
  fake.on("GET /exact", Answer{.body = exact});
  fake.on("GET /long", Answer{.body = longer});
  fake.on("GET /longfail", Answer{.status = 400, .body = longer});
  Outbound client;

  Capture whole;
  ASSERT_TRUE(
      runAwaitable(client.getJSON({}, fake.url("/exact"), "t", whole.decode())).has_value());
  EXPECT_EQ(whole.body, exact);

  Capture cut;
  auto result = runAwaitable(client.getJSON({}, fake.url("/long"), "t", cut.decode()));
  // Reaching the cap is not an error in itself: the decoder gets the shortened body and its
  // verdict stands.
  ASSERT_TRUE(result.has_value()) << result.error().message;
  ASSERT_TRUE(cut.body.has_value());
  EXPECT_EQ(cut.body->size(), kCap);
  EXPECT_EQ(*cut.body, longer.substr(0, kCap));

  // The excerpt is built from the same capped body, so a long error answer still gives a short
  // message.
  auto refused = runAwaitable(client.getJSON({}, fake.url("/longfail"), "t", Capture{}.decode()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, fake.url("/longfail") + " 返回 400：" +
                                         longer.substr(0, 200) + "\xE2\x80\xA6");
}

// ---- redirects ----------------------------------------------------------------------------

TEST(Outbound, FollowsRedirectsUpToTen) {
  FakeServer fake(Tls::trusted);
  // GET /hop?n=K redirects to /hop?n=K-1 and answers at n=0.
  fake.on("GET /hop", [&fake](const test::Received& r) {
    // The query reads "n=10"; skipping its first two characters leaves the number.
    int n = std::stoi(r.query().substr(2));
    if (n == 0) return Answer{.body = R"({"arrived":true})"};
    return test::redirectTo(fake.url("/hop?n=" + std::to_string(n - 1)));
  });
  Outbound client({.caFile = test::testCAFile()});

  Capture seen;
  auto ten = runAwaitable(client.getJSON({}, fake.url("/hop?n=10"), "t", seen.decode()));
  ASSERT_TRUE(ten.has_value()) << ten.error().message;
  EXPECT_EQ(seen.body, R"({"arrived":true})");
  auto requests = fake.requests();
  // Ten redirects, for n=10 down to n=1, plus the final answer at n=0.
  ASSERT_EQ(requests.size(), 11u);
  EXPECT_EQ(requests.back().target, "/hop?n=0");
  EXPECT_EQ(requests.back().header("Authorization"), "Bearer t");  // same origin

  auto eleven = runAwaitable(client.getJSON({}, fake.url("/hop?n=11"), "t", Capture{}.decode()));
  ASSERT_FALSE(eleven.has_value());
  EXPECT_EQ(eleven.error().kind, ErrorKind::unavailable);
  EXPECT_EQ(eleven.error().outbound, OutboundFailure::transportError);
  EXPECT_THAT(eleven.error().message, HasSubstr("Number of redirects hit maximum amount"));
  // The second run also sends 11 requests, n=11 down to n=1. The answer at n=1 is the eleventh
  // redirect, which is not followed, so n=0 is not asked for again.
  EXPECT_EQ(fake.requests().size(), 11u + 11u);
}

// A redirect re-sends the request, form and client_secret included for a 307 or 308: it is
// followed to HTTPS only, never to plain HTTP.
TEST(Outbound, RedirectFromHttpsToPlainHttpIsNotFollowed) {
  FakeServer plain;
  plain.on("POST /token", Answer{.body = R"({"access_token":"t"})"});
  FakeServer secure(Tls::trusted);
  // These codes differ in whether a client repeats the POST or turns it into a GET; the refusal
  // must hold for both kinds.
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    secure.on("POST /token", test::redirectTo(plain.url("/token"), status));
    Outbound client({.caFile = test::testCAFile()});
    Form form{{"client_secret", {"s3cret"}}, {"code", {"c"}}};
    auto result = runAwaitable(client.postForm({}, secure.url("/token"), form, Capture{}.decode()));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ErrorKind::unavailable);
    EXPECT_EQ(result.error().outbound, OutboundFailure::transportError);
    EXPECT_THAT(result.error().message, HasSubstr("Protocol \"http\" not supported"));
  }
  // One request per status reached the HTTPS server, and the check below shows that the form did
  // not travel on to the plain one.
  EXPECT_EQ(secure.requests().size(), 5u);
  EXPECT_TRUE(plain.requests().empty());
}

TEST(Outbound, RedirectToAnotherSchemeIsRefused) {
  FakeServer fake;
  fake.on("GET /away", test::redirectTo("ftp://127.0.0.1/file"));
  Outbound client;
  auto result = runAwaitable(client.getJSON({}, fake.url("/away"), "t", Capture{}.decode()));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::unavailable);
}

// ---- time limit and cancellation ----------------------------------------------------------

// An event loop on threads of its own, kept running until finish(); finish() waits for every
// coroutine spawned on it to end.
struct Loop {
  // Each thread enters run() at once, perhaps before anything is spawned. The work guard is
  // already in place by then, because members are initialized before the constructor body; without
  // it run() would find nothing to do and return.
  explicit Loop(int threads = 1) {
    for (int i = 0; i < threads; ++i) runners.emplace_back([this] { io.run(); });
  }
  ~Loop() { finish(); }
  // Dropping the guard lets run() return once the last coroutine has ended, so this blocks for as
  // long as a request is pending. The joinable() test allows a second call, which the destructor
  // makes after an explicit finish().
  void finish() {
    work.reset();
    for (auto& t : runners) {
      if (t.joinable()) t.join();
    }
  }

  // Declared first because the guard is made from it and the threads run it; members are destroyed
  // in reverse, so it also goes last.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> runners;
};

Decode acceptAnything() {
  return [](std::string_view) -> Status { return {}; };
}

TEST(Outbound, TheTimeLimitCoversWaitingForTheHeadAndReadingTheBody) {
  struct Case {
    const char* name;
    Answer answer;
  } cases[] = {
      {"no head", Answer{.body = "{}", .beforeHead = 60s}},
      // The head comes at once; the body would take 20 × 250 ms.
      {"trickling body", Answer{.body = std::string(20, ' ') + "{}", .trickleEvery = 250ms,
                                .trickleBytes = 1}},
  };
  OutboundOptions options;
  // Shorter than both answers need. The trickling one sends a byte every 250 ms, so only about
  // four of its 22 bytes can arrive in time; since data keeps coming, a limit on silence alone
  // would not end it.
  options.timeout = 1s;
  Outbound client(options);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake;
    fake.on("GET /slow", c.answer);
    Capture seen;
    auto result = runAwaitable(client.getJSON({}, fake.url("/slow"), "t", seen.decode()));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ErrorKind::unavailable);
    EXPECT_EQ(result.error().outbound, OutboundFailure::timeout);
    // The part of the body that did arrive is dropped, not decoded.
    EXPECT_FALSE(seen.body.has_value());
  }
}

TEST(Outbound, ACancelledTokenEndsItsRequestAtOnceAndLeavesTheOthers) {
  FakeServer fake;
  // The server would answer only after a minute; the client's own limit is 15 s.
  fake.on("POST /token", Answer{.body = "{}", .beforeHead = 60s});
  fake.on("GET /user", Answer{.body = "{}", .beforeHead = 60s});
  Outbound client;
  Loop loop(2);
  // With two threads on the loop, a strand gives the coroutines an executor whose presence can be
  // tested. The client finishes transfers elsewhere, so resuming on the strand shows that the
  // caller gets control back on its own executor.
  auto strand = asio::make_strand(loop.io);
  std::stop_source first;
  std::stop_source second;
  std::atomic<bool> resumedOnStrand{false};
  auto cancelled = asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<Status> {
        Form form{{"code", {"c"}}};  // named: GCC 12 cannot keep a braced list across co_await
        Status status = co_await client.postForm(first.get_token(), fake.url("/token"),
                                                 std::move(form), acceptAnything());
        // Read directly after the co_await, while still on whichever thread resumed the coroutine.
        resumedOnStrand = strand.running_in_this_thread();
        co_return status;
      },
      asio::use_future);
  auto other = asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<Status> {
        co_return co_await client.getJSON(second.get_token(), fake.url("/user"), "t",
                                          acceptAnything());
      },
      asio::use_future);
  // Both requests must have reached the server before the stop, or the test would cover cancelling
  // a request not yet sent.
  ASSERT_TRUE(fake.waitForRequests(2));

  first.request_stop();
  // Ten seconds is less than the client's 15 s limit and the server's 60 s delay, so neither of
  // those can be what ended the request.
  ASSERT_EQ(cancelled.wait_for(10s), std::future_status::ready);
  Status result = cancelled.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::cancelled);
  EXPECT_EQ(result.error().outbound, OutboundFailure::cancelled);
  EXPECT_EQ(result.error().message, "POST " + fake.url("/token") + ": request cancelled");
  EXPECT_TRUE(resumedOnStrand);
  // A zero wait only polls: the second request, on the same client, must still be pending.
  EXPECT_EQ(other.wait_for(0s), std::future_status::timeout);

  // Ends the second request too; otherwise the Loop destructor would sit waiting for it until the
  // client's time limit.
  second.request_stop();
  ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
  Status later = other.get();
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().kind, ErrorKind::cancelled);
}

TEST(Outbound, StoppingTheClientEndsEveryRequestInFlightWithAnError) {
  FakeServer fake;
  fake.on("GET /user", Answer{.body = "{}", .beforeHead = 60s});
  // Held by pointer so that the test can destroy the client while requests are still running.
  auto client = std::make_unique<Outbound>();
  Loop loop;
  std::vector<std::future<Status>> pending;
  for (int i = 0; i < 3; ++i) {
    pending.push_back(asio::co_spawn(
        loop.io,
        [&client, &fake]() -> asio::awaitable<Status> {
          co_return co_await client->getJSON({}, fake.url("/user"), "t", acceptAnything());
        },
        asio::use_future));
  }
  // Also guards the pointer: each coroutine reads client when it starts, so all three must have
  // made their call before reset() empties it.
  ASSERT_TRUE(fake.waitForRequests(3));
  client.reset();
  for (auto& p : pending) {
    ASSERT_EQ(p.wait_for(10s), std::future_status::ready);
    Status result = p.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ErrorKind::cancelled);
    EXPECT_EQ(result.error().outbound, OutboundFailure::cancelled);
    // The kind is the same as for a cancelled token; only the text tells a stopped client from a
    // cancelled request.
    EXPECT_EQ(result.error().message, "GET " + fake.url("/user") + ": outbound client stopped");
  }
}

TEST(Outbound, AnAlreadyCancelledTokenSendsNothing) {
  FakeServer fake;
  // The server would answer straight away, so an empty request list below means that nothing was
  // sent, not that it was slow.
  fake.on("GET /user", Answer{.body = "{}"});
  Outbound client;
  std::stop_source stop;
  stop.request_stop();
  auto result = runAwaitable(
      client.getJSON(stop.get_token(), fake.url("/user"), "t", Capture{}.decode()));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::cancelled);
  EXPECT_EQ(result.error().outbound, OutboundFailure::cancelled);
  EXPECT_TRUE(fake.requests().empty());
}

TEST(Outbound, TransportFailureKeepsCurlsText) {
  std::string endpoint;
  {
    // Lives only long enough to yield a URL with a real port. Once the block ends nothing listens
    // there, and the connection fails without any wait for a timeout.
    FakeServer gone;
    endpoint = gone.url("/token");
  }
  Outbound client;
  auto result = runAwaitable(client.postForm({}, endpoint, {}, Capture{}.decode()));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::unavailable);
  EXPECT_EQ(result.error().outbound, OutboundFailure::transportError);
  EXPECT_THAT(result.error().message, HasSubstr("Couldn't connect to server"));
}

// ---- TLS ----------------------------------------------------------------------------------

TEST(Outbound, SpeaksTlsToAServerOfATrustedAuthority) {
  FakeServer fake(Tls::trusted);
  fake.on("POST /token", Answer{.body = R"({"access_token":"t"})"});
  Outbound client({.caFile = test::testCAFile()});
  Capture seen;
  auto result =
      runAwaitable(client.postForm({}, fake.url("/token"), {{"a", {"b"}}}, seen.decode()));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(seen.body, R"({"access_token":"t"})");
  EXPECT_EQ(fake.requests().at(0).body, "a=b");
}

TEST(Outbound, RefusesACertificateItCannotVerify) {
  FakeServer untrusted(Tls::untrusted);
  untrusted.on("GET /user", Answer{.body = "{}"});
  FakeServer testCASigned(Tls::trusted);
  testCASigned.on("GET /user", Answer{.body = "{}"});

  Outbound trustingTestCA({.caFile = test::testCAFile()});
  Outbound systemStore;
  // Holds references, so the clients and servers above must outlive the table. The two rows cross
  // over: a client given the test CA meets another authority, and a client with default options
  // meets the test CA.
  struct Case {
    const char* name;
    const Outbound& client;
    const FakeServer& server;
  } cases[] = {
      {"test CA trusted, other authority", trustingTestCA, untrusted},
      {"system store, test CA", systemStore, testCASigned},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Capture seen;
    auto result = runAwaitable(c.client.getJSON({}, c.server.url("/user"), "t", seen.decode()));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ErrorKind::unavailable);
    EXPECT_EQ(result.error().outbound, OutboundFailure::transportError);
    EXPECT_THAT(result.error().message, HasSubstr("SSL"));
    EXPECT_FALSE(seen.body.has_value());
  }
  // Verification fails during the handshake, before any HTTP is written, so the bearer token did
  // not reach either server.
  EXPECT_TRUE(untrusted.requests().empty());
  EXPECT_TRUE(testCASigned.requests().empty());
}

// ---- connections and threads --------------------------------------------------------------

// Every request runs in the client's one multi handle, so a connection goes back to its cache
// after each answer and the next request takes it, whichever thread or loop that request
// comes from. When the server ends a connection, the next one resumes the TLS session.
TEST(Outbound, ReusesConnectionsAcrossRequestsAndResumesTlsOnANewOne) {
  FakeServer fake(Tls::trusted);
  fake.on("GET /user", Answer{.body = "{}"});
  // "Connection: close" makes the server end the connection after this answer, which forces the
  // next request onto a new one.
  fake.on("GET /last", Answer{.headers = {{"Connection", "close"}}, .body = "{}"});
  Outbound client({.caFile = test::testCAFile()});
  auto get = [&](const char* path) {
    return runAwaitable(client.getJSON({}, fake.url(path), "t", Capture{}.decode())).has_value();
  };
  ASSERT_TRUE(get("/user"));
  ASSERT_TRUE(get("/user"));
  std::thread other([&] { EXPECT_TRUE(get("/user")); });
  other.join();
  ASSERT_TRUE(get("/last"));
  ASSERT_TRUE(get("/user"));

  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 5u);
  // The three /user requests, one of them from another thread, and /last all share connection 1.
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].connection, 1u);
  }
  // The first handshake has to be a full one, or the resumed flag on the fifth request would prove
  // nothing.
  EXPECT_FALSE(requests[0].resumedTls);
  EXPECT_EQ(requests[4].connection, 2u);
  EXPECT_TRUE(requests[4].resumedTls);
}

// A plain-HTTP server on one thread that answers every request with "{}" after `delay`,
// however many wait at once (FakeServer spends a thread per connection, which would drown the
// count of the client's threads).
class SlowServer {
 public:
  // Binding to port 0 lets the system pick a free port, which url() reads back from the acceptor.
  // The backlog is set to the maximum because hundreds of connections may arrive together. The
  // accept coroutine is spawned before the thread starts, so run() has work from the beginning.
  explicit SlowServer(std::chrono::milliseconds delay) : delay_(delay) {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    acceptor_.listen(asio::socket_base::max_listen_connections);
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() makes run() return without waiting for open connections or running delays, so the join
  // is quick. Coroutines still suspended are destroyed along with io_.
  ~SlowServer() {
    io_.stop();
    thread_.join();
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
           std::string(path);
  }

  // Returns false if the limit passes first. The count is written on the server's thread and read
  // on the test's, hence the lock.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return arrived_.wait_for(lock, limit, [&] { return received_ >= count; });
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      // as_tuple turns a failure into a returned code instead of an exception, so the coroutine
      // can end quietly.
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Each connection gets a coroutine, not a thread, which keeps the server at one thread
      // however many clients connect.
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    std::string buffer;
    asio::steady_timer timer(io_);
    for (;;) {
      // Reads up to the blank line that ends the headers and no body, so it suits GET only; the
      // body of a POST would be taken for the start of the next request.
      auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer),
                                                     "\r\n\r\n",
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // A read may go past the blank line. Only the n bytes up to and including it are removed,
      // and the rest stays for the next round.
      buffer.erase(0, n);
      {
        std::lock_guard lock(mu_);
        // Counted before the delay, so waitForRequests() returns while the answers are still being
        // held back.
        ++received_;
      }
      arrived_.notify_all();
      timer.expires_after(delay_);
      // Suspends this coroutine alone; the delays of all connections overlap on the one thread.
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      // Content-Length must match the two bytes of "{}". With no Connection header HTTP/1.1 keeps
      // the connection open, which is why the loop reads again.
      static constexpr std::string_view kAnswer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
      auto [wec, written] = co_await asio::async_write(socket, asio::buffer(kAnswer),
                                                       asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }

  const std::chrono::milliseconds delay_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable arrived_;
  std::size_t received_ = 0;  // guarded by mu_
};

TEST(Outbound, TwoHundredRequestsInFlightAddNoThread) {
  constexpr int kInFlight = 200;
  SlowServer slow(1500ms);
  Outbound client;
  Loop loop;
  // Taken after the server, the client and the loop exist, so any increase comes from the requests
  // themselves.
  const std::size_t before = threadCount();

  std::atomic<int> answered{0};
  for (int i = 0; i < kInFlight; ++i) {
    asio::co_spawn(
        loop.io,
        [&]() -> asio::awaitable<void> {
          Status status = co_await client.getJSON({}, slow.url("/user"), "t", acceptAnything());
          if (status) ++answered;
        },
        asio::detached);
  }
  // Every answer is held for 1.5 s after its request is counted, which leaves time to count
  // threads while requests are still open.
  ASSERT_TRUE(slow.waitForRequests(kInFlight, 20s));
  const std::size_t during = threadCount();
  // Waits for every coroutine to end, so answered is final when it is checked.
  loop.finish();

  EXPECT_EQ(during, before);
  EXPECT_EQ(answered.load(), kInFlight);
}

TEST(Outbound, ServesManyThreadsAtOnce) {
  FakeServer fake;
  // Echoes the form back, so an answer delivered to the wrong caller would show up as a foreign
  // code.
  fake.on("POST /token", [](const test::Received& r) { return Answer{.body = r.body}; });
  Outbound client;
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop variable changes while the thread runs; what is taken by
    // reference outlives the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Unique to each request, for example "3-7" for thread 3, round 7. It holds only digits
        // and '-', which form encoding leaves alone, so the echo can be compared as plain text.
        std::string code = std::to_string(t) + "-" + std::to_string(i);
        Capture seen;
        auto result = runAwaitable(
            client.postForm({}, fake.url("/token"), {{"code", {code}}}, seen.decode()));
        if (result.has_value() && seen.body == "code=" + code) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads with 10 requests each, so 80 matching echoes.
  EXPECT_EQ(good.load(), kThreads * kEach);
}

TEST(Outbound, ProcessWideClientReachesAPlainServer) {
  FakeServer fake;
  fake.on("GET /user", Answer{.body = "{}"});
  Capture seen;
  // httpClient() is used as it comes, without the test CA, so the server here speaks plain HTTP.
  auto result = runAwaitable(httpClient().getJSON({}, fake.url("/user"), "t", seen.decode()));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(seen.body, "{}");
}

}  // namespace
}  // namespace vantrelle
