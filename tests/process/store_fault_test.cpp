// The built binary when its database misbehaves: a full disk under write load, a database
// locked by another process at the moment of the stop, and a kill in the middle of writes.
// What is checked is what the app can rely on: a version answered 200 is stored, nothing that
// was not stored was answered 200, and the stop keeps its time bound.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service.hpp"
#include "store/store.hpp"
#include "test_db.hpp"

extern char** environ;

namespace {

using namespace process_test;
using Clock = std::chrono::steady_clock;

struct Answer {
  int status = 0;  // 0: no answer (connection refused or cut off)
  std::string body;
};

// The integer member `member` of a compact JSON body. Plain text search: this runs on several
// threads at once, and std::regex compiles through libstdc++'s unsynchronised ctype cache.
std::optional<std::int64_t> number(const std::string& body, const char* member) {
  const std::string key = std::string("\"") + member + "\":";
  const std::size_t at = body.find(key);
  if (at == std::string::npos) return std::nullopt;
  std::size_t end = at + key.size();
  while (end < body.size() && body[end] >= '0' && body[end] <= '9') ++end;
  if (end == at + key.size()) return std::nullopt;
  return std::stoll(body.substr(at + key.size(), end - at - key.size()));
}

class StoreFaultTest : public ProcessTest {
 protected:
  std::string dbPath() const { return (dir_ / "sync.db").string(); }

  std::vector<std::string> env() const { return baseEnv(); }

  // Signed-in users written straight into a fresh database file, which is then closed (and
  // checkpointed) before the service opens it. Gives one session token per user.
  std::vector<std::string> seedUsers(int count) {
    auto store = vantrelle::OpenStore(dbPath());
    EXPECT_TRUE(store) << store.error().message;
    std::vector<std::string> tokens;
    for (int i = 0; i < count; ++i) {
      auto user = (*store)->UpsertUser(vantrelle::Identity{
          .Provider = "github", .Subject = std::to_string(i), .Email = "", .EmailVerified = false,
          .Name = "", .Avatar = ""});
      EXPECT_TRUE(user) << user.error().message;
      auto token = (*store)->CreateSession(user->ID, "phone");
      EXPECT_TRUE(token) << token.error().message;
      tokens.push_back(*token);
    }
    EXPECT_TRUE((*store)->Close());
    return tokens;
  }

  Answer request(const std::string& method, const std::string& path, const std::string& token,
                 const std::string& body = "") {
    try {
      asio::io_context io;
      tcp::socket socket(io);
      socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
      asio::write(socket, asio::buffer(fmt::format(
                              "{} {} HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                              "Authorization: Bearer {}\r\nContent-Length: {}\r\n\r\n{}",
                              method, path, token, body.size(), body)));
      const std::string raw = readAll(socket);
      if (!raw.starts_with("HTTP/1.1 ") || raw.size() < 12) return {};
      const std::size_t head = raw.find("\r\n\r\n");
      return {std::stoi(raw.substr(9, 3)),
              head == std::string::npos ? std::string() : raw.substr(head + 4)};
    } catch (const std::exception&) {
      return {};
    }
  }

  Answer put(const std::string& token, int n) {
    // Some bulk, so a commit needs a few pages of the log.
    return request("PUT", "/api/v1/settings", token,
                   fmt::format(R"({{"device":"phone","document":{{"n":{},"pad":"{}"}}}})", n,
                               std::string(3000, 'p')));
  }

