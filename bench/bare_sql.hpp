// The statements of a signed-in request (resolve the bearer token's hash with the user, read
// or write the settings document) run bare through the SQLite C API on one connection, prepared
// once: the ceiling the store is measured against. The texts are the store's own; keep them in
// step with store.cpp when it changes them.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.hpp"

namespace vantrelle::bench {

// Runs the per-request SQL of the store by hand, on one connection with statements compiled once
// in the constructor. A request goes through userForToken first, and the ID of the user it returns
// is what getSettings or putSettings takes. The calls share the connection and its statements, so
// each resets a statement once it has copied the results out, leaving it ready for the next call.
// A missing row or a failed setup step ends the process through die, so callers get complete
// records and check no errors.
[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

inline std::int64_t unixNow() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
      .time_since_epoch()
      .count();
}

struct BareUser {
  std::string ID, Device, Email, Name, Avatar;
  std::vector<std::string> Providers;
};

struct BareSettings {
  std::int64_t Version = 0;
  std::string Document, Device;
  // Unix time in whole seconds, as unixNow gives it.
  std::int64_t UpdatedAt = 0;
};

class BareSql {
 public:
  // Opens `path` with the store's flags, configuration and the pragmas it runs on its
  // connection.
  explicit BareSql(const std::string& path) {
    // As the store configures SQLite before its first connection (store.cpp, openConnection).
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    if (sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                            SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      die("cannot open " + path);
    }
    for (const char* pragma : {"PRAGMA busy_timeout(5000)", "PRAGMA foreign_keys(ON)",
                               "PRAGMA journal_mode(WAL)"}) {
      if (sqlite3_exec(db_, pragma, nullptr, nullptr, nullptr) != SQLITE_OK) die(pragma);
    }
    sessionUser_ = prepare(
        "SELECT s.user_id, s.last_used_at, s.device, u.email, u.name, u.avatar, a.provider\n"
        "FROM sessions s JOIN users u ON u.id = s.user_id\n"
        "LEFT JOIN accounts a ON a.user_id = s.user_id WHERE s.token_hash = ? ORDER BY a.provider");
    touchSession_ = prepare("UPDATE sessions SET last_used_at = ? WHERE token_hash = ?");
    selectSettings_ =
        prepare("SELECT version, document, device, updated_at FROM settings WHERE user_id = ?");
    putSettings_ = prepare(
        "INSERT INTO settings(user_id, version, document, device, updated_at)\n"
        "SELECT ?,1,?,?,? WHERE EXISTS (SELECT 1 FROM users WHERE id = ?)\n"
        "ON CONFLICT(user_id) DO UPDATE SET version = version + 1, document = excluded.document,\n"
        "device = excluded.device, updated_at = excluded.updated_at");
    settingsVersion_ = prepare("SELECT version FROM settings WHERE user_id = ?");
    // The store runs these through its statement cache too, by the same texts.
    begin_ = prepare("BEGIN");
    beginImmediate_ = prepare("BEGIN IMMEDIATE");
    commit_ = prepare("COMMIT");
    savepoint_ = prepare("SAVEPOINT tx1");
    release_ = prepare("RELEASE tx1");
  }
  BareSql(const BareSql&) = delete;
  BareSql& operator=(const BareSql&) = delete;
  ~BareSql() {
    for (auto* stmt : {sessionUser_, touchSession_, selectSettings_, putSettings_, settingsVersion_, begin_, beginImmediate_, commit_,
                       savepoint_, release_}) {
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db_);
  }

  // The session of a token's hash (hashToken: the service hashes a token before its look-up
  // is queued, so the store's work starts from the hash) with its user and providers.
  BareUser userForToken(std::string_view hash) {
    bind(sessionUser_, 1, hash);
    if (sqlite3_step(sessionUser_) != SQLITE_ROW) die("no session for a seeded token");
    BareUser user;
    user.ID = text(sessionUser_, 0);
    const std::int64_t lastUsed = sqlite3_column_int64(sessionUser_, 1);
    user.Device = text(sessionUser_, 2);
    user.Email = text(sessionUser_, 3);
    user.Name = text(sessionUser_, 4);
    user.Avatar = text(sessionUser_, 5);
    for (bool more = sqlite3_column_type(sessionUser_, 6) != SQLITE_NULL; more;) {
      user.Providers.push_back(text(sessionUser_, 6));
      more = sqlite3_step(sessionUser_) == SQLITE_ROW;
    }
    done(sessionUser_);
    const std::int64_t now = unixNow();
    if (now - lastUsed > 3600) {
      sqlite3_bind_int64(touchSession_, 1, now);
      bind(touchSession_, 2, hash);
      sqlite3_step(touchSession_);
      done(touchSession_);
    }
    return user;
  }

  BareSettings getSettings(std::string_view userID) {
    bind(selectSettings_, 1, userID);
    if (sqlite3_step(selectSettings_) != SQLITE_ROW) die("no settings for a user");
    // Columns 0 to 3 must stay in the member order of BareSettings.
    BareSettings settings{sqlite3_column_int64(selectSettings_, 0), text(selectSettings_, 1),
                          text(selectSettings_, 2), sqlite3_column_int64(selectSettings_, 3)};
    done(selectSettings_);
    return settings;
  }

  // One statement outside any transaction: one commit, and so one sync of the log, per write.
  BareSettings putSettings(std::string_view userID, std::string_view document,
                           std::string_view device) {
    const std::int64_t now = unixNow();
    bind(putSettings_, 1, userID);
    bind(putSettings_, 2, document);
    bind(putSettings_, 3, device);
    sqlite3_bind_int64(putSettings_, 4, now);
    bind(putSettings_, 5, userID);
    if (sqlite3_step(putSettings_) != SQLITE_DONE) die(sqlite3_errmsg(db_));
    done(putSettings_);
    if (sqlite3_changes(db_) == 0) die("no user for a write");
    // As the store reads it: the version just stored, by its key.
    bind(settingsVersion_, 1, userID);
    if (sqlite3_step(settingsVersion_) != SQLITE_ROW) die(sqlite3_errmsg(db_));
    const std::int64_t version = sqlite3_column_int64(settingsVersion_, 0);
    done(settingsVersion_);
    return BareSettings{version, std::string(document), std::string(device), now};
  }

  // The frame of a group: a read run's transaction, a write batch's transaction and each write's
  // savepoint inside it, as the store thread wraps the work of requests that wait together.
  void beginRead() { exec(begin_); }
  void beginWrite() { exec(beginImmediate_); }
  void commit() { exec(commit_); }
  void savepoint() { exec(savepoint_); }
  void release() { exec(release_); }

 private:
  void exec(sqlite3_stmt* stmt) {
    if (sqlite3_step(stmt) != SQLITE_DONE) die(sqlite3_errmsg(db_));
    sqlite3_reset(stmt);
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
        SQLITE_OK) {
      die(sqlite3_errmsg(db_));
    }
    return stmt;
  }
  static void bind(sqlite3_stmt* stmt, int index, std::string_view value) {
    sqlite3_bind_text(stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
  }
  static std::string text(sqlite3_stmt* stmt, int column) {
    const auto* data = sqlite3_column_text(stmt, column);
    if (data == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(data),
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
  }
  static void done(sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* sessionUser_ = nullptr;
  sqlite3_stmt* touchSession_ = nullptr;
  sqlite3_stmt* selectSettings_ = nullptr;
  sqlite3_stmt* putSettings_ = nullptr;
  sqlite3_stmt* settingsVersion_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* beginImmediate_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* savepoint_ = nullptr;
  sqlite3_stmt* release_ = nullptr;
};

}  // namespace vantrelle::bench
