// The built binary as a user meets it: its log lines, its exit status, its answers over
// loopback, and its orderly stop on signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_keys.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::uint16_t freePort() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// One run of the service binary with its own environment, working directory and database.
class Service {
 public:
  explicit Service(std::vector<std::string> env, const fs::path& cwd) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(VANTRELLE_BINARY), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, VANTRELLE_BINARY, &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      while (true) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        log_.append(buf, static_cast<std::size_t>(n));
        changed_.notify_all();
      }
      close(fd);
      std::lock_guard lock(mu_);
      logClosed_ = true;
      changed_.notify_all();
    });
    waiter_ = std::async(std::launch::async, [pid = pid_] {
      int status = 0;
      waitpid(pid, &status, 0);
      return status;
    });
  }

  ~Service() {
    if (!exited_) {
      kill(pid_, SIGKILL);
      waiter_.wait();
    }
    reader_.join();
  }

  // Waits until the log holds `text`; returns the whole log so far.
  bool waitForLog(std::string_view text, std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] {
      return log_.find(text) != std::string::npos || logClosed_;
    }) && log_.find(text) != std::string::npos;
  }

  std::string log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  // The exit status, or nullopt when the process is still running after `limit`.
  std::optional<int> exitStatus(std::chrono::seconds limit = 20s) {
    if (waiter_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    exited_ = true;
    const int status = waiter_.get();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  void signal(int sig) { kill(pid_, sig); }

 private:
  pid_t pid_ = 0;
  std::thread reader_;
  std::future<int> waiter_;
  bool exited_ = false;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string log_;
  bool logClosed_ = false;
};

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vantrelle-process-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    port_ = freePort();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> baseEnv() const {
    std::vector<std::string> env = {"SYNC_LISTEN=127.0.0.1:" + std::to_string(port_),
                                     "SYNC_DB=" + (dir_ / "sync.db").string()};
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (entry.starts_with("ASAN_") || entry.starts_with("UBSAN_") ||
          entry.starts_with("PATH=")) {
        env.emplace_back(entry);
      }
    }
    return env;
  }

  std::string startupLine(std::string_view providers) const {
    return "vantrelle-sync 监听 127.0.0.1:" + std::to_string(port_) + "，登录方式：" +
           std::string(providers) + "\n";
  }

  tcp::socket connect() {
    tcp::socket socket(io_);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    return socket;
  }

  static std::string readAll(tcp::socket& socket) {
    std::string out;
    boost::system::error_code ec;
    char buf[4096];
    while (true) {
      const std::size_t n = socket.read_some(asio::buffer(buf), ec);
      if (ec) break;
      out.append(buf, n);
    }
    return out;
  }

  std::string get(std::string_view path) {
    tcp::socket socket = connect();
    asio::write(socket, asio::buffer("GET " + std::string(path) +
                                     " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    return readAll(socket);
  }

  // The start-up line comes just before the bind: retry connecting for a few seconds.
  bool waitUntilServing() {
    for (int i = 0; i < 250; ++i) {
      try {
        if (!get("/api/v1/health").empty()) return true;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(20ms);
      }
    }
    return false;
  }

  // Sends the head of a request whose 40-byte body then trickles in over `duration`, on a
  // thread; the future holds what the service answered.
  std::future<std::string> trickledRequest(std::chrono::milliseconds duration,
                                           std::promise<void>& headSent) {
    return std::async(std::launch::async, [this, duration, &headSent] {
      tcp::socket socket = connect();
      asio::write(socket, asio::buffer(std::string(
                              "POST /api/v1/auth/exchange HTTP/1.1\r\nHost: t\r\n"
                              "Connection: close\r\nContent-Length: 40\r\n\r\n")));
      headSent.set_value();
      boost::system::error_code ec;
      for (int i = 0; i < 40 && !ec; ++i) {
        std::this_thread::sleep_for(duration / 40);
        asio::write(socket, asio::buffer(" ", 1), ec);
      }
      return readAll(socket);
    });
  }

  fs::path dir_;
  std::uint16_t port_ = 0;
  asio::io_context io_;
};

// A log line is the local date and time, a blank, then the text: "2024/05/06 07:08:09 text".
bool hasLine(const std::string& log, std::string text) {
  if (text.ends_with('\n')) text.pop_back();
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} $)");
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() >= 20 && std::regex_match(line.substr(0, 20), prefix) &&
        line.substr(20).starts_with(text)) {
      return true;
    }
  }
  return false;
}

TEST_F(ProcessTest, StartsWithoutProvidersWarnsAndServes) {
  std::vector<std::string> env = baseEnv();
  env.push_back("GITHUB_CLIENT_ID=only-the-id");
  Service service(env, dir_);
  ASSERT_TRUE(service.waitForLog(startupLine("[]"))) << service.log();
  const std::string log = service.log();
  EXPECT_TRUE(hasLine(log, "警告：没有配置任何登录方式，登录接口会返回 404\n")) << log;
  EXPECT_LT(log.find("警告"), log.find("vantrelle-sync 监听"));
  EXPECT_EQ(log.find("github"), std::string::npos);

  ASSERT_TRUE(waitUntilServing());
  const std::string answer = get("/api/v1/health");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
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
  service.signal(SIGINT);
  EXPECT_EQ(service.exitStatus(), 0);
}

