// Live change events through the real HttpServer and Server on loopback: delivery to the other
// devices of the user and to nobody else, catch-up, the ends of a stream, its limits, a client
// that stops reading, and what a thousand idle streams cost.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "api_fixture.hpp"
#include "core/metrics.hpp"
#include "event_stream_client.hpp"
#include "live_service.hpp"
#include "scrape.hpp"
#include "this_process.hpp"

namespace vantrelle {
namespace {

using vantrelle::test::Client;
using vantrelle::test::residentKiB;
using vantrelle::test::threadCount;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kDeliveryBound = 1000ms;
#else
constexpr auto kDeliveryBound = 100ms;
#endif

std::string eventFor(std::int64_t version, std::string_view device, std::string_view updatedAt) {
  return "event: settings\nid: " + std::to_string(version) + "\ndata: {\"device\":\"" +
         std::string(device) + "\",\"updatedAt\":\"" + std::string(updatedAt) +
         "\",\"version\":" + std::to_string(version) + "}\n\n";
}

class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(live_.open(dir_.path() / "sync.db",
                           StoreOptions{.now = [] {
                             return std::chrono::system_clock::time_point(1'700'000'000s);
                           }}));
  }

  // Starts serving with these settings; each test calls it once.
  void serve(ServerOptions options = {}, HttpServerOptions http = {.ioThreads = 2}) {
    options.BaseURL = "https://sync.test";
    live_.start(std::move(options));
    ASSERT_TRUE(live_.listen(http));
    live_.serve();
  }

  void TearDown() override { live_.stop(); }

  // A user of its own (by `subject`) and one session of it; gives the token.
  std::string signIn(const std::string& subject, const std::string& device) {
    Result<User> user = live_.queue().writeSync([&](Store& s) {
      return s.UpsertUser(Identity{.Provider = "github", .Subject = subject, .Email = "",
                                   .EmailVerified = false, .Name = "", .Avatar = ""});
    });
    EXPECT_TRUE(user) << user.error().message;
    Result<std::string> token =
        live_.queue().writeSync([&](Store& s) { return s.CreateSession(user->ID, device); });
    EXPECT_TRUE(token) << token.error().message;
    return token.value_or("");
  }

  // Opens an event stream and reads its head; the head, or what the server answered instead.
  std::string open(Client& client, const std::string& token, const std::string& extra = "",
                   const std::string& target = "/api/v1/settings/events") {
    EXPECT_TRUE(client.send("GET " + target + " HTTP/1.1\r\nHost: sync.test\r\nAuthorization: Bearer " +
                            token + "\r\n" + extra + "\r\n"));
    return client.head().value_or("no head");
  }

  std::unique_ptr<Client> stream(const std::string& token, const std::string& extra = "",
                                 const std::string& target = "/api/v1/settings/events") {
    auto client = std::make_unique<Client>(live_.port());
    const std::string head = open(*client, token, extra, target);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_NE(head.find("\r\nContent-Type: text/event-stream\r\n"), std::string::npos) << head;
    return client;
  }

  // One request on a connection of its own; the whole answer.
  std::string call(const std::string& method, const std::string& target,
                   const std::string& token, const std::string& body = "") {
    Client client(live_.port());
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: sync.test\r\n" +
                          "Authorization: Bearer " + token + "\r\nConnection: close\r\n";
    if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    EXPECT_TRUE(client.send(request + "\r\n" + body));
    return client.rest();
  }

  std::string put(const std::string& token, const std::string& device) {
    const std::string answer =
        call("PUT", "/api/v1/settings", token, R"({"document":{"a":1},"device":")" + device + "\"}");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
    return answer;
  }

  api_test::TempDir dir_;
  test::LiveService live_;
};

constexpr std::string_view kUpdatedAt = "2023-11-14T22:13:20Z";

