// Runs the built service binary for process-level tests: its own environment, working
// directory, database, limits and user, its log as it grows, its exit status, and plain
// HTTP requests to it over loopback.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_output.hpp"
#include "free_port.hpp"
#include "read_to_end.hpp"

extern char** environ;

namespace process_test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using vantrelle::test::freePort;
using vantrelle::test::readAll;

// How the service binary is started: the limits and the user it runs under.
struct Launch {
  std::optional<rlim_t> openFiles = std::nullopt;  // soft and hard descriptor limit
  // The most bytes any file it writes may grow to (a disk that fills up), with SIGXFSZ
  // ignored so the write fails instead of killing it.
  std::optional<rlim_t> fileSize = std::nullopt;
  // Runs as uid and gid 65534, so `tasks` holds for it: root's processes ignore RLIMIT_NPROC.
  bool asNobody = false;
  rlim_t tasks = 0;  // RLIMIT_NPROC, 0 for none
};

// One run of the service binary. A failed start is a test failure, and the object then acts as
// a service that exited at once with an empty log.
class Service {
 public:
  static constexpr uid_t kNobody = 65534;

  Service(std::vector<std::string> env, const fs::path& cwd, Launch launch = {}) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      log_.closed();
      return;
    }
    // Everything the child needs is built before the fork: after it, only system calls.
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(VANTRELLE_BINARY), nullptr};
    const std::string dir = cwd.string();
    const rlimit files{launch.openFiles.value_or(0), launch.openFiles.value_or(0)};
    const rlimit tasks{launch.tasks, launch.tasks};
    rlimit fileSize{};
    getrlimit(RLIMIT_FSIZE, &fileSize);
    fileSize.rlim_cur = launch.fileSize.value_or(fileSize.rlim_cur);
    pid_ = fork();
    if (pid_ == 0) {
      if (dup2(fds[1], 2) < 0 || chdir(dir.c_str()) != 0 ||
          (launch.openFiles && setrlimit(RLIMIT_NOFILE, &files) != 0)) {
        _exit(127);
      }
      if (launch.fileSize &&
          (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &fileSize) != 0)) {
        _exit(127);
      }
      if (launch.asNobody &&
          (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
           setresuid(kNobody, kNobody, kNobody) != 0)) {
        _exit(127);
      }
      if (launch.tasks > 0 && setrlimit(RLIMIT_NPROC, &tasks) != 0) _exit(127);
      execve(VANTRELLE_BINARY, argv, envp.data());
      _exit(127);
    }
    close(fds[1]);
    if (pid_ < 0) {
      ADD_FAILURE() << "fork: " << std::strerror(errno);
      close(fds[0]);
      log_.closed();
      return;
    }
    log_.collect(fds[0]);
    waiter_ = std::async(std::launch::async, [pid = pid_] {
                int status = 0;
                waitpid(pid, &status, 0);
                return status;
              }).share();
  }

  ~Service() {
    if (running()) kill(pid_, SIGKILL);
    if (waiter_.valid()) waiter_.wait();
  }

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }

  // Whether it has not been reaped yet.
  [[nodiscard]] bool running() const {
    return waiter_.valid() && waiter_.wait_for(0s) != std::future_status::ready;
  }

  // Its threads, counted from /proc.
  [[nodiscard]] std::size_t tasks() const {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid_) + "/task", ec), end;
         !ec && it != end; it.increment(ec)) {
      ++n;
    }
    return n;
  }

  // Waits until the log holds `text` at least `times` times.
  bool waitForLog(std::string_view text, int times, std::chrono::seconds limit = 20s) {
    return log_.waitFor(text, times, limit);
  }
  bool waitForLog(std::string_view text, std::chrono::seconds limit = 10s) {
    return waitForLog(text, 1, limit);
  }

  // How often `text` occurs in the log so far.
  int count(std::string_view text) { return log_.count(text); }

  std::string log() { return log_.text(); }

  // The exit status, or nullopt when the process is still running after `limit`.
  std::optional<int> exitStatus(std::chrono::seconds limit = 20s) {
    if (!waiter_.valid()) return 127;
    if (waiter_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    const int status = waiter_.get();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Stops it with SIGTERM; true when it ended with status 0 within 20 s.
  bool stop() {
    signal(SIGTERM);
    return exitStatus() == 0;
  }

  void signal(int sig) {
    if (running()) kill(pid_, sig);
  }

 private:
  pid_t pid_ = -1;
  std::shared_future<int> waiter_;  // ready once the process is reaped; invalid if not started
  vantrelle::test::ChildOutput log_;  // its standard error
};

// A log line is the local date and time, a blank, then the text: "2024/05/06 07:08:09 text".
inline bool hasLine(const std::string& log, std::string text) {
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

// A temp directory, a free port and plain HTTP to the service on it.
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

  // Listen address and database, and the sanitizers' options of the test run.
  std::vector<std::string> baseEnv() const {
    std::vector<std::string> env = {"SYNC_LISTEN=127.0.0.1:" + std::to_string(port_),
                                     "SYNC_DB=" + (dir_ / "sync.db").string()};
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (entry.starts_with("ASAN_") || entry.starts_with("UBSAN_") ||
          entry.starts_with("TSAN_") || entry.starts_with("PATH=")) {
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

  // After a stop signal the listener closes first: retry connecting until it is refused.
  bool waitUntilRefusing() {
    for (int i = 0; i < 500; ++i) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
      if (ec) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  fs::path dir_;
  std::uint16_t port_ = 0;
  asio::io_context io_;
};

}  // namespace process_test