TEST_F(ProcessTest, EmptyListenMeansTheDefaultAddress) {
  std::vector<std::string> env = baseEnv();
  env[0] = "SYNC_LISTEN=";
  Service service(env, dir_);
  EXPECT_TRUE(service.waitForLog("vantrelle-sync 监听 127.0.0.1:8787，登录方式：[]\n"))
      << service.log();
  service.signal(SIGTERM);
  EXPECT_TRUE(service.exitStatus().has_value());
}

TEST_F(ProcessTest, ConfigurationErrorsEndWithStatusOne) {
  namespace keys = vantrelle::test;
  const fs::path ec = dir_ / "ec.pem", rsa = dir_ / "rsa.pem", sec1 = dir_ / "sec1.pem",
                 text = dir_ / "text.pem";
  std::ofstream(ec) << keys::ecPkcs8Pem();
  std::ofstream(rsa) << keys::rsaPkcs8Pem();
  std::ofstream(sec1) << keys::ecSec1Pem();
  std::ofstream(text) << "no key here\n";
  struct Case {
    std::vector<std::string> vars;
    std::string line;
  };
  const std::string missing = (dir_ / "missing.pem").string();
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> env = baseEnv();
    env.insert(env.end(), c.vars.begin(), c.vars.end());
    Service service(env, dir_);
    EXPECT_EQ(service.exitStatus(), 1);
    EXPECT_TRUE(service.waitForLog(c.line)) << service.log();
    EXPECT_TRUE(hasLine(service.log(), c.line)) << service.log();
    EXPECT_EQ(service.log().find("监听"), std::string::npos);
  }
}

TEST_F(ProcessTest, DatabaseInMissingDirectoryEndsWithStatusOne) {
  std::vector<std::string> env = baseEnv();
  env[1] = "SYNC_DB=" + (dir_ / "no" / "such" / "sync.db").string();
  Service service(env, dir_);
  EXPECT_EQ(service.exitStatus(), 1);
  EXPECT_TRUE(service.waitForLog("打开数据库失败："));
  EXPECT_TRUE(hasLine(service.log(), "打开数据库失败：")) << service.log();
  EXPECT_FALSE(fs::exists(dir_ / "no"));
}

TEST_F(ProcessTest, PortInUseLogsStartupThenServeErrorAndEndsWithStatusOne) {
  tcp::acceptor taken(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  Service service(baseEnv(), dir_);
  EXPECT_EQ(service.exitStatus(), 1);
  ASSERT_TRUE(service.waitForLog("服务退出："));
  const std::string log = service.log();
  EXPECT_TRUE(hasLine(log, startupLine("[]"))) << log;
  EXPECT_LT(log.find("vantrelle-sync 监听"), log.find("服务退出："));
  EXPECT_NE(log.find("address already in use", log.find("服务退出：")), std::string::npos)
      << log;
}

TEST_F(ProcessTest, RequestInProgressCompletesAfterSigterm) {
  Service service(baseEnv(), dir_);
  ASSERT_TRUE(service.waitForLog(startupLine("[]")));
  // Wait for the bind: the health endpoint answers.
  ASSERT_TRUE(waitUntilServing());
  std::promise<void> headSent;
  std::future<std::string> answer = trickledRequest(3s, headSent);
  headSent.get_future().wait();
  std::this_thread::sleep_for(300ms);  // let the request reach the service before the signal
  service.signal(SIGTERM);
  const std::string got = answer.get();
  // The request was answered in full (the body was not JSON), then the service stopped.
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400")) << got;
  EXPECT_NE(got.find("参数不正确"), std::string::npos) << got;
  EXPECT_EQ(service.exitStatus(), 0);
}

TEST_F(ProcessTest, LongRequestIsCutOffAboutTenSecondsAfterTheSignal) {
  Service service(baseEnv(), dir_);
  ASSERT_TRUE(service.waitForLog(startupLine("[]")));
  ASSERT_TRUE(waitUntilServing());
  std::promise<void> headSent;
  std::future<std::string> answer = trickledRequest(20s, headSent);
  headSent.get_future().wait();
  std::this_thread::sleep_for(300ms);
  const auto signalled = std::chrono::steady_clock::now();
  service.signal(SIGTERM);
  // A second signal while stopping is taken and ignored.
  std::this_thread::sleep_for(1s);
  service.signal(SIGINT);
  const std::optional<int> status = service.exitStatus(30s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_EQ(status, 0);
  EXPECT_GT(took, 8s);
  EXPECT_LT(took, 15s);
  EXPECT_EQ(answer.get(), "");  // cut off unanswered
}

}  // namespace