// A PUT on one device reaches the user's other device at once; another user's stream sees
// only its own user's writes (its first event is its own, though A's came first).
TEST_F(EventsTest, WriteReachesTheUsersOtherDevicesAndNoOneElse) {
  serve();
  const std::string phone = signIn("ada", "phone");
  const std::string laptop = signIn("ada", "laptop");
  const std::string bob = signIn("bob", "bob-phone");
  auto laptopStream = stream(laptop);
  auto bobStream = stream(bob);

  put(phone, "phone");
  const auto written = Clock::now();
  const std::optional<std::string> event = laptopStream->nextEvent();
  const auto took = Clock::now() - written;
  EXPECT_EQ(event, eventFor(1, "phone", kUpdatedAt));
  EXPECT_LT(took, kDeliveryBound);
  RecordProperty("delivery_us",
                 std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));

  put(bob, "bob-phone");
  EXPECT_EQ(bobStream->nextEvent(), eventFor(1, "bob-phone", kUpdatedAt));
  put(phone, "phone");
  EXPECT_EQ(laptopStream->nextEvent(), eventFor(2, "phone", kUpdatedAt));
}

// A patch is told to the other devices as a PUT is, under the label of the device that sent it.
TEST_F(EventsTest, PatchReachesTheUsersOtherDevice) {
  serve();
  const std::string phone = signIn("ada", "phone");
  const std::string laptop = signIn("ada", "laptop");
  auto laptopStream = stream(laptop);
  put(laptop, "laptop");
  EXPECT_EQ(laptopStream->nextEvent(), eventFor(1, "laptop", kUpdatedAt));

  Client client(live_.port());
  const std::string body = R"({"b":2})";
  ASSERT_TRUE(client.send("PATCH /api/v1/settings HTTP/1.1\r\nHost: sync.test\r\n"
                          "Authorization: Bearer " + phone +
                          "\r\nContent-Type: application/merge-patch+json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body));
  const std::string answer = client.rest();
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  EXPECT_EQ(laptopStream->nextEvent(), eventFor(2, "phone", kUpdatedAt));
}

// A reconnecting client names the last version it saw; an older one gets the stored document's
// event at once, the current one (or none, or a malformed one) only the next write's.
TEST_F(EventsTest, CatchUpFromLastEventIDOrSince) {
  serve();
  const std::string token = signIn("ada", "phone");
  put(token, "phone");
  put(token, "tablet");
  struct Case {
    std::string_view name;
    std::string header;
    std::string query;
    bool caughtUp;  // the first event is the stored document's, not the next write's
  };
  const Case cases[] = {
      {"current", "Last-Event-ID: 2\r\n", "", false},
      {"older Last-Event-ID", "Last-Event-ID: 1\r\n", "", true},
      {"older since", "", "?since=0", true},
      {"Last-Event-ID wins over since", "Last-Event-ID: 99\r\n", "?since=1", false},
      {"none", "", "", false},
      {"malformed", "Last-Event-ID: -1\r\n", "?since=x", false},
  };
  std::int64_t version = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = stream(token, c.header, "/api/v1/settings/events" + c.query);
    if (!c.caughtUp) {
      put(token, "tablet");
      ++version;
    }
    EXPECT_EQ(client->nextEvent(), eventFor(version, "tablet", kUpdatedAt));
  }
}

// A quiet stream sends comment lines, and lives on past the write limit: the limit bounds each
// write, not the stream.
TEST_F(EventsTest, QuietStreamSendsCommentLinesPastTheWriteLimit) {
  HttpServerOptions http{.ioThreads = 2};
  http.writeTimeout = 200ms;
  ServerOptions options;
  options.EventHeartbeat = 50ms;
  serve(std::move(options), http);
  const std::string token = signIn("ada", "phone");
  auto client = stream(token);
  const auto began = Clock::now();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(client->nextBlock(), ": keep-alive\n\n") << i;
  EXPECT_GT(Clock::now() - began, http.writeTimeout);
  put(token, "phone");
  EXPECT_EQ(client->nextEvent(), eventFor(1, "phone", kUpdatedAt));
}

// A session that ends without a word to the hub (the housekeeping removing it as idle, another
// process) ends its streams at their next heartbeat; the user's other sessions keep theirs.
TEST_F(EventsTest, StreamEndsAtTheHeartbeatAfterItsSessionWasRemoved) {
  ServerOptions options;
  options.EventHeartbeat = 50ms;
  serve(std::move(options));
  const std::string phone = signIn("ada", "phone");
  const std::string laptop = signIn("ada", "laptop");
  auto phoneStream = stream(phone);
  auto laptopStream = stream(laptop);
  ASSERT_EQ(phoneStream->nextBlock(), ": keep-alive\n\n");

  ASSERT_TRUE(
      live_.queue().writeSync([&](Store& s) { return s.DeleteSession(TokenHash::of(phone)); }));
  // Bounded: a stream that stays open sends a comment line every 50 ms.
  int comments = 0;
  std::optional<std::string> block;
  while ((block = phoneStream->nextBlock()) && *block == ": keep-alive\n\n" && comments < 100) {
    ++comments;
  }
  EXPECT_FALSE(block.has_value()) << "still open after " << comments << " comment lines";
  EXPECT_TRUE(phoneStream->finished()) << "the stream was cut, not ended";
  EXPECT_LE(comments, 1);  // the one heartbeat already on its way, at most
  put(laptop, "laptop");
  EXPECT_EQ(laptopStream->nextEvent(), eventFor(1, "laptop", kUpdatedAt));
}

// Signing out ends that device's streams only; deleting the account ends all of them.
TEST_F(EventsTest, StreamEndsWithItsSession) {
  serve();
  const std::string phone = signIn("ada", "phone");
  const std::string laptop = signIn("ada", "laptop");
  auto phoneStream = stream(phone);
  auto laptopStream = stream(laptop);
  auto laptopSecond = stream(laptop);

  EXPECT_TRUE(call("POST", "/api/v1/auth/logout", phone).starts_with("HTTP/1.1 204 "));
  EXPECT_TRUE(phoneStream->endsWithoutEvent());
  EXPECT_TRUE(phoneStream->finished()) << "the stream was cut, not ended";
  put(laptop, "laptop");
  EXPECT_EQ(laptopStream->nextEvent(), eventFor(1, "laptop", kUpdatedAt));
  EXPECT_EQ(laptopSecond->nextEvent(), eventFor(1, "laptop", kUpdatedAt));

  EXPECT_TRUE(call("DELETE", "/api/v1/account", laptop).starts_with("HTTP/1.1 204 "));
  EXPECT_TRUE(laptopStream->endsWithoutEvent());
  EXPECT_TRUE(laptopSecond->endsWithoutEvent());
  EXPECT_TRUE(live_.server().waitForEventStreams(0, 10s));
}

// Signing a device out from another one's device list ends that device's streams only.
TEST_F(EventsTest, StreamEndsWhenItsDeviceIsDeleted) {
  serve();
  const std::string phone = signIn("ada", "phone");
  const std::string laptop = signIn("ada", "laptop");
  auto phoneStream = stream(phone);
  auto laptopStream = stream(laptop);

  EXPECT_TRUE(call("DELETE", "/api/v1/devices/" + devicePublicID(hashToken(phone)), laptop)
                  .starts_with("HTTP/1.1 204 "));
  EXPECT_TRUE(phoneStream->endsWithoutEvent());
  EXPECT_TRUE(phoneStream->finished()) << "the stream was cut, not ended";
  put(laptop, "laptop");
  EXPECT_EQ(laptopStream->nextEvent(), eventFor(1, "laptop", kUpdatedAt));
}

TEST_F(EventsTest, SignedOutTokenGetsNoStream) {
  serve();
  const std::string token = signIn("ada", "phone");
  EXPECT_TRUE(call("POST", "/api/v1/auth/logout", token).starts_with("HTTP/1.1 204 "));
  const std::string answer = call("GET", "/api/v1/settings/events", token);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 401 ")) << answer;
  EXPECT_EQ(live_.server().eventStreams(), 0u);
}

// The stop does not wait its grace for streams: they have no end of their own.
TEST_F(EventsTest, StopEndsStreamsAtOnce) {
  serve();
  const std::string token = signIn("ada", "phone");
  auto first = stream(token);
  auto second = stream(token);
  const auto began = Clock::now();
  const bool ended = live_.shutdown(30s);
  EXPECT_LT(Clock::now() - began, 5s);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(first->endsWithoutEvent());
  EXPECT_TRUE(second->endsWithoutEvent());
  EXPECT_EQ(live_.server().eventStreams(), 0u);
}

// Ten streams per user; the eleventh, and any beyond the process's limit, get a JSON 503.
TEST_F(EventsTest, StreamsBeyondTheLimitsAreRefused) {
  ServerOptions options;
  options.MaxEventStreams = 12;
  serve(std::move(options));
  const std::string ada = signIn("ada", "phone");
  const std::string bob = signIn("bob", "phone");
  const std::string eve = signIn("eve", "phone");
  std::vector<std::unique_ptr<Client>> held;
  for (std::size_t i = 0; i < kMaxEventStreamsPerUser; ++i) held.push_back(stream(ada));

  const std::string body = R"({"error":"实时连接过多，请稍后再试"})"
                           "\n";
  std::string refused = call("GET", "/api/v1/settings/events", ada);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 ")) << refused;
  EXPECT_NE(refused.find("\r\nContent-Type: application/json; charset=utf-8\r\n"), std::string::npos);
  EXPECT_TRUE(refused.ends_with("\r\n\r\n" + body)) << refused;

  held.push_back(stream(bob));
  held.push_back(stream(eve));
  refused = call("GET", "/api/v1/settings/events", bob);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 ")) << refused;
  EXPECT_TRUE(refused.ends_with("\r\n\r\n" + body)) << refused;

  // A stream that ends gives its place back.
  held.back()->close();
  EXPECT_TRUE(live_.server().waitForEventStreams(11, 10s));
  held.push_back(stream(bob));
}

// A client that stops reading is cut off by the write limit of one event, and its place in the
// hub is given back; the write limit does not bound the whole stream.
TEST_F(EventsTest, ClientThatStopsReadingIsCutOff) {
  HttpServerOptions http{.ioThreads = 2};
  http.writeTimeout = 300ms;
  serve({}, http);
  const std::string writer = signIn("ada", "phone");
  const std::string reader = signIn("ada", "stalled");
  Client stalled(live_.port(), 4096);
  ASSERT_TRUE(open(stalled, reader).starts_with("HTTP/1.1 200 "));
  ASSERT_EQ(live_.server().eventStreams(), 1u);

  // In process, so that the writes come faster than a round trip each.
  const std::string body = R"({"document":{},"device":")" + std::string(80, 'd') + "\"}";
  auto putDirect = [&] {
    Request r;
    r.method = "PUT";
    r.target = r.path = "/api/v1/settings";
    r.headers = {{"Authorization", "Bearer " + writer}};
    r.body = body;
    Response w;
    test::runAwaitable(live_.server().ServeHTTP(r, w));
    return w.status;
  };
  // The kernel buffers take some 16,000 events before a write must wait; a sanitizer build on
  // a busy machine makes a few hundred writes a second, so the bound in time is generous.
  int writes = 0;
  const auto began = Clock::now();
  while (writes < 40'000 && Clock::now() - began < 200s &&
         !live_.server().waitForEventStreams(0, 0ms)) {
    ASSERT_EQ(putDirect(), 200);
    ++writes;
  }
  EXPECT_TRUE(live_.server().waitForEventStreams(0, 10s))
      << "still open after " << writes << " writes";
  RecordProperty("writes_until_cut", std::to_string(writes));
  // Cut off, not ended: no last chunk.
  while (stalled.readMore()) {
  }
  EXPECT_FALSE(stalled.finished());
}

