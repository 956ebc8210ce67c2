// The built binary as a user meets it: its log lines, its exit status, its answers over
// loopback, and its orderly stop on signals.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.hpp"
#include "service.hpp"
#include "store/store.hpp"
#include "test_db.hpp"
#include "test_keys.hpp"

namespace process_test {
namespace {

// Requests whose body is still arriving when the service is told to stop.
class StopTest : public ProcessTest {
 protected:
  // Sends the head of a request whose 40-byte body then trickles in over `duration`, on a
  // thread. The head asks for "100 Continue", so the service's interim answer tells that it
  // has read the head and the request is in progress: `inProgress` is set then (or when the
  // interim answer cannot come). The future holds what the service answered after it.
  std::future<std::string> trickledRequest(std::chrono::milliseconds duration,
                                           std::promise<void>& inProgress) {
    // The async policy gives the request a thread of its own, and the returned future's destructor
    // waits for that thread. The promise is held by reference, so a caller must declare it before
    // the future: it is then destroyed last, even when a failed assertion leaves the test early.
    return std::async(std::launch::async, [this, duration, &inProgress]() -> std::string {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
      if (!ec) {
        // Errors go to ec instead of being thrown, since an exception here would skip set_value
        // and leave the test waiting. The promised length of 40 has to match the number of single
        // bytes written below.
        asio::write(socket,
                    asio::buffer(std::string("POST /api/v1/auth/exchange HTTP/1.1\r\nHost: t\r\n"
                                             "Connection: close\r\nContent-Length: 40\r\n"
                                             "Expect: 100-continue\r\n\r\n")),
                    ec);
      }
      std::string interim;
      // read_until may take in bytes beyond the blank line; they stay in interim and are put back
      // in front of the answer at the end.
      if (!ec) asio::read_until(socket, asio::dynamic_buffer(interim), "\r\n\r\n", ec);
      // Set after a failure too, so that the test goes on at once and fails on the text returned
      // below rather than on its ten-second wait.
      inProgress.set_value();
      constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      // A final answer in place of the interim one ends up here as well. The text returned neither
      // starts with a status line nor is empty, so both tests that use it fail and show the
      // reason.
      if (ec || !interim.starts_with(kContinue)) {
        return "no interim answer (" + ec.message() + "): " + interim;
      }
      // A write error ends the loop early: once the service has closed the connection there is no
      // point in sending the rest.
      for (int i = 0; i < 40 && !ec; ++i) {
        // A request of 3s sends a byte every 75 ms, one of 20s every 500 ms. The division is in
        // whole milliseconds, so a duration under 40 ms would give no pause at all.
        std::this_thread::sleep_for(duration / 40);  // the pace of a slow client
        // Forty spaces fill the promised length but are not JSON, so a body that arrives whole is
        // answered with 400.
        asio::write(socket, asio::buffer(" ", 1), ec);
      }
      // Only what followed the interim answer is returned; a connection closed without a final
      // answer gives an empty string.
      return interim.substr(kContinue.size()) + readAll(socket);
    });
  }
};

TEST_F(ProcessTest, StartsWithoutProvidersWarnsAndServes) {
  std::vector<std::string> env = baseEnv();
  // An ID without its secret does not make a provider: the list stays empty and the log does not
  // mention the name.
  env.push_back("GITHUB_CLIENT_ID=only-the-id");
  Service service(env, dir_);
  ASSERT_TRUE(service.waitForLog(startupLine("[]"))) << service.log();
  const std::string log = service.log();
  EXPECT_TRUE(hasLine(log, "警告：没有配置任何登录方式，登录接口会返回 404\n")) << log;
  // Both texts are known to be in the log by now, so this compares real positions and not npos.
  EXPECT_LT(log.find("警告"), log.find("vantrelle-sync 监听"));
  EXPECT_EQ(log.find("github"), std::string::npos);

  // The startup line is logged before the port is known to be bound, so it does not prove that
  // requests are answered yet.
  ASSERT_TRUE(waitUntilServing());
  const std::string answer = get("/api/v1/health");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  // With the blank line included, the match shows that the JSON is the very start of the body.
  EXPECT_NE(answer.find("\r\n\r\n{\"status\":\"ok\"}\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Cache-Control: no-store"), std::string::npos);

  service.signal(SIGTERM);
  EXPECT_EQ(service.exitStatus(), 0);
  EXPECT_TRUE(fs::exists(dir_ / "sync.db"));
}

TEST_F(ProcessTest, StartupLineListsConfiguredProviders) {
  std::vector<std::string> env = baseEnv();
  for (const char* e : {"GITHUB_CLIENT_ID=g", "GITHUB_CLIENT_SECRET=s", "GOOGLE_CLIENT_ID=g",
                        "GOOGLE_CLIENT_SECRET=s"}) {
    env.emplace_back(e);
  }
  Service service(env, dir_);
  ASSERT_TRUE(service.waitForLog(startupLine("[github google]"))) << service.log();
  EXPECT_EQ(service.log().find("警告"), std::string::npos);
  // SIGINT must lead to the same orderly end, with status 0, as SIGTERM does in other tests.
  service.signal(SIGINT);
  EXPECT_EQ(service.exitStatus(), 0);
}

// With passkeys on, the service signs people in even without a provider: no warning, and the
// startup line names passkeys after the providers.
TEST_F(ProcessTest, PasskeysOnAreListedAsASignInWay) {
  for (const bool withProvider : {false, true}) {
    SCOPED_TRACE(withProvider);
    std::vector<std::string> env = baseEnv();
    env.emplace_back("SYNC_PASSKEYS=on");
    // Passkeys need a host name here; an IP address as host is refused as a configuration error.
    env.emplace_back("SYNC_BASE_URL=http://localhost:8787");
    if (withProvider) {
      env.emplace_back("GITHUB_CLIENT_ID=g");
      env.emplace_back("GITHUB_CLIENT_SECRET=s");
    }
    Service service(env, dir_);
    ASSERT_TRUE(service.waitForLog(startupLine(withProvider ? "[github passkey]" : "[passkey]")))
        << service.log();
    EXPECT_EQ(service.log().find("警告"), std::string::npos);
    service.signal(SIGINT);
    EXPECT_EQ(service.exitStatus(), 0);
  }
}

TEST_F(ProcessTest, EmptyListenMeansTheDefaultAddress) {
  std::vector<std::string> env = baseEnv();
  // The first entry of the base environment is the listen address. It is overwritten, not appended
  // to, so the variable occurs once.
  env[0] = "SYNC_LISTEN=";
  Service service(env, dir_);
  EXPECT_TRUE(service.waitForLog("vantrelle-sync 监听 127.0.0.1:8787，登录方式：[]\n"))
      << service.log();
  service.signal(SIGTERM);
  // Port 8787 may be taken on the machine running the test, and the service then ends with status
  // 1. Only the logged address and the fact that it ended are checked.
  EXPECT_TRUE(service.exitStatus().has_value());
}

TEST_F(ProcessTest, ConfigurationErrorsEndWithStatusOne) {
  namespace keys = vantrelle::test;
  const fs::path ec = dir_ / "ec.pem", rsa = dir_ / "rsa.pem", sec1 = dir_ / "sec1.pem",
                 text = dir_ / "text.pem";
  // Each stream is a temporary, closed at the end of its statement, so the files are complete
  // before any service reads them.
  std::ofstream(ec) << keys::ecPkcs8Pem();
  std::ofstream(rsa) << keys::rsaPkcs8Pem();
  std::ofstream(sec1) << keys::ecSec1Pem();
  std::ofstream(text) << "no key here\n";
  struct Case {
    std::vector<std::string> vars;
    // Text the log must contain. It ends in a newline where the whole message is fixed; the key
    // parsing case leaves it out because the detail that follows is left open.
    std::string line;
  };
  const std::string missing = (dir_ / "missing.pem").string();
  // Each case breaks one rule. With no key file set the path is empty, hence nothing between
  // "open" and the colon. The numeric cases show that the whole value must be a number: "10k",
  // "1e5" and "7 " with its trailing space are refused, not cut short.
  const Case cases[] = {
      {{"APPLE_CLIENT_ID=app"},
       "配置错误：APPLE_PRIVATE_KEY_FILE 无法读取：open : no such file or directory\n"},
      {{"APPLE_CLIENT_ID=app", "APPLE_PRIVATE_KEY_FILE=" + missing, "APPLE_TEAM_ID=t",
        "APPLE_KEY_ID=k"},
       "配置错误：APPLE_PRIVATE_KEY_FILE 无法读取：open " + missing +
           ": no such file or directory\n"},
      {{"APPLE_CLIENT_ID=app", "APPLE_PRIVATE_KEY_FILE=" + ec.string(), "APPLE_KEY_ID=k"},
       "配置错误：APPLE_TEAM_ID 与 APPLE_KEY_ID 必须同时提供\n"},
      {{"APPLE_CLIENT_ID=app", "APPLE_PRIVATE_KEY_FILE=" + rsa.string(), "APPLE_TEAM_ID=t",
        "APPLE_KEY_ID=k"},
       "配置错误：Apple 私钥不是 EC 密钥\n"},
      {{"APPLE_CLIENT_ID=app", "APPLE_PRIVATE_KEY_FILE=" + text.string(), "APPLE_TEAM_ID=t",
        "APPLE_KEY_ID=k"},
       "配置错误：Apple 私钥不是 PEM 格式\n"},
      {{"APPLE_CLIENT_ID=app", "APPLE_PRIVATE_KEY_FILE=" + sec1.string(), "APPLE_TEAM_ID=t",
        "APPLE_KEY_ID=k"},
       "配置错误：解析 Apple 私钥失败："},
      {{"SYNC_EVENT_STREAMS=0"}, "配置错误：SYNC_EVENT_STREAMS 必须是正整数：0\n"},
      {{"SYNC_EVENT_STREAMS=-5"}, "配置错误：SYNC_EVENT_STREAMS 必须是正整数：-5\n"},
      {{"SYNC_EVENT_STREAMS=10k"}, "配置错误：SYNC_EVENT_STREAMS 必须是正整数：10k\n"},
      {{"SYNC_MAX_CONNECTIONS=0"}, "配置错误：SYNC_MAX_CONNECTIONS 必须是正整数：0\n"},
      {{"SYNC_MAX_CONNECTIONS=1e5"}, "配置错误：SYNC_MAX_CONNECTIONS 必须是正整数：1e5\n"},
      {{"SYNC_SESSION_IDLE_DAYS=abc"}, "配置错误：SYNC_SESSION_IDLE_DAYS 必须是 1 到 36500 之间的整数：abc\n"},
      {{"SYNC_SESSION_IDLE_DAYS=0"}, "配置错误：SYNC_SESSION_IDLE_DAYS 必须是 1 到 36500 之间的整数：0\n"},
      {{"SYNC_SESSION_IDLE_DAYS=-3"}, "配置错误：SYNC_SESSION_IDLE_DAYS 必须是 1 到 36500 之间的整数：-3\n"},
      {{"SYNC_SESSION_IDLE_DAYS=36501"},
       "配置错误：SYNC_SESSION_IDLE_DAYS 必须是 1 到 36500 之间的整数：36501\n"},
      {{"SYNC_SESSION_IDLE_DAYS=7 "}, "配置错误：SYNC_SESSION_IDLE_DAYS 必须是 1 到 36500 之间的整数：7 \n"},
      {{"SYNC_PASSKEYS=yes"}, "配置错误：SYNC_PASSKEYS 只能是 on 或不设置：yes\n"},
      {{"SYNC_PASSKEYS=ON"}, "配置错误：SYNC_PASSKEYS 只能是 on 或不设置：ON\n"},
      {{"SYNC_PASSKEYS=on", "SYNC_BASE_URL=http://127.0.0.1:8787"},
       "配置错误：SYNC_BASE_URL 的主机是 IP 地址，不能使用通行密钥（请使用域名，本机可用 "
       "localhost）：http://127.0.0.1:8787\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> env = baseEnv();
    env.insert(env.end(), c.vars.begin(), c.vars.end());
    Service service(env, dir_);
    EXPECT_EQ(service.exitStatus(), 1);
    EXPECT_TRUE(service.waitForLog(c.line)) << service.log();
    EXPECT_TRUE(hasLine(service.log(), c.line)) << service.log();
    // The startup line contains this word, so its absence shows that the start ended before that
    // point.
    EXPECT_EQ(service.log().find("监听"), std::string::npos);
  }
}

// A port is a number from 1 to 65535: anything else (one that would wrap around to another
// port, 0 for "any free one", a sign, a name) ends the start before anything is bound.
TEST_F(ProcessTest, ListenPortsOutsideOneTo65535AreConfigurationErrors) {
  // Cut to 16 bits, 75537 would become 10001 and 65536 would become 0; 4294967297 is 2^32 + 1 and
  // would become 1. All must be refused by their full value.
  const struct {
    const char* variable;
    const char* address;
  } cases[] = {
      {"SYNC_LISTEN", "127.0.0.1:75537"},        {"SYNC_LISTEN", "127.0.0.1:65536"},
      {"SYNC_LISTEN", "127.0.0.1:0"},            {"SYNC_LISTEN", "127.0.0.1:"},
      {"SYNC_LISTEN", "127.0.0.1:-1"},           {"SYNC_LISTEN", "127.0.0.1:+80"},
      {"SYNC_LISTEN", "[::1]:4294967297"},       {"SYNC_LISTEN", "127.0.0.1:http"},
      {"SYNC_METRICS_LISTEN", "127.0.0.1:75537"}, {"SYNC_METRICS_LISTEN", "127.0.0.1:0"},
  };
  for (const auto& c : cases) {
    const std::string assignment = std::string(c.variable) + "=" + c.address;
    SCOPED_TRACE(assignment);
    std::vector<std::string> env = baseEnv();
    // The string_view makes this a comparison of text and not of pointers. The metrics address is
    // appended, leaving the valid listen address in place, so only the metrics port can be at
    // fault.
    if (std::string_view(c.variable) == "SYNC_LISTEN") {
      env[0] = assignment;
    } else {
      env.push_back(assignment);
    }
    Service service(env, dir_);
    EXPECT_EQ(service.exitStatus(), 1);
    const std::string line = "配置错误：" + std::string(c.variable) +
                             " 的端口必须是 1 到 65535 之间的整数：" + c.address + "\n";
    EXPECT_TRUE(service.waitForLog(line)) << service.log();
    EXPECT_EQ(service.log().find("监听"), std::string::npos) << service.log();
  }
}

// SYNC_SESSION_IDLE_DAYS reaches the store: unset, a session unused for years still signs in;
// set to 1, one unused for a day and an hour (and a minute) is refused, a fresher one is not.
TEST_F(ProcessTest, SessionIdleDaysExpiresUnusedSessions) {
  const std::string db = (dir_ / "sync.db").string();
  {
    // Opened only so that the tables exist for the raw inserts below; the block closes it again
    // before they run.
    auto store = vantrelle::OpenStore(db);
    ASSERT_TRUE(store) << store.error().message;
  }
  const std::string stale = vantrelle::randomToken(32), fresh = vantrelle::randomToken(32);
  vantrelle::test::RawDb raw(db);
  raw.exec("INSERT INTO users(id, email, name, avatar, created_at, last_seen_at) "
           "VALUES('u1', '', '', '', 1, 1)");
  // Each run's use refreshes what it admits: the sessions are seeded afresh before each.
  auto seed = [&] {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // The stale session was last used 90060 seconds ago, the fresh one 86340. The fresh one is
    // thus only 60 seconds short of a full day, and the service has to start and answer within
    // that minute.
    for (const auto& [token, lastUsed] :
         {std::pair{stale, now - 86400 - 3600 - 60}, std::pair{fresh, now - 86400 + 60}}) {
      // The table holds the hash while the client sends the token itself. OR REPLACE lets the
      // second round overwrite the rows of the first, whose last use may have been refreshed.
      raw.exec("INSERT OR REPLACE INTO sessions(token_hash, user_id, device, created_at, "
               "last_used_at) VALUES('" + vantrelle::hashToken(token) + "', 'u1', '', 1, " +
               std::to_string(lastUsed) + ")");
    }
  };
  auto me = [this](const std::string& token) {
    tcp::socket socket = connect();
    asio::write(socket, asio::buffer("GET /api/v1/me HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " +
                                     token + "\r\nConnection: close\r\n\r\n"));
    const std::string answer = readAll(socket);
    // Only the status line is kept; an empty answer stays empty and fails the comparison.
    return answer.substr(0, answer.find("\r\n"));
  };
  // An empty value counts as unset, so the first round runs without an idle limit and the second
  // with one day.
  for (const std::string idle : {"", "1"}) {
    SCOPED_TRACE("SYNC_SESSION_IDLE_DAYS=" + idle);
    seed();
    std::vector<std::string> env = baseEnv();
    env.push_back("SYNC_SESSION_IDLE_DAYS=" + idle);
    Service service(env, dir_);
    ASSERT_TRUE(service.waitForLog("监听")) << service.log();
    ASSERT_TRUE(waitUntilServing());
    EXPECT_EQ(me(stale), idle.empty() ? "HTTP/1.1 200 OK" : "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(me(fresh), "HTTP/1.1 200 OK");
    service.signal(SIGTERM);
    EXPECT_EQ(service.exitStatus(), 0);
  }
}

TEST_F(ProcessTest, DatabaseInMissingDirectoryEndsWithStatusOne) {
  std::vector<std::string> env = baseEnv();
  env[1] = "SYNC_DB=" + (dir_ / "no" / "such" / "sync.db").string();
  Service service(env, dir_);
  EXPECT_EQ(service.exitStatus(), 1);
  EXPECT_TRUE(service.waitForLog("打开数据库失败："));
  EXPECT_TRUE(hasLine(service.log(), "打开数据库失败：")) << service.log();
  // The service must not create the missing parent directories on its way to failing.
  EXPECT_FALSE(fs::exists(dir_ / "no"));
}

TEST_F(ProcessTest, PortInUseLogsStartupThenServeErrorAndEndsWithStatusOne) {
  // Holds the port for the whole test, so the service's own bind has to fail.
  tcp::acceptor taken(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  Service service(baseEnv(), dir_);
  EXPECT_EQ(service.exitStatus(), 1);
  ASSERT_TRUE(service.waitForLog("服务退出："));
  const std::string log = service.log();
  EXPECT_TRUE(hasLine(log, startupLine("[]"))) << log;
  EXPECT_LT(log.find("vantrelle-sync 监听"), log.find("服务退出："));
  // The search starts at the exit message, so the reason must come with or after it.
  EXPECT_NE(log.find("address already in use", log.find("服务退出：")), std::string::npos)
      << log;
}

TEST_F(StopTest, RequestInProgressCompletesAfterSigterm) {
  Service service(baseEnv(), dir_);
  ASSERT_TRUE(service.waitForLog(startupLine("[]")));
  // Wait for the bind: the health endpoint answers.
  ASSERT_TRUE(waitUntilServing());
  std::promise<void> inProgress;
  // Three seconds is well inside the roughly ten that a stopping service grants, so the body can
  // still arrive whole.
  std::future<std::string> answer = trickledRequest(3s, inProgress);
  ASSERT_EQ(inProgress.get_future().wait_for(10s), std::future_status::ready);
  service.signal(SIGTERM);
  const std::string got = answer.get();
  // The request was answered in full (the body was not JSON), then the service stopped.
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400")) << got;
  EXPECT_NE(got.find("参数不正确"), std::string::npos) << got;
  EXPECT_EQ(service.exitStatus(), 0);
}

TEST_F(StopTest, LongRequestIsCutOffAboutTenSecondsAfterTheSignal) {
  Service service(baseEnv(), dir_);
  ASSERT_TRUE(service.waitForLog(startupLine("[]")));
  ASSERT_TRUE(waitUntilServing());
  std::promise<void> inProgress;
  // Twenty seconds outlasts the time granted, so the request cannot finish by itself.
  std::future<std::string> answer = trickledRequest(20s, inProgress);
  ASSERT_EQ(inProgress.get_future().wait_for(10s), std::future_status::ready);
  const auto signalled = std::chrono::steady_clock::now();
  service.signal(SIGTERM);
  // A second signal while stopping is taken and ignored.
  ASSERT_TRUE(waitUntilRefusing());
  // New connections are already refused, so the first signal has taken effect and this one arrives
  // during the stop.
  service.signal(SIGINT);
  // The wait is longer than the upper bound below, so a stop that is merely late still yields a
  // status and fails on its time.
  const std::optional<int> status = service.exitStatus(30s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_EQ(status, 0);
  // The lower bound shows that neither signal cut the request short at once, the upper one that
  // the service did not wait out all twenty seconds.
  EXPECT_GT(took, 8s);
  EXPECT_LT(took, 15s);
  EXPECT_EQ(answer.get(), "");  // cut off unanswered
}

}  // namespace
}  // namespace process_test
