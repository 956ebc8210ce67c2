// The built binary at the limits of its process: out of descriptors it keeps running, and it
// serves again once descriptors come free.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <filesystem>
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

TEST_F(ProcessTest, OutOfDescriptorsItWaitsAndThenServesAgain) {
  Service service(baseEnv(), dir_, {.openFiles = kOpenFiles});
  ASSERT_TRUE(service.waitForLog(startupLine("[]"))) << service.log();
  ASSERT_TRUE(waitUntilServing()) << service.log();

  // Kept-alive connections, each answered once, until every descriptor of the service is taken:
  // from then on each accept fails.
  std::vector<tcp::socket> held;
  while (openDescriptors(service.pid()) < kOpenFiles && held.size() < 2 * kOpenFiles) {
    tcp::socket& socket = held.emplace_back(connect());
    limitReceiveWait(socket, 20s);
    asio::write(socket, asio::buffer(kHealth));
    ASSERT_TRUE(readHealthAnswer(socket).starts_with("HTTP/1.1 200")) << held.size();
  }
  ASSERT_EQ(openDescriptors(service.pid()), kOpenFiles);

  // These wait in the listen queue: the kernel completes their handshake, the service cannot
  // take them.
  std::vector<tcp::socket> waiting;
  for (int i = 0; i < 3; ++i) {
    tcp::socket& socket = waiting.emplace_back(connect());
    limitReceiveWait(socket, 20s);
    asio::write(socket, asio::buffer(kHealth));
  }
  // The connections it holds still work while it cannot accept, and it keeps running.
  asio::write(held.front(), asio::buffer(kHealth));
  EXPECT_TRUE(readHealthAnswer(held.front()).starts_with("HTTP/1.1 200"));
  EXPECT_FALSE(service.exitStatus(0s).has_value()) << service.log();

  held.clear();  // closes them: the service sees end of stream and frees their descriptors
  for (tcp::socket& socket : waiting) {
    const std::string answer = readHealthAnswer(socket);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  }
  const std::string fresh = get("/api/v1/health");
  EXPECT_TRUE(fresh.starts_with("HTTP/1.1 200")) << fresh;

  service.signal(SIGTERM);
  EXPECT_EQ(service.exitStatus(), 0) << service.log();
}

}  // namespace
}  // namespace process_test
