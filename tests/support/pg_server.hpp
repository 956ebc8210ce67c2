// A throwaway PostgreSQL 15 server for one test binary: its own data directory in a temp
// folder, a free loopback port and a socket directory of its own, stopped when the binary
// ends. Each test asks it for a fresh database.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string>
#include <vector>

#include "test_db.hpp"

namespace vantrelle::test {

class PgServer {
 public:
  // The one server of this process, started on first use (initdb, then pg_ctl start -w).
  // Fails the calling test, and every later one, when it cannot start.
  static PgServer& shared();

  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;
  ~PgServer();  // pg_ctl stop -m fast on its own data directory

  [[nodiscard]] bool running() const { return running_; }
  [[nodiscard]] const std::string& failure() const { return failure_; }

  // Stops the server (fast: open connections are closed) and starts it again on the same
  // port and data; returns once it accepts connections again.
  [[nodiscard]] bool restart();

  // Creates a database no test has used and returns its libpq connection URI.
  [[nodiscard]] std::string freshDatabase();
  // The URI of database `name` on this server.
  [[nodiscard]] std::string uri(const std::string& name) const;

 private:
  PgServer();
  // Runs a server binary (as the postgres user when this process is root) and waits for it;
  // true when it exited 0. Its output goes to the server's log file.
  bool runTool(const std::vector<std::string>& args);
  std::string logTail() const;

  TempDir dir_;
  std::string data_;
  std::string sockets_;
  std::string log_;
  unsigned port_ = 0;
  bool running_ = false;
  std::string failure_;
  int databases_ = 0;
};

// A plain libpq connection of the test's own, for arranging and inspecting rows.
class RawPg {
 public:
  explicit RawPg(const std::string& uri);
  RawPg(const RawPg&) = delete;
  RawPg& operator=(const RawPg&) = delete;
  ~RawPg();

  // Runs `sql` (several statements allowed); a failure fails the test.
  void exec(const std::string& sql);
  // All rows of one query, each column as text ("NULL" for NULL).
  std::vector<std::vector<std::string>> rows(const std::string& sql);
  // The single value of a query returning one row of one column.
  std::string value(const std::string& sql);

 private:
  PGconn* conn_ = nullptr;
};

}  // namespace vantrelle::test
