/*
 * Runs PostgreSQL's command-line tools as child processes and talks to the resulting server
 * through libpq. The constructor prepares the directories, runs initdb and then pg_ctl start, and
 * sets running_ only when both succeed; otherwise failure_ names the step that stopped it. Each
 * tool goes through runTool, and logTail quotes the logs in the failure messages. freshDatabase
 * uses a short-lived RawPg to create a database and returns a URI for the test's own connection.
 */
#include "pg_server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>


#include "free_port.hpp"
#include "read_to_end.hpp"

extern char** environ;

namespace vantrelle::test {
namespace {

constexpr const char* kBin = "/usr/lib/postgresql/15/bin/";
constexpr const char* kRole = "sync";

// initdb and postgres refuse to run as root; a root test process hands them to this user.
constexpr const char* kServerUser = "postgres";

const char* runuserPath() {
  for (const char* path : {"/usr/sbin/runuser", "/sbin/runuser", "/usr/bin/runuser"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "runuser";
}

}  // namespace

PgServer& PgServer::shared() {
  // Constructed once, even when threads race to the first call, so a failed start is reported
  // again on later calls but not retried.
  static PgServer server;
  if (!server.running_) ADD_FAILURE() << "PostgreSQL test server: " << server.failure_;
  return server;
}

PgServer::PgServer()
    : data_((dir_.path() / "data").string()),
      sockets_((dir_.path() / "s").string()),
      log_((dir_.path() / "tools.log").string()),
      port_(freePort()) {
  std::filesystem::create_directory(sockets_);
  if (::geteuid() == 0) {
    const passwd* user = ::getpwnam(kServerUser);
    if (user == nullptr) {
      failure_ = "running as root and there is no user 'postgres' to run the server as";
      return;
    }
    // initdb creates data_ inside dir_ as the server user, so that user must own the parent first;
    // data_ itself does not exist yet. The server also needs to create its socket in sockets_.
    for (const std::string& path : {dir_.path().string(), sockets_}) {
      if (::chown(path.c_str(), user->pw_uid, user->pw_gid) != 0) {
        failure_ = "chown " + path + " failed";
        return;
      }
    }
  }
  // fsync off: a crash loses nothing a test cares about, and the tests commit a lot.
  if (!runTool({std::string(kBin) + "initdb", "-D", data_, "-U", kRole, "-A", "trust", "-E", "UTF8",
                "--locale=C", "--no-sync"})) {
    failure_ = "initdb failed:\n" + logTail();
    return;
  }
  // pg_ctl passes this string to postgres and records it in the data directory, which is why
  // restart() can omit -o and still come back on the same port.
  const std::string options = "-p " + std::to_string(port_) + " -k " + sockets_ +
                              " -c listen_addresses=127.0.0.1 -c fsync=off"
                              " -c max_connections=200";
  if (!runTool({std::string(kBin) + "pg_ctl", "-D", data_, "-l",
                (dir_.path() / "server.log").string(), "-o", options, "-w", "-t", "60", "start"})) {
    failure_ = "pg_ctl start failed:\n" + logTail();
    return;
  }
  running_ = true;
}

// The body runs before the members are destroyed, so the server has stopped by the time dir_
// deletes its files.
PgServer::~PgServer() {
  if (running_) {
    (void)runTool(
        {std::string(kBin) + "pg_ctl", "-D", data_, "-m", "fast", "-w", "-t", "60", "stop"});
  }
}

bool PgServer::restart() {
  return running_ && runTool({std::string(kBin) + "pg_ctl", "-D", data_, "-l",
                              (dir_.path() / "server.log").string(), "-m", "fast", "-w", "-t", "60",
                              "restart"});
}

bool PgServer::runTool(const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  // The "--" ends runuser's own options; without it, flags such as -D would be read by runuser and
  // not by the tool.
  if (::geteuid() == 0) argv = {runuserPath(), "-u", kServerUser, "--"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  // These pointers refer into argv's strings, so argv must not change between here and the spawn.
  for (std::string& arg : argv) cargs.push_back(arg.data());
  cargs.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The server user may not be allowed into the test's working directory.
  posix_spawn_file_actions_addchdir_np(&actions, dir_.path().c_str());
  // The child performs these actions in the order they were added: stdout must be open on the log
  // before stderr is duplicated from it. Appending keeps the output of earlier tools.
  posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  // A signal can interrupt the wait before the child ends, so only EINTR repeats it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// server.log comes last, so its end survives the cut: of 5000 bytes in total, the first 1000 are
// dropped. A log not yet created adds nothing.
std::string PgServer::logTail() const {
  std::string text;
  for (const auto& name : {"tools.log", "server.log"}) {
    text += readFile(dir_.path() / name);
  }
  return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

std::string PgServer::uri(const std::string& name) const {
  return "postgresql://" + std::string(kRole) + "@127.0.0.1:" + std::to_string(port_) + "/" + name;
}

// The counter is raised before use, so the names run t1, t2 and so on, and need no quoting in SQL.
// If creation fails, the test is marked failed but the URI is still returned.
std::string PgServer::freshDatabase() {
  const std::string name = "t" + std::to_string(++databases_);
  RawPg admin(uri("postgres"));
  admin.exec("CREATE DATABASE " + name);
  return uri(name);
}

RawPg::RawPg(const std::string& uri) : conn_(PQconnectdb(uri.c_str())) {
  if (PQstatus(conn_) != CONNECTION_OK) {
    ADD_FAILURE() << "connect " << uri << ": " << PQerrorMessage(conn_);
  }
}

RawPg::~RawPg() { PQfinish(conn_); }

// PQexec gives back only the last statement's result, and an error stops the statements after it.
// Both success codes are accepted because commands and queries report different ones.
void RawPg::exec(const std::string& sql) {
  PGresult* res = PQexec(conn_, sql.c_str());
  const auto status = PQresultStatus(res);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    ADD_FAILURE() << sql << ": " << PQerrorMessage(conn_);
  }
  PQclear(res);
}

std::vector<std::vector<std::string>> RawPg::rows(const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  PGresult* res = PQexec(conn_, sql.c_str());
  if (PQresultStatus(res) != PGRES_TUPLES_OK) {
    ADD_FAILURE() << sql << ": " << PQerrorMessage(conn_);
  } else {
    for (int r = 0; r < PQntuples(res); ++r) {
      std::vector<std::string> row;
      for (int c = 0; c < PQnfields(res); ++c) {
        // PQgetvalue returns an empty string for NULL, so PQgetisnull must tell them apart. The
        // text is copied here because it belongs to res, which is cleared below.
        row.emplace_back(PQgetisnull(res, r, c) ? "NULL" : PQgetvalue(res, r, c));
      }
      out.push_back(std::move(row));
    }
  }
  PQclear(res);
  return out;
}

// No row, several rows or several columns fail the test and give an empty string.
std::string RawPg::value(const std::string& sql) {
  auto all = rows(sql);
  if (all.size() != 1 || all[0].size() != 1) {
    ADD_FAILURE() << sql << ": " << all.size() << " rows, not one value";
    return {};
  }
  return all[0][0];
}

}  // namespace vantrelle::test
