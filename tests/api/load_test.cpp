// The service under many requests at once, through the real HttpServer and Server in this
// process: requests that wait on a provider hold no thread, and concurrent writes share
// commits through the store queue.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <future>
#include <latch>
#include <set>
#include <thread>

#include "api_fixture.hpp"
#include "live_service.hpp"
#include "this_process.hpp"

namespace vantrelle {
namespace {

using vantrelle::test::threadCount;

namespace asio = boost::asio;
using asio::ip::tcp;
using api_test::FakeProvider;
using api_test::TempDir;
using namespace std::chrono_literals;

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(live_.open(dir_.path() / "sync.db"));
    ServerOptions cfg;
    cfg.BaseURL = "https://sync.test";
    cfg.Providers["github"] = github_;
    github_->answer(Identity{.Provider = "github", .Subject = "octo", .Email = "", .EmailVerified = false,
                             .Name = "Octo", .Avatar = ""});
    live_.start(std::move(cfg));
    ASSERT_TRUE(live_.listen({.ioThreads = 2}));
    live_.serve();
    client_ = std::thread([this] { clientLoop_.run(); });
  }

  void TearDown() override {
    clientWork_.reset();
    if (client_.joinable()) client_.join();
    live_.stop();
  }

  // Sends `request` on a connection of its own and reads the answer to the end (the
  // requests say "Connection: close").
  asio::awaitable<std::string> roundTrip(std::string request) {
    tcp::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), live_.port()},
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return "connect: " + ec.message();
    co_await asio::async_write(socket, asio::buffer(request),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return "write: " + ec.message();
    std::string answer;
    co_await asio::async_read(socket, asio::dynamic_buffer(answer),
                              asio::redirect_error(asio::use_awaitable, ec));
    co_return answer;
  }

  // Starts every request at once on the client's thread.
  std::vector<std::future<std::string>> send(std::vector<std::string> requests) {
    std::vector<std::future<std::string>> answers;
    for (std::string& request : requests) {
      answers.push_back(
          asio::co_spawn(clientLoop_, roundTrip(std::move(request)), asio::use_future));
    }
    return answers;
  }

  // The answers, in request order.
  static std::vector<std::string> collect(std::vector<std::future<std::string>> answers) {
    std::vector<std::string> out;
    for (auto& answer : answers) {
      if (answer.wait_for(60s) != std::future_status::ready) {
        out.emplace_back("no answer within a minute");
        continue;
      }
      out.push_back(answer.get());
    }
    return out;
  }

  std::vector<std::string> all(std::vector<std::string> requests) {
    return collect(send(std::move(requests)));
  }

  static std::string headerOf(const std::string& answer, std::string_view name) {
    const std::size_t at = answer.find("\r\n" + std::string(name) + ": ");
    if (at == std::string::npos) return {};
    const std::size_t from = at + name.size() + 4;
    return answer.substr(from, answer.find("\r\n", from) - from);
  }

  static std::string bodyOf(const std::string& answer) {
    const std::size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : answer.substr(at + 4);
  }

  // A request from its own client address, so the limiter counts each apart.
  static std::string get(const std::string& target, int client) {
    return "GET " + target + " HTTP/1.1\r\nHost: sync.test\r\nCF-Connecting-IP: 10.9." +
           std::to_string(client / 250) + "." + std::to_string(client % 250) +
           "\r\nConnection: close\r\n\r\n";
  }

  // `extra`: more header lines, each ending in CRLF.
  static std::string put(const std::string& token, const std::string& body,
                         const std::string& extra = "") {
    return "PUT /api/v1/settings HTTP/1.1\r\nHost: sync.test\r\nAuthorization: Bearer " + token +
           "\r\n" + extra +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

  static std::string patch(const std::string& token, const std::string& body) {
    return "PATCH /api/v1/settings HTTP/1.1\r\nHost: sync.test\r\nAuthorization: Bearer " +
           token + "\r\nContent-Type: application/merge-patch+json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }

  // A user of its own with a session per device; gives the tokens.
  std::vector<std::string> devicesOf(const std::string& subject,
                                     const std::vector<std::string>& devices) {
    Result<User> user = live_.queue().writeSync([&](Store& s) {
      return s.UpsertUser(Identity{.Provider = "github", .Subject = subject, .Email = "",
                                   .EmailVerified = false, .Name = "", .Avatar = ""});
    });
    EXPECT_TRUE(user) << user.error().message;
    std::vector<std::string> tokens;
    for (const std::string& device : devices) {
      Result<std::string> token =
          live_.queue().writeSync([&](Store& s) { return s.CreateSession(user->ID, device); });
      EXPECT_TRUE(token) << token.error().message;
      tokens.push_back(token.value_or(""));
    }
    return tokens;
  }

  std::string read(const std::string& token) {
    return bodyOf(all({"GET /api/v1/settings HTTP/1.1\r\nHost: sync.test\r\n"
                       "Authorization: Bearer " + token + "\r\nConnection: close\r\n\r\n"})
                      .front());
  }

  // Holds the store thread until `released` counts down, so the work sent meanwhile queues up
  // behind it as it does behind a commit in progress.
  void holdStore(std::latch& released) {
    live_.queue().read(
        [&released](Store&) -> Result<int> {
          released.wait();
          return 0;
        },
        [](Result<int>) {});
  }

  TempDir dir_;
  std::shared_ptr<FakeProvider> github_ = std::make_shared<FakeProvider>("github");
  test::LiveService live_;
  asio::io_context clientLoop_;
  asio::executor_work_guard<asio::io_context::executor_type> clientWork_ =
      asio::make_work_guard(clientLoop_);
  std::thread client_;
};

// 200 callbacks wait on the provider at once: each is a suspended coroutine, none a thread.
TEST_F(LoadTest, SignInsWaitingOnTheProviderAddNoThread) {
  constexpr int kSignIns = 200;
  const std::string challenge(43, 'c');
  std::vector<std::string> starts;
  for (int i = 0; i <= kSignIns; ++i) {
    starts.push_back(get("/api/v1/auth/github/start?challenge=" + challenge, i));
  }
  std::vector<std::string> callbacks;
  for (const std::string& started : all(std::move(starts))) {
    ASSERT_TRUE(started.starts_with("HTTP/1.1 302")) << started;
    const std::string location = headerOf(started, "Location");
    callbacks.push_back(get("/api/v1/auth/github/callback?code=c0de&state=" +
                                api_test::queryValue(location, "state"),
                            static_cast<int>(callbacks.size())));
  }
  // One whole sign-in first, so whatever the path starts once is running before the count.
  const std::string warm = all({callbacks.back()}).front();
  ASSERT_TRUE(headerOf(warm, "Location").starts_with("vantrelle://auth/callback?code=")) << warm;
  callbacks.pop_back();
  const std::size_t before = threadCount();
  ASSERT_GT(before, 0u);

  github_->hold();
  auto answers = send(callbacks);
  const bool held = github_->waitForHeld(kSignIns, 60s);
  const std::size_t during = threadCount();
  github_->release();
  ASSERT_TRUE(held) << "not every exchange reached the provider";
  EXPECT_EQ(during, before);

  for (const std::string& answer : collect(std::move(answers))) {
    EXPECT_TRUE(headerOf(answer, "Location").starts_with("vantrelle://auth/callback?code="))
        << answer.substr(0, 300);
  }
  EXPECT_EQ(github_->exchanges().size(), static_cast<std::size_t>(kSignIns + 1));
}

// Through the real HTTP server, each request is looked up in the route table once, whatever
// its road: a route with a head check that passes or refuses, a body read or refused for its
// size, a HEAD, a pipelined pair, and the router's own 301, 404 and 405.
TEST_F(LoadTest, EachRequestIsMatchedOnce) {
  auto token = live_.queue().writeSync([](Store& s) -> Result<std::string> {
    Identity identity;
    identity.Provider = "github";
    identity.Subject = "once";
    auto user = s.UpsertUser(identity);
    if (!user) return std::unexpected(user.error());
    return s.CreateSession(user->ID, "");
  });
  ASSERT_TRUE(token) << token.error().message;
  struct Case {
    std::string request;
    std::size_t requests;  // on the connection
    std::string status;    // of the last answer
  };
  const std::string tooLarge(70'000, 'x');
  const Case cases[] = {
      {get("/api/v1/health", 1), 1, "200"},
      {"HEAD /api/v1/health HTTP/1.1\r\nConnection: close\r\n\r\n", 1, "200"},
      {put(*token, R"({"document":{"a":1}})"), 1, "200"},
      {put("no-such-session", R"({"document":{"a":1}})"), 1, "401"},
      {put(*token, tooLarge), 1, "400"},
      {get("/api/v1/me", 2), 1, "401"},
      {get("/api/v1/auth/github/start?challenge=" + std::string(43, 'c'), 3), 1, "302"},
      {get("/api/v2/me", 4), 1, "404"},
      {"POST /api/v1/health HTTP/1.1\r\nContent-Length: 2\r\nConnection: close\r\n\r\nab", 1,
       "405"},
      {get("/api//v1/./me", 5), 1, "301"},
      {"GET /api/v1/health HTTP/1.1\r\n\r\n" + get("/api/v1/devices/x", 6), 2, "405"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, c.request.find("\r\n")));
    const std::uint64_t before = live_.server().routeSearches();
    const std::string answer = all({c.request}).front();
    const std::size_t last = answer.rfind("HTTP/1.1 ");
    ASSERT_NE(last, std::string::npos) << answer.substr(0, 300);
    EXPECT_EQ(answer.substr(last + 9, 3), c.status) << answer.substr(0, 300);
    EXPECT_EQ(live_.server().routeSearches() - before, c.requests);
  }
}

// 64 users write at once, twice each: every write gets its own next version, and the writes
// share commits.
TEST_F(LoadTest, ConcurrentWritesOfDifferentUsersShareCommits) {
  constexpr int kUsers = 64;
  std::vector<std::string> tokens;
  for (int i = 0; i < kUsers; ++i) {
    auto token = live_.queue().writeSync([i](Store& s) -> Result<std::string> {
      Identity identity;
      identity.Provider = "github";
      identity.Subject = std::to_string(i);
      auto user = s.UpsertUser(identity);
      if (!user) return std::unexpected(user.error());
      return s.CreateSession(user->ID, "");
    });
    ASSERT_TRUE(token) << token.error().message;
    tokens.push_back(*token);
  }
  const std::uint64_t batchesBefore = live_.queue().batches();
  const std::uint64_t writesBefore = live_.queue().batchedWrites();

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    // The store thread is held until every request has been sent.
    std::latch sent(1);
    holdStore(sent);
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < kUsers; ++i) {
      answers.push_back(asio::co_spawn(
          clientLoop_,
          roundTrip(put(tokens[i], R"({"document":{"user":)" + std::to_string(i) +
                                       R"(,"round":)" + std::to_string(round) + "}}")),
          asio::use_future));
    }
    sent.count_down();
    for (auto& answer : answers) {
      ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
      const std::string got = answer.get();
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
      EXPECT_NE(bodyOf(got).find("\"version\":" + std::to_string(round) + "}"),
                std::string::npos)
          << got;
    }
  }
  const std::uint64_t writes = live_.queue().batchedWrites() - writesBefore;
  const std::uint64_t commits = live_.queue().batches() - batchesBefore;
  EXPECT_EQ(writes, 2u * kUsers);
  EXPECT_LT(commits, writes);

  // What each answer acknowledged is what is stored.
  for (int i = 0; i < kUsers; ++i) {
    const std::string got = all({"GET /api/v1/settings HTTP/1.1\r\nHost: sync.test\r\n"
                                 "Authorization: Bearer " + tokens[i] +
                                 "\r\nConnection: close\r\n\r\n"})
                                .front();
    EXPECT_NE(bodyOf(got).find(R"("document":{"user":)" + std::to_string(i) + R"(,"round":2})"),
              std::string::npos)
        << got;
    EXPECT_NE(bodyOf(got).find("\"version\":2}"), std::string::npos) << got;
  }
}

