// The built binary against hostile clients and a starved system: heads and chunk framing it
// must refuse, answers it cannot build, and a task limit that refuses new threads while
// requests pile up. Each time the service must answer and go on serving, never abort.
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "service.hpp"

namespace {

using namespace process_test;

class HostileTest : public ProcessTest {
 protected:
  std::vector<std::string> env() const {
    std::vector<std::string> env = baseEnv();
    env.insert(env.end(), {"GITHUB_CLIENT_ID=id", "GITHUB_CLIENT_SECRET=secret"});
    return env;
  }

  // Sends the request (as much of it as the service takes) and returns the whole answer.
  std::string ask(std::string_view request) {
    tcp::socket socket = connect();
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(request), ec);
    return readAll(socket);
  }
};

TEST_F(HostileTest, HostileRequestsAreRefusedAndTheServiceKeepsServing) {
  Service service(env(), dir_);
  ASSERT_TRUE(waitUntilServing()) << service.log();

  const std::string huge(70'000, 'h');
  const std::string chunked =
      "POST /api/v1/auth/exchange HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string trailer;
  while (trailer.size() <= 1024 * 1024) trailer += "X-Trailer: 0123456789abcdef\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  const Case cases[] = {
      {"long header value", "GET /api/v1/health HTTP/1.1\r\nX-Long: " + huge + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"long header name", "GET /api/v1/health HTTP/1.1\r\nX-" + huge + ": v\r\n\r\n",
       "HTTP/1.1 431"},
      {"long trailer field", chunked + "2\r\n{}\r\n0\r\nX-Long: " + huge + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"oversized trailer", chunked + "2\r\n{}\r\n0\r\n" + trailer + "\r\n", "HTTP/1.1 400"},
      // The redirect's Location would be longer than any header field may be.
      {"long query on a redirect",
       "GET //api/v1/health?" + huge + " HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = ask(c.request);
    EXPECT_TRUE(got.starts_with(c.status)) << got.substr(0, 300);
    ASSERT_TRUE(get("/api/v1/health").starts_with("HTTP/1.1 200")) << service.log();
  }

  {
    SCOPED_TRACE("endless chunk extension");
    tcp::socket socket = connect();
    asio::write(socket, asio::buffer(chunked + "2;ext="));
    const std::string more(64 * 1024, 'e');
    boost::system::error_code ec;
    // 64 MiB at most; a service that buffers the line answers nothing before its read limit.
    for (int i = 0; i < 1024 && !ec; ++i) asio::write(socket, asio::buffer(more), ec);
    const std::string got = readAll(socket);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400")) << got.substr(0, 300);
    ASSERT_TRUE(get("/api/v1/health").starts_with("HTTP/1.1 200")) << service.log();
  }

  {
    // The hand-back into the app carries the provider's error: a long one makes a Location
    // the service cannot send.
    SCOPED_TRACE("long provider error on the hand-back");
    const std::string start = get("/api/v1/auth/github/start?challenge=" + std::string(43, 'c'));
    ASSERT_TRUE(start.starts_with("HTTP/1.1 302")) << start;
    const std::size_t at = start.find("state=");
    ASSERT_NE(at, std::string::npos) << start;
    const std::string state = start.substr(at + 6, start.find_first_of("&\r", at) - at - 6);
    const std::string got =
        get("/api/v1/auth/github/callback?state=" + state + "&error=" + huge);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 500")) << got.substr(0, 300);
    EXPECT_NE(got.find("Cache-Control: no-store"), std::string::npos) << got.substr(0, 300);
  }

  EXPECT_TRUE(get("/api/v1/health").starts_with("HTTP/1.1 200")) << service.log();
  EXPECT_TRUE(service.running());
}

// Under a task limit a few threads above what the service runs at start, requests pile up
// behind a database write lock held by the test: the service starts no thread for them, and
// all are answered once the lock goes.
TEST_F(HostileTest, TaskLimitMakesRequestsWaitInsteadOfEndingTheProcess) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "runs the service as uid 65534 under its own task limit: needs root";
  }
  fs::permissions(dir_, fs::perms::all);
  ASSERT_EQ(chown(dir_.c_str(), Service::kNobody, Service::kNobody), 0);
  // The limit is a few threads more than the service runs when it has started.
  std::size_t tasks = 0;
  {
    Service service(env(), dir_, {.asNobody = true});
    ASSERT_TRUE(waitUntilServing()) << service.log();
    tasks = service.tasks();
    ASSERT_TRUE(service.stop()) << service.log();
  }
  Service service(env(), dir_, {.asNobody = true, .tasks = tasks + 8});
  ASSERT_TRUE(waitUntilServing()) << service.log();
  const std::size_t serving = service.tasks();

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "sync.db").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);


  // Sign-in starts write to the database and wait for the lock; everything else that needs
  // the database waits behind them.
  constexpr int kStarts = 3;
  constexpr int kReads = 150;
  std::vector<tcp::socket> sockets;
  for (int i = 0; i < kStarts + kReads; ++i) {
    sockets.push_back(connect());
    const std::string request =
        i < kStarts ? "GET /api/v1/auth/github/start?challenge=" + std::string(43, 'c') +
                          " HTTP/1.1\r\nX-Forwarded-For: 203.0.113." + std::to_string(i) +
                          "\r\nConnection: close\r\n\r\n"
                    : std::string("GET /api/v1/me HTTP/1.1\r\nAuthorization: Bearer nope\r\n"
                                  "Connection: close\r\n\r\n");
    asio::write(sockets.back(), asio::buffer(request));
  }
  // The first start has waited out the database's busy limit with everything piled up
  // behind it. The hourly purge may have come first, each of its statements waiting out the
  // same limit, so the wait allows for several of them.
  const bool waited = service.waitForLog("内部错误：database is locked", 40s);
  const std::size_t piledUp = service.tasks();
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  EXPECT_TRUE(waited) << service.log();
  // Every thread the service ever has: its I/O threads (half the cores, 2 to 8) and five more
  // (store, the store's courier, outbound, stop, housekeeping), and at most one of a
  // sanitizer's runtime. Its count when it first answers may still miss I/O threads that are
  // starting, so the bound is this rather than that count.
  const std::size_t ioThreads = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u);
  EXPECT_LE(serving, ioThreads + 5 + 1);
  EXPECT_LE(piledUp, ioThreads + 5 + 1);

  for (int i = 0; i < kStarts + kReads; ++i) {
    SCOPED_TRACE(i);
    const std::string got = readAll(sockets[i]);
    // A start that waited out the database's busy limit answers 500; the reads find no session.
    EXPECT_TRUE(i < kStarts ? got.starts_with("HTTP/1.1 302") || got.starts_with("HTTP/1.1 500")
                            : got.starts_with("HTTP/1.1 401"))
        << got.substr(0, 200);
  }
  EXPECT_TRUE(get("/api/v1/health").starts_with("HTTP/1.1 200")) << service.log();
  EXPECT_TRUE(service.running()) << service.log();
}

}  // namespace

namespace {

using namespace process_test;

// A client that announces a body for a route that needs a session, with a token that names
// none, gets its 401 once its head is in: the body is never waited for, and the connection
// then ends, since the unread body cannot be taken for a next request.
TEST_F(HostileTest, UploadWithoutASessionIsRefusedBeforeItsBody) {
  Service service(env(), dir_);
  ASSERT_TRUE(waitUntilServing()) << service.log();
  for (const char* expect : {"", "Expect: 100-continue\r\n"}) {
    SCOPED_TRACE(expect);
    tcp::socket socket = connect();
    asio::write(socket, asio::buffer("PUT /api/v1/settings HTTP/1.1\r\nHost: t\r\n"
                                     "Authorization: Bearer bogus\r\nContent-Length: 65536\r\n" +
                                     std::string(expect) + "\r\n" + std::string(1000, 'x')));
    // The service's read limit is 30 s; this bound is well inside it.
    const timeval limit{.tv_sec = 10, .tv_usec = 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string got;
    char buf[4096];
    while (true) {
      const ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 401")) << got;
    EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("100 Continue"), std::string::npos) << got;
  }
  EXPECT_TRUE(get("/api/v1/health").starts_with("HTTP/1.1 200")) << service.log();
}

}  // namespace