  bool waitUntilServing(Service& service) {
    if (!service.waitForLog("vantrelle-sync 监听")) return false;
    for (int i = 0; i < 250; ++i) {
      if (request("GET", "/api/v1/health", "").status == 200) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

// What one user's device saw: for each version answered 200, the request ("n") it was for.
struct Acknowledged {
  std::vector<std::pair<std::int64_t, int>> versions;
  int refused = 0;
};

// After a restart, every user's stored document is the one of the highest version answered
// 200, and no version beyond what was stored was ever announced.
void expectStoredAsAcknowledged(StoreFaultTest* test, const std::vector<std::string>& tokens,
                                const std::vector<Acknowledged>& seen,
                                std::function<Answer(const std::string&)> getSettings,
                                bool inFlightMayLand) {
  for (std::size_t u = 0; u < tokens.size(); ++u) {
    SCOPED_TRACE("user " + std::to_string(u));
    const Acknowledged& acked = seen[u];
    for (std::size_t i = 1; i < acked.versions.size(); ++i) {
      if (acked.versions[i].first != acked.versions[i - 1].first + 1) {
        ADD_FAILURE() << "version " << acked.versions[i].first << " announced after "
                      << acked.versions[i - 1].first;
        break;
      }
    }
    const Answer stored = getSettings(tokens[u]);
    if (acked.versions.empty()) {
      if (!inFlightMayLand) {
        EXPECT_EQ(stored.status, 404) << stored.body;
      }
      continue;
    }
    ASSERT_EQ(stored.status, 200) << stored.body;
    const auto [lastVersion, lastRequest] = acked.versions.back();
    const std::int64_t version = number(stored.body, "version").value_or(-1);
    const std::int64_t n = number(stored.body, "n").value_or(-1);
    if (inFlightMayLand && version == lastVersion + 1) {
      // The write in flight at the kill committed without its answer getting out.
      EXPECT_EQ(n, lastRequest + 1);
      continue;
    }
    EXPECT_EQ(version, lastVersion) << "an acknowledged version is missing, or one is extra";
    EXPECT_EQ(n, lastRequest);
  }
  (void)test;
}

TEST_F(StoreFaultTest, FullDiskNeitherLosesNorInventsAcknowledgedWrites) {
  constexpr int kUsers = 4, kPutsPerUser = 40, kRefusalsToStop = 5;
  const std::vector<std::string> tokens = seedUsers(kUsers);
  // Room for some writes' log frames, then the disk is full.
  const auto limit = static_cast<rlim_t>(fs::file_size(dbPath()) + 96 * 1024);
  std::vector<Acknowledged> seen(kUsers);
  {
    Service service(env(), dir_, {.fileSize = limit});
    ASSERT_TRUE(waitUntilServing(service)) << service.log();
    {
      std::vector<std::jthread> devices;
      for (int u = 0; u < kUsers; ++u) {
        devices.emplace_back([&, u] {
          for (int n = 1, refusedInARow = 0; n <= kPutsPerUser && refusedInARow < kRefusalsToStop;
               ++n) {
            const Answer w = put(tokens[u], n);
            if (w.status == 200) {
              seen[u].versions.emplace_back(number(w.body, "version").value_or(-1), n);
              refusedInARow = 0;
            } else {
              EXPECT_EQ(w.status, 500) << w.body;
              ++seen[u].refused;
              ++refusedInARow;
            }
          }
        });
      }
    }
    service.signal(SIGTERM);
    EXPECT_EQ(service.exitStatus(60s), 0) << service.log();
    EXPECT_NE(service.log().find("内部错误：disk I/O error"), std::string::npos)
        << service.log();
  }
  int acked = 0, refused = 0;
  for (const auto& s : seen) {
    acked += static_cast<int>(s.versions.size());
    refused += s.refused;
  }
  ASSERT_GT(acked, 0) << "the disk was full from the start";
  EXPECT_GT(refused, 0) << "the disk never filled up";

  Service restarted(env(), dir_);
  ASSERT_TRUE(waitUntilServing(restarted)) << restarted.log();
  expectStoredAsAcknowledged(
      this, tokens, seen,
      [this](const std::string& token) { return request("GET", "/api/v1/settings", token); },
      false);
  vantrelle::test::RawDb raw(dbPath());
  EXPECT_EQ(raw.value("PRAGMA integrity_check"), "ok");
}

TEST_F(StoreFaultTest, LockedDatabaseFailsWritesAndTheStopKeepsItsBound) {
  const std::vector<std::string> tokens = seedUsers(1);
  Service service(env(), dir_);
  ASSERT_TRUE(waitUntilServing(service)) << service.log();
  vantrelle::test::RawDb locker(dbPath());
  locker.exec("BEGIN EXCLUSIVE");

  // One write waits out the busy timeout, then fails.
  const auto started = Clock::now();
  const Answer first = put(tokens[0], 1);
  EXPECT_EQ(first.status, 500) << first.body;
  EXPECT_GT(Clock::now() - started, 4s);
  EXPECT_TRUE(service.waitForLog("内部错误：database is locked"));

  // More queue up behind each other; once the first of them has failed, the others are
  // all waiting for the connection when the stop comes.
  constexpr int kQueued = 16;
  std::vector<std::future<Answer>> queued;
  for (int i = 0; i < kQueued; ++i) {
    queued.push_back(std::async(std::launch::async, [&, i] { return put(tokens[0], 2 + i); }));
  }
  ASSERT_TRUE(service.waitForLog("内部错误：database is locked", 2)) << service.log();
  const auto signalled = Clock::now();
  service.signal(SIGTERM);
  const std::optional<int> status = service.exitStatus(60s);
  const auto took = Clock::now() - signalled;
  EXPECT_EQ(status, 0);
  // The 10 s grace, the one write still in its busy wait (up to 5 s), and slack.
  EXPECT_LT(took, 18s) << service.log();
  for (auto& answer : queued) {
    const Answer w = answer.get();
    EXPECT_NE(w.status, 200) << w.body;
  }
  locker.exec("ROLLBACK");
  EXPECT_EQ(locker.count("settings"), 0);
}

TEST_F(StoreFaultTest, KillDuringWritesKeepsEveryAcknowledgedVersion) {
  constexpr int kUsers = 4, kPutsPerUser = 300, kAckedBeforeKill = 80;
  const std::vector<std::string> tokens = seedUsers(kUsers);
  std::vector<Acknowledged> seen(kUsers);
  {
    Service service(env(), dir_);
    ASSERT_TRUE(waitUntilServing(service)) << service.log();
    std::atomic<int> acked{0};
    std::vector<std::jthread> devices;
    for (int u = 0; u < kUsers; ++u) {
      devices.emplace_back([&, u] {
        for (int n = 1; n <= kPutsPerUser; ++n) {
          const Answer w = put(tokens[u], n);
          if (w.status != 200) break;  // the service is gone
          seen[u].versions.emplace_back(number(w.body, "version").value_or(-1), n);
          ++acked;
          acked.notify_all();
        }
      });
    }
    for (int now = acked.load(); now < kAckedBeforeKill; now = acked.load()) acked.wait(now);
    service.signal(SIGKILL);
    EXPECT_EQ(service.exitStatus(), 128 + SIGKILL);
    devices.clear();
  }

  Service restarted(env(), dir_);
  ASSERT_TRUE(waitUntilServing(restarted)) << restarted.log();
  vantrelle::test::RawDb raw(dbPath());
  EXPECT_EQ(raw.value("PRAGMA integrity_check"), "ok");
  expectStoredAsAcknowledged(
      this, tokens, seen,
      [this](const std::string& token) { return request("GET", "/api/v1/settings", token); },
      true);
}

}  // namespace