// Of 16 writers of one user that all name version 1 in If-Match, exactly one writes version 2;
// the others get 412 with the tag of what it wrote. Every write waits behind the store thread
// until all are sent, so they meet in one group commit, where only the savepoints part them.
TEST_F(LoadTest, OfConcurrentConditionalWritersOfOneVersionExactlyOneWins) {
  constexpr int kWriters = 16;
  auto token = live_.queue().writeSync([](Store& s) -> Result<std::string> {
    auto user = s.UpsertUser(Identity{.Provider = "github", .Subject = "one", .Email = "",
                                      .EmailVerified = false, .Name = "", .Avatar = ""});
    if (!user) return std::unexpected(user.error());
    if (auto put = s.PutSettings(user->ID, "{}", ""); !put) return std::unexpected(put.error());
    return s.CreateSession(user->ID, "");
  });
  ASSERT_TRUE(token) << token.error().message;

  std::latch sent(1);
  holdStore(sent);
  std::vector<std::string> requests;
  for (int i = 0; i < kWriters; ++i) {
    requests.push_back(
        put(*token, R"({"document":{"writer":)" + std::to_string(i) + "}}", "If-Match: \"1\"\r\n"));
  }
  auto pending = send(std::move(requests));
  sent.count_down();
  int won = -1;
  int refused = 0;
  const std::vector<std::string> answers = collect(std::move(pending));
  for (int i = 0; i < kWriters; ++i) {
    const std::string& got = answers[i];
    EXPECT_EQ(headerOf(got, "ETag"), "\"2\"") << got;
    if (got.starts_with("HTTP/1.1 200")) {
      EXPECT_EQ(won, -1) << "a second writer won: " << got;
      won = i;
    } else {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 412")) << got;
      ++refused;
    }
  }
  ASSERT_NE(won, -1);
  EXPECT_EQ(refused, kWriters - 1);

  // The winner's document is stored; a read naming its tag is answered 304 with no body and
  // no length, the tag and the common headers.
  const std::string read = "GET /api/v1/settings HTTP/1.1\r\nHost: sync.test\r\nAuthorization: "
                           "Bearer " + *token + "\r\nConnection: close\r\n";
  const std::string got = all({read + "\r\n"}).front();
  EXPECT_NE(bodyOf(got).find(R"("document":{"writer":)" + std::to_string(won) + "}"),
            std::string::npos)
      << got;
  const std::string unchanged = all({read + "If-None-Match: \"2\"\r\n\r\n"}).front();
  EXPECT_TRUE(unchanged.starts_with("HTTP/1.1 304")) << unchanged;
  EXPECT_EQ(headerOf(unchanged, "ETag"), "\"2\"");
  EXPECT_EQ(headerOf(unchanged, "Cache-Control"), "no-store");
  EXPECT_EQ(headerOf(unchanged, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(unchanged.find("\r\nContent-Length:"), std::string::npos) << unchanged;
  EXPECT_EQ(unchanged.find("\r\nContent-Type:"), std::string::npos) << unchanged;
  EXPECT_EQ(bodyOf(unchanged), "");
}

// Two devices patch 100 different keys of one document at once: no patch is lost, and each
// gets a version of its own after the one stored before.
TEST_F(LoadTest, ConcurrentPatchesOfOneUserAllStand) {
  constexpr int kPatches = 100;
  const std::vector<std::string> tokens = devicesOf("one", {"phone", "laptop"});
  ASSERT_TRUE(all({put(tokens[0], R"({"document":{"kept":1.0}})")}).front().starts_with("HTTP/1.1 200"));

  std::latch sent(1);
  holdStore(sent);
  std::vector<std::string> requests;
  for (int i = 0; i < kPatches; ++i) {
    requests.push_back(patch(tokens[i % 2], R"({"k)" + std::to_string(i) + R"(":)" +
                                                std::to_string(i) + "}"));
  }
  auto pending = send(std::move(requests));
  sent.count_down();
  std::set<std::string> versions;
  for (const std::string& got : collect(std::move(pending))) {
    ASSERT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
    versions.insert(headerOf(got, "ETag"));
  }
  std::set<std::string> expected;
  for (int v = 2; v <= kPatches + 1; ++v) expected.insert("\"" + std::to_string(v) + "\"");
  EXPECT_EQ(versions, expected);

  const std::string body = read(tokens[1]);
  EXPECT_NE(body.find("\"version\":" + std::to_string(kPatches + 1) + "}"), std::string::npos) << body;
  std::string document;
  api_test::readMembers(body, {{"document", &document}});
  std::map<std::string, std::string> members;
  for (const json::Member& m : json::members(document)) members[m.name] = m.value;
  std::map<std::string, std::string> wanted = {{"kept", "1.0"}};
  for (int i = 0; i < kPatches; ++i) wanted["k" + std::to_string(i)] = std::to_string(i);
  EXPECT_EQ(members, wanted);
  EXPECT_TRUE(document.starts_with(R"({"kept":1.0,)")) << document;
}

// A patch and a whole write sent together: whichever the store takes first, the other comes
// after it whole, so the document is the PUT's alone or the PUT's with the patch merged in,
// never the patch merged into what the PUT replaced.
TEST_F(LoadTest, APatchAndAPutRacingEndInOneOfTheTwoOrders) {
  const std::vector<std::string> tokens = devicesOf("one", {"phone", "laptop"});
  int version = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(all({put(tokens[0], R"({"document":{"old":1}})")}).front().starts_with("HTTP/1.1 200"));
    ++version;
    std::latch sent(1);
    if (round % 2 == 0) holdStore(sent);  // half the rounds meet in one batch
    auto pending = send({put(tokens[0], R"({"document":{"put":1}})"), patch(tokens[1], R"({"patch":2})")});
    sent.count_down();
    const std::vector<std::string> answers = collect(std::move(pending));
    ASSERT_TRUE(answers[0].starts_with("HTTP/1.1 200")) << answers[0];
    ASSERT_TRUE(answers[1].starts_with("HTTP/1.1 200")) << answers[1];
    const bool patchFirst = headerOf(answers[1], "ETag") == "\"" + std::to_string(version + 1) + "\"";
    EXPECT_EQ(headerOf(answers[patchFirst ? 0 : 1], "ETag"), "\"" + std::to_string(version + 2) + "\"");
    version += 2;
    const std::string body = read(tokens[0]);
    EXPECT_NE(body.find(patchFirst ? R"("document":{"put":1})" : R"("document":{"put":1,"patch":2})"),
              std::string::npos)
        << body;
  }
}

}  // namespace
}  // namespace vantrelle
