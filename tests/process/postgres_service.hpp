// Service processes on PostgreSQL: the environment of an instance on a given port and database,
// one request on a connection of its own, the wait until an instance serves, and a user signed
// in straight through the store.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "pg_server.hpp"
#include "service.hpp"
#include "store/postgres.hpp"
#include "store/store.hpp"

namespace process_test {

class PostgresServiceTest : public ProcessTest {
 protected:
  std::vector<std::string> envFor(std::uint16_t port, const std::string& db) const {
    std::vector<std::string> env = baseEnv();
    env[0] = "SYNC_LISTEN=127.0.0.1:" + std::to_string(port);
    env[1] = "SYNC_DB=" + db;
    env.emplace_back("SYNC_DB_POOL=2");
    return env;
  }

  // One request on a connection of its own; the whole answer.
  std::string send(std::uint16_t port, const std::string& head, const std::string& body = "") {
    tcp::socket socket(io_);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    std::string request = head + "Host: t\r\nConnection: close\r\n";
    if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    asio::write(socket, asio::buffer(request + "\r\n" + body));
    return readAll(socket);
  }

  bool serving(std::uint16_t port) {
    for (int i = 0; i < 250; ++i) {
      try {
        if (!send(port, "GET /api/v1/health HTTP/1.1\r\n").empty()) return true;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(20ms);
      }
    }
    return false;
  }

  // A GitHub user `subject` named `name` with a session on device "phone": its bearer token,
  // or empty after a failed assertion.
  std::string signedIn(const std::string& db, const std::string& subject,
                       const std::string& name = "") {
    auto store = vantrelle::OpenPostgresStore(db, {});
    EXPECT_TRUE(store) << store.error().message;
    if (!store) return "";
    auto user = (*store)->UpsertUser(vantrelle::Identity{"github", subject, "", false, name, ""});
    EXPECT_TRUE(user) << user.error().message;
    if (!user) return "";
    auto session = (*store)->CreateSession(user->ID, "phone");
    EXPECT_TRUE(session);
    return session ? *session : "";
  }
};

}  // namespace process_test