// 1,000 idle streams are sockets and subscriptions, not threads.
TEST_F(EventsTest, ThousandIdleStreamsAddNoThread) {
  constexpr std::size_t kStreams = 1000;
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 2 * kStreams + 200) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 2 * kStreams + 200);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  ASSERT_GE(files.rlim_cur, 2 * kStreams + 200) << "the descriptor limit is too low";

  Metrics metrics;
  ServerOptions options;
  options.Meter = &metrics;
  serve(std::move(options));
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < kStreams; ++i) {
    tokens.push_back(signIn("user-" + std::to_string(i / kMaxEventStreamsPerUser), "device"));
  }
  std::vector<std::unique_ptr<Client>> streams;
  streams.push_back(stream(tokens.front()));  // whatever a first stream starts, before the count
  const std::size_t before = threadCount();
  const long rssBefore = residentKiB();
  ASSERT_GT(before, 0u);
  for (std::size_t i = 1; i < kStreams; ++i) streams.push_back(stream(tokens[i]));
  const std::size_t during = threadCount();
  const long rssDuring = residentKiB();
  EXPECT_EQ(during, before);
  EXPECT_EQ(live_.server().eventStreams(), kStreams);
  EXPECT_EQ(::test::Scrape(metrics.scrape()).count("vantrelle_sync_event_streams_open"),
            static_cast<double>(kStreams));
  // Client and server side together, both in this process.
  RecordProperty("rss_kib_per_stream_with_client",
                 std::to_string(static_cast<double>(rssDuring - rssBefore) / (kStreams - 1)));
  std::printf("RSS %ld KiB before, %ld KiB with %zu streams\n", rssBefore, rssDuring, kStreams);

  // They are live: the last user's ten streams all hear of its write.
  put(tokens.back(), "device");
  for (std::size_t i = kStreams - kMaxEventStreamsPerUser; i < kStreams; ++i) {
    EXPECT_EQ(streams[i]->nextEvent(), eventFor(1, "device", kUpdatedAt));
  }
  EXPECT_TRUE(live_.shutdown(30s));
  EXPECT_EQ(live_.server().eventStreams(), 0u);
  EXPECT_EQ(::test::Scrape(metrics.scrape()).count("vantrelle_sync_event_streams_open"), 0.0);
}

}  // namespace
}  // namespace vantrelle

