// The built binary at the limits of its process: its cap of connections, set or taken from
// the descriptors it has, beyond which new connections wait until one ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "service.hpp"

namespace process_test {
namespace {

constexpr rlim_t kOpenFiles = 64;

// Descriptors the process `pid` has open.
std::size_t openDescriptors(pid_t pid) {
  std::size_t count = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++count;
  }
  return count;
}

constexpr std::string_view kHealth =
    "GET /api/v1/health HTTP/1.1\r\nHost: t\r\n\r\n";  // kept alive

// Reads one answer to a health request; a socket receive limit keeps a service that never
// answers from holding the test.
std::string readHealthAnswer(tcp::socket& socket) {
  std::string answer;
  boost::system::error_code ec;
  asio::read_until(socket, asio::dynamic_buffer(answer), "{\"status\":\"ok\"}\n", ec);
  return answer;
}

void limitReceiveWait(tcp::socket& socket, std::chrono::seconds limit) {
  const timeval tv{.tv_sec = static_cast<time_t>(limit.count()), .tv_usec = 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Whether the socket has something to read (an answer, or its end) within `limit`.
bool readable(tcp::socket& socket, std::chrono::milliseconds limit) {
  pollfd p{.fd = socket.native_handle(), .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// With few descriptors, connections never take the last of them: those beyond the room left
// wait in the listen queue while the ones held are served (the store too), and are served
// once others end.
TEST_F(ProcessTest, ConnectionsLeaveDescriptorsFreeAndTheRestWait) {
  Service service(baseEnv(), dir_, {.openFiles = kOpenFiles});
  ASSERT_TRUE(service.waitForLog(startupLine("[]"))) << service.log();
  ASSERT_TRUE(waitUntilServing()) << service.log();

  std::vector<tcp::socket> held;
  std::optional<tcp::socket> waiting;
  while (!waiting && held.size() < kOpenFiles) {
    tcp::socket socket = connect();
    limitReceiveWait(socket, 20s);
    asio::write(socket, asio::buffer(kHealth));
    // Nothing can be waited on for "not served": a second with no answer is taken as waiting.
    if (!readable(socket, 1000ms)) {
      waiting.emplace(std::move(socket));
    } else {
      ASSERT_TRUE(readHealthAnswer(socket).starts_with("HTTP/1.1 200")) << held.size();
      held.push_back(std::move(socket));
    }
  }
  ASSERT_TRUE(waiting.has_value()) << "every connection was taken";
  ASSERT_FALSE(held.empty());
  EXPECT_LT(openDescriptors(service.pid()), kOpenFiles);

  // The connections it holds still work, through to the store (a token looked up).
  asio::write(held.front(), asio::buffer(kHealth));
  EXPECT_TRUE(readHealthAnswer(held.front()).starts_with("HTTP/1.1 200"));
  asio::write(held.back(), asio::buffer(std::string_view(
                               "GET /api/v1/me HTTP/1.1\r\nAuthorization: Bearer nope\r\n\r\n")));
  std::string me;
  boost::system::error_code ec;
  asio::read_until(held.back(), asio::dynamic_buffer(me), "}", ec);
  EXPECT_TRUE(me.starts_with("HTTP/1.1 401")) << me;

  held.clear();  // closes them: the service sees end of stream and frees their descriptors
  const std::string answer = readHealthAnswer(*waiting);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  const std::string fresh = get("/api/v1/health");
  EXPECT_TRUE(fresh.starts_with("HTTP/1.1 200")) << fresh;

  service.signal(SIGTERM);
  EXPECT_EQ(service.exitStatus(), 0) << service.log();
}

}  // namespace
}  // namespace process_test

namespace process_test {
namespace {

// Beyond SYNC_MAX_CONNECTIONS a new connection waits in the listen queue, unanswered, and is
// served once one of those held ends.
TEST_F(ProcessTest, ConnectionsBeyondTheCapWaitUntilOneEnds) {
  std::vector<std::string> env = baseEnv();
  env.emplace_back("SYNC_MAX_CONNECTIONS=2");
  Service service(env, dir_);
  ASSERT_TRUE(waitUntilServing()) << service.log();
  std::vector<tcp::socket> held;
  for (int i = 0; i < 2; ++i) {
    tcp::socket& socket = held.emplace_back(connect());
    limitReceiveWait(socket, 20s);
    asio::write(socket, asio::buffer(kHealth));
    ASSERT_TRUE(readHealthAnswer(socket).starts_with("HTTP/1.1 200")) << i;
  }
  tcp::socket waiting = connect();
  limitReceiveWait(waiting, 20s);
  asio::write(waiting, asio::buffer(kHealth));
  // Nothing can be waited on for "not served": a second with no answer is taken as waiting.
  EXPECT_FALSE(readable(waiting, 1000ms));
  asio::write(held.front(), asio::buffer(kHealth));
  EXPECT_TRUE(readHealthAnswer(held.front()).starts_with("HTTP/1.1 200"));
  held.front().close();
  const std::string answer = readHealthAnswer(waiting);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_TRUE(service.stop()) << service.log();
}

}  // namespace
}  // namespace process_test
