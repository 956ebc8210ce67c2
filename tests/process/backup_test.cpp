// The backup and check commands of the built binary, beside a running service: the exit
// statuses and messages an operator sees, and a backup taken in the middle of a burst of
// writes that restores to a service holding every write acknowledged before it began.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "free_port.hpp"
#include "read_to_end.hpp"
#include "store/store.hpp"
#include "test_db.hpp"

// Runs the built binary as child processes on a SQLite file in a temporary directory and judges it
// by exit status, captured output and the files it leaves. One-shot commands are spawned and
// reaped in one call, while a started service keeps running until the test signals and reaps it.
// Sessions are seeded through the store before the service starts, and their tokens then authorise
// the HTTP requests. The burst test compares three views of each writer's progress: the versions
// acknowledged to it, those in the backup file and those served after the restore.
extern char** environ;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using vantrelle::test::RawDb;
using vantrelle::test::TempDir;
using vantrelle::test::readAll;
using vantrelle::test::readFile;

// Starts the binary with `args`, standard output and error going to files in `dir`.
pid_t spawn(const std::vector<std::string>& args, std::vector<std::string> env,
            const fs::path& dir, const std::string& name) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, (dir / (name + ".out")).c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (dir / (name + ".err")).c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added, so the output files are opened before the child
  // changes directory. From then on a relative argument such as copy.db resolves inside `dir`, not
  // in the test's own directory.
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::vector<std::string> argvText = {VANTRELLE_BINARY};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv and envp hold pointers into argvText and env, so neither vector of strings may change
  // until posix_spawn has returned. Both pointer lists must end in a null pointer.
  for (std::string& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, VANTRELLE_BINARY, &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int exitStatus(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal becomes 128 plus its number, as in a shell: SIGABRT (6) gives 134, which
  // cannot pass for the 0, 1 or 2 the tests expect.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

class BackupCommandTest : public ::testing::Test {
 protected:
  std::vector<std::string> env() const {
    // Keep SYNC_DB as the second entry: the PostgreSQL test replaces it by its index.
    std::vector<std::string> env = {"SYNC_LISTEN=127.0.0.1:" + std::to_string(port_),
                                    "SYNC_DB=" + db_.string()};
    // The child gets this list as its whole environment, so SYNC_ settings from the tester's shell
    // cannot change a result. Sanitizer options and PATH are let through.
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (entry.starts_with("ASAN_") || entry.starts_with("UBSAN_") || entry.starts_with("TSAN_") ||
          entry.starts_with("PATH=")) {
        env.emplace_back(entry);
      }
    }
    return env;
  }

  Outcome command(const std::vector<std::string>& args) {
    // The files are read only after the child has been reaped, when its output is complete. The
    // next command truncates both, so an Outcome keeps its own copies.
    const int status = exitStatus(spawn(args, env(), dir_.path(), "command"));
    return {status, readFile(dir_.path() / "command.out"), readFile(dir_.path() / "command.err")};
  }

  // A user with a session per writer, made through the store before the service starts.
  std::vector<std::string> seedTokens(int count) {
    auto store = vantrelle::OpenStore(db_.string());
    EXPECT_TRUE(store) << store.error().message;
    std::vector<std::string> tokens;
    // If the store did not open, the loop is skipped and the result is empty; the burst test
    // checks the number of tokens before it uses them.
    for (int i = 0; i < count && store; ++i) {
      auto user = (*store)->UpsertUser({"github", "writer" + std::to_string(i), "", false, "", ""});
      EXPECT_TRUE(user);
      auto token = (*store)->CreateSession(user->ID, "test");
      EXPECT_TRUE(token);
      tokens.push_back(*token);
    }
    if (store) {
      EXPECT_TRUE((*store)->Close());
    }
    return tokens;
  }

  // One request on a connection of its own; the status and the body of the answer.
  std::pair<int, std::string> request(const std::string& method, const std::string& token,
                                      const std::string& body = "") {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    // Connection: close has the service end the connection after its answer, which is what lets
    // readAll finish.
    std::string head = method + " /api/v1/settings HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                       "Authorization: Bearer " + token + "\r\n";
    if (!body.empty()) {
      head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n";
    }
    asio::write(socket, asio::buffer(head + "\r\n" + body));
    const std::string answer = readAll(socket);
    // Status 0 marks an answer that is not HTTP/1.1, so a comparison with 200 fails. In "HTTP/1.1
    // 200 OK" the code is the three characters from offset 9.
    if (!answer.starts_with("HTTP/1.1 ")) return {0, answer};
    const auto split = answer.find("\r\n\r\n");
    return {std::stoi(answer.substr(9, 3)),
            split == std::string::npos ? "" : answer.substr(split + 4)};
  }

  static std::int64_t versionIn(const std::string& body) {
    static const std::regex version(R"re("version":(\d+))re");
    std::smatch m;
    // -1 means no version was found; it never equals an expected version, since those start at 1.
    return std::regex_search(body, m, version) ? std::stoll(m[1]) : -1;
  }

  // Starts the service and waits until it answers; the start-up line comes before the bind.
  pid_t startService(const std::string& name) {
    const pid_t pid = spawn({}, env(), dir_.path(), name);
    // A connection that succeeds is the sign of readiness. 500 tries with 20 ms between them allow
    // at least 10 s.
    for (int i = 0; i < 500; ++i) {
      try {
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
        return pid;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(20ms);
      }
    }
    ADD_FAILURE() << "service did not start: " << readFile(dir_.path() / (name + ".err"));
    return pid;
  }

  TempDir dir_;
  fs::path db_ = dir_.path() / "sync.db";
  // Picked once per test, so a service started again after a restore listens where the first one
  // did.
  std::uint16_t port_ = vantrelle::test::freePort();
};

TEST_F(BackupCommandTest, WrongArgumentsGetUsageAndStatusTwo) {
  // The last case passes one empty argument, which is not the same as passing none: with no
  // arguments the binary runs as the service.
  const std::vector<std::vector<std::string>> cases = {
      {"serve"}, {"backup"}, {"backup", "a.db", "b.db"}, {"check", "extra"}, {"--help"}, {""}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    const Outcome got = command(args);
    EXPECT_EQ(got.status, 2);
    EXPECT_TRUE(got.err.starts_with("用法：vantrelle-sync")) << got.err;
    EXPECT_NE(got.err.find("backup 目标文件"), std::string::npos);
    EXPECT_EQ(got.out, "");
    EXPECT_FALSE(fs::exists(db_));  // nothing was opened, let alone created
  }
}

TEST_F(BackupCommandTest, CheckAndBackupReportOnTheConfiguredDatabase) {
  // Nothing has been seeded yet, so the file does not exist. SQLite's default open would create
  // it, hence the check below that a failed command leaves no file.
  const Outcome missing = command({"check"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find(" 检查失败：打开 " + db_.string() + " 失败："), std::string::npos)
      << missing.err;
  EXPECT_FALSE(fs::exists(db_));

  seedTokens(1);
  const Outcome fine = command({"check"});
  EXPECT_EQ(fine.status, 0) << fine.err;
  EXPECT_EQ(fine.out, "ok\n");

  const fs::path existing = dir_.path() / "existing.db";
  std::ofstream(existing) << "keep me";
  const Outcome refused = command({"backup", existing.string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(" 备份失败：目标文件已存在：" + existing.string() + "\n"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(readFile(existing), "keep me");

  // A relative target is taken from the working directory, like a relative SYNC_DB.
  const Outcome done = command({"backup", "copy.db"});
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_NE(done.err.find(" 备份完成：copy.db\n"), std::string::npos) << done.err;
  // One row is the session from seedTokens(1), so a valid but empty database would not pass.
  EXPECT_EQ(RawDb((dir_.path() / "copy.db").string()).count("sessions"), 1);
}

TEST_F(BackupCommandTest, BackupDuringWritesRestoresEveryAcknowledgedVersion) {
  constexpr int kWriters = 4;
  constexpr int kMaxWrites = 600;  // per writer: the burst is bounded even if the backup hangs
  const std::vector<std::string> tokens = seedTokens(kWriters);
  ASSERT_EQ(tokens.size(), static_cast<std::size_t>(kWriters));
  pid_t service = startService("service");

  std::array<std::atomic<std::int64_t>, kWriters> acked{};
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable progressed;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int k = 1; k <= kMaxWrites && !stop; ++k) {
        // Each writer is a user of its own with no earlier settings, so its k-th write must return
        // version k. The document carries the same number: write 7 stores {"k":7}, which lets the
        // backup be checked row by row.
        const auto [status, body] = request(
            "PUT", tokens[w], R"({"document":{"k":)" + std::to_string(k) + R"(},"device":"w"})");
        if (status != 200 || versionIn(body) != k) {
          ++failures;
          break;
        }
        acked[w] = k;
        // The waiting thread tests its condition under this mutex. Taking it between storing the
        // version and notifying keeps the wake-up from falling between that test and the sleep.
        std::lock_guard lock(mu);
        progressed.notify_all();
      }
      // Wakes the waiter once more on the way out, so a failed write ends the wait at once instead
      // of after 60 s.
      std::lock_guard lock(mu);
      progressed.notify_all();
    });
  }
  // True once each writer is at least 20 versions past its floor: with a floor of 35 it must have
  // reached 55. An empty floor asks for the first 20.
  auto allPast = [&](const std::array<std::int64_t, kWriters>& floor) {
    for (int w = 0; w < kWriters; ++w) {
      if (acked[w] < floor[w] + 20) return false;
    }
    return true;
  };

  std::array<std::int64_t, kWriters> before{};
  {
    std::unique_lock lock(mu);
    progressed.wait_for(lock, 60s, [&] { return allPast({}) || failures > 0; });
    // Read before the backup command starts, so each of these versions was acknowledged earlier
    // and must be in the copy.
    for (int w = 0; w < kWriters; ++w) before[w] = acked[w];
  }
  const fs::path copy = dir_.path() / "backup.db";
  const Outcome backup = command({"backup", copy.string()});
  {
    // Writes go on after the backup, and none of them failed because of it.
    std::unique_lock lock(mu);
    progressed.wait_for(lock, 60s, [&] { return allPast(before) || failures > 0; });
  }
  stop = true;
  // Join before the fatal assertions: they return from the test, and destroying a thread that is
  // still joinable ends the process.
  for (std::thread& t : writers) t.join();
  ASSERT_EQ(failures, 0);
  ASSERT_EQ(backup.status, 0) << backup.err;
  ASSERT_TRUE(allPast(before));

  // The copy is one snapshot: each document matches its version, and no acknowledged
  // version from before the backup is missing.
  std::vector<std::int64_t> versions;
  {
    RawDb saved(copy.string());
    EXPECT_EQ(saved.value("PRAGMA integrity_check"), "ok");
    // Outside WAL mode the copy is complete as a single file, with no -wal to carry along.
    EXPECT_EQ(saved.value("PRAGMA journal_mode"), "delete");
    // Each user has exactly one session, so the join yields one row per writer.
    const auto rows = saved.rows(
        "SELECT s.version, s.document FROM settings s JOIN sessions USING (user_id) "
        "ORDER BY s.user_id");
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kWriters));
    for (const auto& row : rows) {
      versions.push_back(std::stoll(row[0]));
      EXPECT_EQ(row[1], R"({"k":)" + row[0] + "}");
    }
  }

  // Restore as an operator does: stop, drop the -wal and -shm, put the copy in place, start.
  kill(service, SIGTERM);
  ASSERT_EQ(exitStatus(service), 0);
  // A leftover -wal belongs to the old database and must not be applied to the restored file. The
  // service has already exited here, and removing a file that does not exist is no error.
  fs::remove(fs::path(db_.string() + "-wal"));
  fs::remove(fs::path(db_.string() + "-shm"));
  fs::copy_file(copy, db_, fs::copy_options::overwrite_existing);
  service = startService("restored");
  std::vector<std::int64_t> restored;
  for (int w = 0; w < kWriters; ++w) {
    const auto [status, body] = request("GET", tokens[w]);
    EXPECT_EQ(status, 200) << body;
    const std::int64_t version = versionIn(body);
    EXPECT_GE(version, before[w]) << "writer " << w;
    // Writers have stopped with no failures, so nothing above the last acknowledged version can
    // exist. With 20 before the backup and 57 at the end, 20 to 57 passes.
    EXPECT_LT(version, acked[w] + 1) << "writer " << w;
    restored.push_back(version);
  }
  kill(service, SIGTERM);
  EXPECT_EQ(exitStatus(service), 0);
  // One list is in writer order and the other in user_id order, which need not agree, so both are
  // sorted before they are compared.
  std::sort(restored.begin(), restored.end());
  std::sort(versions.begin(), versions.end());
  EXPECT_EQ(restored, versions);
  EXPECT_EQ(command({"check"}).out, "ok\n");
}

TEST_F(BackupCommandTest, APostgresDatabaseIsLeftToItsOwnTools) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"backup", (dir_.path() / "copy.db").string()},
        std::vector<std::string>{"check"}}) {
    SCOPED_TRACE(args[0]);
    std::vector<std::string> environment = env();
    // command() always uses env() as it is, so this test calls spawn itself with the database
    // entry replaced. The arguments are valid, hence status 1 and not the usage status 2.
    environment[1] = "SYNC_DB=postgresql://sync@127.0.0.1:1/none";
    EXPECT_EQ(exitStatus(spawn(args, environment, dir_.path(), "command")), 1);
    EXPECT_NE(readFile(dir_.path() / "command.err").find("SYNC_DB 是 PostgreSQL 数据库"),
              std::string::npos)
        << readFile(dir_.path() / "command.err");
    EXPECT_FALSE(fs::exists(dir_.path() / "copy.db"));
  }
}

}  // namespace
