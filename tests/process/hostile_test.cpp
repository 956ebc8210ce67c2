// The built binary against hostile clients and a starved system: heads and chunk framing it
// must refuse, answers it cannot build, and a task limit that refuses new threads while
// requests pile up. Each time the service must answer and go on serving, never abort.
#include <grp.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

std::uint16_t freePort() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// One run of the service binary; with `asNobody` it runs as uid and gid 65534, so a task
// limit (`taskLimit`, 0 for none) holds for it: root's processes ignore RLIMIT_NPROC.
class Service {
 public:
  Service(std::vector<std::string> env, const fs::path& cwd, bool asNobody,
          rlim_t taskLimit = 0) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(VANTRELLE_BINARY), nullptr};
    const std::string dir = cwd.string();
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      dup2(fds[1], 2);
      close(fds[0]);
      close(fds[1]);
      if (chdir(dir.c_str()) != 0) _exit(126);
      if (asNobody && (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
                       setresuid(kNobody, kNobody, kNobody) != 0)) {
        _exit(126);
      }
      const rlimit limit{taskLimit, taskLimit};
      if (taskLimit > 0 && setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(126);
      execve(VANTRELLE_BINARY, argv, envp.data());
      _exit(127);
    }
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
              }).share();
  }

  ~Service() {
    if (running()) kill(pid_, SIGKILL);
    waiter_.wait();
    reader_.join();
  }

  pid_t pid() const { return pid_; }

  // Its threads, counted from /proc.
  std::size_t tasks() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task")) {
      ++n;
    }
    return n;
  }

  // Stops it with SIGTERM; true when it ended with status 0.
  bool stop() {
    kill(pid_, SIGTERM);
    if (waiter_.wait_for(20s) != std::future_status::ready) return false;
    const int status = waiter_.get();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  bool running() const { return waiter_.wait_for(0s) != std::future_status::ready; }

  bool waitForLog(std::string_view text, std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, limit, [&] {
      return log_.find(text) != std::string::npos || logClosed_;
    });
    return log_.find(text) != std::string::npos;
  }

  std::string log() {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  pid_t pid_ = 0;
  std::thread reader_;
  std::shared_future<int> waiter_;  // ready once the process is reaped
  std::mutex mu_;
  std::condition_variable changed_;
  std::string log_;
  bool logClosed_ = false;
};

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vantrelle-hostile-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    port_ = freePort();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> env() const {
    std::vector<std::string> env = {"SYNC_LISTEN=127.0.0.1:" + std::to_string(port_),
                                     "SYNC_DB=" + (dir_ / "sync.db").string(),
                                     "GITHUB_CLIENT_ID=id", "GITHUB_CLIENT_SECRET=secret"};
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (entry.starts_with("ASAN_") || entry.starts_with("UBSAN_") ||
          entry.starts_with("PATH=")) {
        env.emplace_back(entry);
      }
    }
    return env;
  }

  tcp::socket connect() {
    tcp::socket socket(io_);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    return socket;
  }

  static std::string readAll(tcp::socket& socket) {
    std::string out;
    boost::system::error_code ec;
    char buf[65536];
    while (!ec) out.append(buf, socket.read_some(asio::buffer(buf), ec));
    return out;
  }

  // Sends the request (as much of it as the service takes) and returns the whole answer.
  std::string ask(std::string_view request) {
    tcp::socket socket = connect();
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(request), ec);
    return readAll(socket);
  }

  std::string get(std::string_view target) {
    return ask("GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  }

  // The service binds after its start-up line: retry connecting for a few seconds.
  bool waitUntilServing() {
    for (int i = 0; i < 250; ++i) {
      try {
        if (get("/api/v1/health").starts_with("HTTP/1.1 200")) return true;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(20ms);
      }
    }
    return false;
  }

  fs::path dir_;
  std::uint16_t port_ = 0;
  asio::io_context io_;
};

TEST_F(HostileTest, HostileRequestsAreRefusedAndTheServiceKeepsServing) {
  Service service(env(), dir_, false);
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
  ASSERT_EQ(chown(dir_.c_str(), kNobody, kNobody), 0);
  // The limit is a few threads more than the service runs when it has started.
  std::size_t tasks = 0;
  {
    Service service(env(), dir_, true);
    ASSERT_TRUE(waitUntilServing()) << service.log();
    tasks = service.tasks();
    ASSERT_TRUE(service.stop()) << service.log();
  }
  Service service(env(), dir_, true, tasks + 8);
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
  // behind it.
  const bool waited = service.waitForLog("内部错误：database is locked");
  const std::size_t piledUp = service.tasks();
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  EXPECT_TRUE(waited) << service.log();
  // Every thread the service ever has: its I/O threads (half the cores, 2 to 8) and four more
  // (store, outbound, stop, housekeeping), and at most one of a sanitizer's runtime. Its count
  // when it first answers may still miss I/O threads that are starting, so the bound is this
  // rather than that count.
  const std::size_t ioThreads = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u);
  EXPECT_LE(serving, ioThreads + 4 + 1);
  EXPECT_LE(piledUp, ioThreads + 4 + 1);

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