namespace vantrelle {
namespace {

// Whatever followed its request on the connection (a stray line break here, which the request
// reader otherwise lets pass), a stream whose client leaves gives its place back at once, not
// at its next comment line.
TEST_F(EventsTest, StreamOfAClientThatLeftGivesItsPlaceBackWhateverFollowedItsRequest) {
  serve();
  const std::string phone = signIn("ada", "phone");
  Client client(live_.port());
  ASSERT_TRUE(client.send("GET /api/v1/settings/events HTTP/1.1\r\nHost: sync.test\r\n"
                          "Authorization: Bearer " + phone + "\r\n\r\n\r\n"));
  const std::string head = client.head().value_or("no head");
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  ASSERT_TRUE(live_.server().waitForEventStreams(1, 10s));
  client.close();
  // Well inside the 25 s to the comment line that would otherwise find it gone.
  EXPECT_TRUE(live_.server().waitForEventStreams(0, 5s));
}

// An HTTP/1.0 client gets its events as they are, not chunked, and the stream's end is the
// connection's.
TEST_F(EventsTest, Http10ClientGetsItsEventsUnchunked) {
  serve();
  const std::string phone = signIn("ada", "phone");
  const std::string laptop = signIn("ada", "laptop");
  Client client(live_.port());
  ASSERT_TRUE(client.send("GET /api/v1/settings/events HTTP/1.0\r\n"
                          "Authorization: Bearer " + laptop + "\r\n\r\n"));
  const std::string head = client.head().value_or("no head");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("\r\nContent-Type: text/event-stream\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << head;
  ASSERT_TRUE(live_.server().waitForEventStreams(1, 10s));
  put(phone, "phone");
  EXPECT_TRUE(call("POST", "/api/v1/auth/logout", laptop).starts_with("HTTP/1.1 204 "));
  EXPECT_EQ(client.rest(), eventFor(1, "phone", kUpdatedAt));
}

}  // namespace
}  // namespace vantrelle
