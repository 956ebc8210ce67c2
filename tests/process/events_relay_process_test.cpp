// The built binary on PostgreSQL relays live events: a write through one process reaches an
// event stream held by another, and both stop cleanly with their channels open.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "postgres_service.hpp"

namespace process_test {
namespace {

using EventsRelayProcessTest = PostgresServiceTest;

// Starts two services on one fresh database, opens an event stream on the second and writes
// settings through the first. The order matters: both services must answer first, and the stream's
// response head must have arrived before the write is sent. The event then has to show up on the
// stream, and both services must exit with status 0 after SIGTERM.
TEST_F(EventsRelayProcessTest, WriteThroughOneProcessReachesAStreamOnAnother) {
  const std::string db = vantrelle::test::PgServer::shared().freshDatabase();
  const std::string token = signedIn(db, "7");
  ASSERT_FALSE(token.empty());
  const std::uint16_t portB = freePort();
  Service a(envFor(port_, db), dir_);
  Service b(envFor(portB, db), dir_);
  ASSERT_TRUE(serving(port_)) << a.log();
  ASSERT_TRUE(serving(portB)) << b.log();
  const std::string auth = "Authorization: Bearer " + token + "\r\n";

  // The stream on B, read with a 10 s limit per read.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(portB);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  const std::string open = "GET /api/v1/settings/events HTTP/1.1\r\nHost: t\r\n" + auth + "\r\n";
  ASSERT_EQ(::send(fd, open.data(), open.size(), MSG_NOSIGNAL), static_cast<ssize_t>(open.size()));
  std::string seen;
  // Text gathers in `seen` across calls, so an event that arrives together with the head is not
  // lost, and a mark split over two reads is still found. A timeout, an error or a closed
  // connection returns false.
  auto readUntil = [&](std::string_view wanted) {
    char chunk[4096];
    while (seen.find(wanted) == std::string::npos) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      seen.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  };
  ASSERT_TRUE(readUntil("\r\n\r\n")) << seen;
  ASSERT_TRUE(seen.starts_with("HTTP/1.1 200")) << seen;

  tcp::socket put(io_);
  put.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  const std::string body = R"({"document":{"n":1},"device":"phone"})";
  asio::write(put, asio::buffer("PUT /api/v1/settings HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" +
                                auth + "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body));
  const std::string answer = readAll(put);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  // This is the first write for the user in a fresh database, so the event carries id 1.
  EXPECT_TRUE(readUntil("event: settings\nid: 1\n")) << seen << "\n" << b.log();
  ::close(fd);

  a.signal(SIGTERM);
  // Both are signalled before either is waited for, so they shut down side by side.
  b.signal(SIGTERM);
  EXPECT_EQ(a.exitStatus(), 0) << a.log();
  EXPECT_EQ(b.exitStatus(), 0) << b.log();
  for (Service* service : {&a, &b}) {
    // Exit status 0 alone would not reveal a logged message about the event channel, so the logs
    // are searched too.
    EXPECT_EQ(service->log().find("事件通道"), std::string::npos) << service->log();
  }
}

}  // namespace
}  // namespace process_test
