// The built binary on PostgreSQL: SYNC_DB as a postgres:// URI selects it, and two service
// processes on one database serve the same users.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "postgres_service.hpp"

namespace process_test {
namespace {

using PostgresProcessTest = PostgresServiceTest;

TEST_F(PostgresProcessTest, TwoInstancesOnOneDatabaseServeTheSameUsers) {
  const std::string db = vantrelle::test::PgServer::shared().freshDatabase();
  const std::string token = signedIn(db, "42", "Ann");
  ASSERT_FALSE(token.empty());
  const std::uint16_t portB = freePort();
  Service a(envFor(port_, db), dir_);
  Service b(envFor(portB, db), dir_);
  ASSERT_TRUE(serving(port_)) << a.log();
  ASSERT_TRUE(serving(portB)) << b.log();

  const std::string auth = "Authorization: Bearer " + token + "\r\n";
  for (std::uint16_t port : {port_, portB}) {
    const std::string me = send(port, "GET /api/v1/me HTTP/1.1\r\n" + auth);
    EXPECT_TRUE(me.starts_with("HTTP/1.1 200")) << me;
    EXPECT_NE(me.find("\"name\":\"Ann\""), std::string::npos) << me;
  }
  // Writes alternate between the instances; each sees the other's.
  for (int i = 1; i <= 4; ++i) {
    const std::uint16_t port = i % 2 ? port_ : portB;
    const std::string put = send(
        port, "PUT /api/v1/settings HTTP/1.1\r\n" + auth + "Content-Type: application/json\r\n",
        R"({"document":{"n":)" + std::to_string(i) + R"(},"device":"d"})");
    EXPECT_TRUE(put.starts_with("HTTP/1.1 200")) << put;
    EXPECT_NE(put.find("ETag: \"" + std::to_string(i) + "\""), std::string::npos) << put;
  }
  // A conditional write naming a version the other instance has replaced is refused.
  const std::string stale = send(portB,
                                 "PUT /api/v1/settings HTTP/1.1\r\n" + auth +
                                     "If-Match: \"3\"\r\nContent-Type: application/json\r\n",
                                 R"({"document":{},"device":"d"})");
  EXPECT_TRUE(stale.starts_with("HTTP/1.1 412")) << stale;
  const std::string read = send(port_, "GET /api/v1/settings HTTP/1.1\r\n" + auth);
  EXPECT_NE(read.find(R"("document":{"n":4})"), std::string::npos) << read;

  // Signing out on one instance ends the session on the other.
  const std::string out = send(portB, "POST /api/v1/auth/logout HTTP/1.1\r\n" + auth);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 204")) << out;
  const std::string gone = send(port_, "GET /api/v1/me HTTP/1.1\r\n" + auth);
  EXPECT_TRUE(gone.starts_with("HTTP/1.1 401")) << gone;

  a.signal(SIGTERM);
  b.signal(SIGTERM);
  EXPECT_EQ(a.exitStatus(), 0) << a.log();
  EXPECT_EQ(b.exitStatus(), 0) << b.log();
  // Found made, the schema's statements say nothing; the log keeps its own format.
  for (Service* service : {&a, &b}) {
    EXPECT_EQ(service->log().find("NOTICE"), std::string::npos) << service->log();
  }
}

// PostgreSQL restarted under a stream of writes: the writes of that moment may get 500, none
// hangs, every one answered 200 is stored, and the service recovers without a restart.
TEST_F(PostgresProcessTest, ADatabaseRestartUnderWritesLosesNothingAcknowledged) {
  vantrelle::test::PgServer& server = vantrelle::test::PgServer::shared();
  const std::string db = server.freshDatabase();
  const std::string token = signedIn(db, "1");
  ASSERT_FALSE(token.empty());
  Service service(envFor(port_, db), dir_);
  ASSERT_TRUE(serving(port_)) << service.log();
  const std::string auth = "Authorization: Bearer " + token + "\r\n";

  std::atomic<int> acknowledged{0};
  std::atomic<bool> restarted{false};
  std::vector<std::int64_t> versions;  // acknowledged, in order
  int failed = 0, acknowledgedAfterRestart = 0;
  std::vector<std::string> unexpected;
  std::thread writer([&] {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (acknowledgedAfterRestart < 20 && std::chrono::steady_clock::now() < until) {
      const std::string put = send(
          port_, "PUT /api/v1/settings HTTP/1.1\r\n" + auth + "Content-Type: application/json\r\n",
          R"({"document":{},"device":"d"})");
      if (put.starts_with("HTTP/1.1 200")) {
        const auto tag = put.find("ETag: \"");
        versions.push_back(std::stoll(put.substr(tag + 7)));
        if (restarted) ++acknowledgedAfterRestart;
        ++acknowledged;
        acknowledged.notify_all();
      } else if (put.starts_with("HTTP/1.1 500")) {
        ++failed;
      } else {
        unexpected.push_back(put.substr(0, put.find("\r\n")));
      }
    }
  });
  for (int seen = acknowledged; seen < 20; seen = acknowledged) acknowledged.wait(seen);
  EXPECT_TRUE(server.restart());
  restarted = true;
  writer.join();

  EXPECT_TRUE(unexpected.empty()) << unexpected.front();
  EXPECT_EQ(acknowledgedAfterRestart, 20) << failed << " failed";
  // Acknowledged versions only ever grow (a write answered 500 may still have been stored,
  // its answer lost with the connection), and the last one is what is stored.
  for (std::size_t i = 1; i < versions.size(); ++i) {
    ASSERT_LT(versions[i - 1], versions[i]) << "at " << i;
  }
  ASSERT_FALSE(versions.empty());
  const std::string read = send(port_, "GET /api/v1/settings HTTP/1.1\r\n" + auth);
  EXPECT_NE(read.find("ETag: \"" + std::to_string(versions.back()) + "\""), std::string::npos)
      << read;
  service.signal(SIGTERM);
  EXPECT_EQ(service.exitStatus(), 0) << service.log();
}

// On PostgreSQL the binary keeps the sign-in limiter in the database: one budget per client
// for both processes.
TEST_F(PostgresProcessTest, TwoInstancesShareOneSignInBudgetPerClient) {
  const std::string db = vantrelle::test::PgServer::shared().freshDatabase();
  const std::uint16_t portB = freePort();
  Service a(envFor(port_, db), dir_);
  Service b(envFor(portB, db), dir_);
  ASSERT_TRUE(serving(port_)) << a.log();
  ASSERT_TRUE(serving(portB)) << b.log();
  // No provider is configured: 404, and still a hit.
  auto start = [&](std::uint16_t port, const std::string& client) {
    return send(port, "GET /api/v1/auth/github/start HTTP/1.1\r\nX-Forwarded-For: " + client +
                          "\r\n");
  };
  for (int i = 0; i < 30; ++i) {
    const std::string admitted = start(i % 2 ? port_ : portB, "203.0.113.9");
    ASSERT_TRUE(admitted.starts_with("HTTP/1.1 404")) << i << " " << admitted;
  }
  for (std::uint16_t port : {port_, portB}) {
    const std::string refused = start(port, "203.0.113.9");
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 429")) << refused;
    const auto retry = refused.find("Retry-After: ");
    ASSERT_NE(retry, std::string::npos) << refused;
    const int seconds = std::stoi(refused.substr(retry + 13));
    EXPECT_GE(seconds, 50);
    EXPECT_LE(seconds, 60);
  }
  EXPECT_TRUE(start(portB, "203.0.113.10").starts_with("HTTP/1.1 404"));
  a.signal(SIGTERM);
  b.signal(SIGTERM);
  EXPECT_EQ(a.exitStatus(), 0) << a.log();
  EXPECT_EQ(b.exitStatus(), 0) << b.log();
}

TEST_F(PostgresProcessTest, BadPoolSettingsAndAnUnreachableDatabaseEndTheStart) {
  // A port nothing listens on: the connection is refused at once.
  const std::string nowhere = "postgresql://sync@127.0.0.1:" + std::to_string(freePort()) + "/none";
  const struct {
    std::vector<std::string> vars;
    std::string line;
  } cases[] = {
      {{"SYNC_DB_POOL=0"}, "配置错误：SYNC_DB_POOL 必须是 1 到 1000 之间的整数：0\n"},
      {{"SYNC_DB_POOL=8x"}, "配置错误：SYNC_DB_POOL 必须是 1 到 1000 之间的整数：8x\n"},
      {{"SYNC_DB_TIMEOUT=0"}, "配置错误：SYNC_DB_TIMEOUT 必须是 1 到 3600 之间的整数：0\n"},
      {{"SYNC_DB=" + nowhere}, "打开数据库失败：cannot connect to the database: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> env = baseEnv();
    for (const std::string& var : c.vars) {
      if (var.starts_with("SYNC_DB="))
        env[1] = var;  // in place of the SQLite file
      else
        env.push_back(var);
    }
    Service service(env, dir_);
    EXPECT_EQ(service.exitStatus(), 1);
    EXPECT_TRUE(service.waitForLog(c.line)) << service.log();
    EXPECT_EQ(service.log().find("监听"), std::string::npos);
  }
}

}  // namespace
}  // namespace process_test
