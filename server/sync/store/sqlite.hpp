// A thin RAII layer over the SQLite 3 C API: one connection, its statements prepared once per
// SQL text and kept for the connection's life, a guard per statement use, and a transaction
// scope that rolls back unless committed and nests as a savepoint inside an open one.
//
// Nothing here locks: a Connection and every Statement or Transaction taken from it belong to
// one thread (the store thread). Error texts are read from the connection at the moment of the
// failure, so they belong to that failure.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/error.hpp"

namespace vantrelle::sqlite {

// One use of a cached prepared statement. Ending the use (destruction) resets the statement
// and clears its bindings, so the next use starts clean and a half-read result never keeps
// the connection busy. The reset is not where a result is learnt: every use that succeeds has
// stepped the statement to SQLITE_DONE first (run(), Connection::one()). Texts bound with
// bind() are copied, so callers may pass temporaries; borrow() binds a text without a copy,
// for a use that ends (and so clears its bindings) while the text still lives.
class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Parameters are 1-based, in the order of the statement's "?" marks.
  [[nodiscard]] Status bind(int index, std::string_view text);
  [[nodiscard]] Status bind(int index, std::int64_t value);
  [[nodiscard]] Status borrow(int index, std::string_view text);
  [[nodiscard]] Status borrow(int index, std::int64_t value) { return bind(index, value); }

  // Steps once: true when a row is available, false when the statement is done. Once done it
  // stays done for this use, without another step (which would run the statement again).
  [[nodiscard]] Result<bool> next();

  // Steps to the end, past any rows still to come. Its status is the statement's result: in
  // autocommit mode the implicit COMMIT runs in that last step, so a statement whose change
  // cannot be stored (a full disk, a deferred constraint) fails only here.
  [[nodiscard]] Status run();

  // Columns of the current row, 0-based. NULL reads as empty text / zero.
  [[nodiscard]] std::string text(int column) const;
  // The same text written over `out`, whose storage is kept when it is large enough: for a
  // buffer that serves one read after another.
  void textInto(int column, std::string& out) const;
  [[nodiscard]] bool null(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
  }
  [[nodiscard]] std::int64_t integer(int column) const;

 private:
  [[nodiscard]] Error lastError() const;

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  bool done_ = false;  // stepped to SQLITE_DONE in this use
};

class Transaction;

class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  // Opens the database at `path` with sqlite3_open_v2 `flags`. On failure nothing stays open.
  [[nodiscard]] static Result<Connection> open(const std::string& path, int flags);

  [[nodiscard]] bool isOpen() const { return db_ != nullptr; }

  // Runs a script of statements without parameters, one after another, stopping at the first
  // failure (the statements before it stay applied).
  [[nodiscard]] Status exec(const char* script);

  // A use of the statement for `sql`, prepared on first use and cached afterwards. `sql` must
  // hold a single statement.
  [[nodiscard]] Result<Statement> prepare(std::string_view sql);

  // Prepares `sql` and binds `args` to its parameters in order.
  template <class... Args>
  [[nodiscard]] Result<Statement> query(std::string_view sql, const Args&... args) {
    return bound</*copy=*/true>(sql, args...);
  }

  // Prepares, binds and steps `sql` to its end.
  template <class... Args>
  [[nodiscard]] Status run(std::string_view sql, const Args&... args) {
    auto stmt = bound</*copy=*/false>(sql, args...);
    if (!stmt) return std::unexpected(stmt.error());
    return stmt->run();
  }

  // A one-row read (a select, or a write with RETURNING): hands the first row, if there is one,
  // to `read`, then steps the statement to its end, so the change is complete and its status
  // known before the operation reports anything. Whether a row came back.
  template <class Read, class... Args>
  [[nodiscard]] Result<bool> one(std::string_view sql, Read&& read, const Args&... args) {
    auto stmt = bound</*copy=*/false>(sql, args...);
    if (!stmt) return std::unexpected(stmt.error());
    auto found = stmt->next();
    if (!found) return found;
    if (*found) read(std::as_const(*stmt));
    if (Status done = stmt->run(); !done) return std::unexpected(done.error());
    return *found;
  }

  // Rows changed by the last INSERT, UPDATE or DELETE that finished on this connection.
  [[nodiscard]] std::int64_t changes() const {
    return db_ != nullptr ? sqlite3_changes64(db_) : 0;
  }

  // Begins a transaction: with no transaction open, a deferred one (plain BEGIN) or, with
  // `immediate`, one that takes the write lock at once (BEGIN IMMEDIATE); inside an open one,
  // a savepoint, so that a unit of work that is all-or-nothing alone stays so within a larger
  // transaction.
  [[nodiscard]] Result<Transaction> begin(bool immediate = false);

  // Finalizes every cached statement and closes the handle. Afterwards every call fails with
  // closedError(). Closing a closed connection succeeds.
  [[nodiscard]] Status close();

  // True while a transaction is open on the connection.
  [[nodiscard]] bool inTransaction() const;

  // Takes the checkpoints of the write-ahead log over from SQLite's automatic ones, which run
  // inside the COMMIT that takes the log past its mark and so hold up that commit's writers by
  // the checkpoint's own writes and sync. From now on the owner checkpoints between
  // transactions (checkpoint()), and only a commit that finds the log `backstop` frames long or
  // more checkpoints there and then, as SQLite would have, so that the log stays bounded
  // whatever else happens.
  void manageCheckpoints(std::int64_t backstop);

  // The write-ahead log's length in frames (pages) at this connection's last commit, or 0 once
  // its own checkpoint has copied it all (manageCheckpoints counts; 0 before it).
  [[nodiscard]] std::int64_t logFrames() const { return log_ ? log_->frames : 0; }

  // A PASSIVE checkpoint, outside any transaction: copies into the database what of the log no
  // reader of another connection still needs, waiting for no one, and syncs it. False, and
  // nothing done, when another connection's checkpoint is running.
  [[nodiscard]] Result<bool> checkpoint();

  // The error of a rollback that could not end its transaction (or, for a savepoint, undo its
  // work), since the connection was opened: the connection then holds work that was meant to
  // be gone, and must not serve until it is closed. Nothing when every rollback did its part.
  [[nodiscard]] const std::optional<Error>& rollbackFailure() const { return rollbackFailure_; }

  [[nodiscard]] sqlite3* handle() const { return db_; }

  // The error of the last failed call on this connection.
  [[nodiscard]] Error lastError() const;

  // The error of any call on a closed connection.
  [[nodiscard]] static Error closedError();

 private:
  // Prepares `sql` and binds `args` in order: texts copied, or, for run() and one(), whose
  // statement ends its use (and drops its bindings) before they return, borrowed from the
  // caller; a settings document is then not copied once more on its way to the file.
  template <bool copy, class... Args>
  [[nodiscard]] Result<Statement> bound(std::string_view sql, const Args&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return stmt;
    int index = 0;
    Status status;
    if constexpr (copy) {
      ((status = status ? stmt->bind(++index, args) : status), ...);
    } else {
      ((status = status ? stmt->borrow(++index, args) : status), ...);
    }
    if (!status) return std::unexpected(status.error());
    return stmt;
  }

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };

  void finalizeAll();

  // A cached statement remembered by where its text was last passed from. The store's texts
  // are constants, each at one address for the process's life, so a request's statements are
  // found by that address and a comparison of the text with the cached key, without hashing
  // the text again; a text at another address (or another text at the same address) falls
  // through to the map.
  struct Recent {
    const char* text = nullptr;
    std::size_t size = 0;
    const std::string* key = nullptr;  // the map's key: nodes keep their address
    sqlite3_stmt* stmt = nullptr;
  };
  static constexpr std::size_t kRecentSlots = 64;
  [[nodiscard]] static std::size_t recentSlot(const char* text) {
    return (reinterpret_cast<std::uintptr_t>(text) >> 3) % kRecentSlots;
  }

  friend class Transaction;

  // The log as the WAL hook sees it. Kept apart from the connection, so that the hook's
  // argument stays valid when the connection moves.
  struct LogCount {
    std::int64_t backstop = 0;
    std::int64_t frames = 0;  // the log's length at the last commit
  };
  static int countFrames(void* count, sqlite3* db, const char* schema, int frames);

  sqlite3* db_ = nullptr;
  std::unique_ptr<LogCount> log_;
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> cache_;
  std::array<Recent, kRecentSlots> recent_{};  // entries of cache_ only; cleared with it
  // Transactions open on the connection, the outermost one included; they end in reverse
  // order of their beginning (they are scopes).
  int depth_ = 0;
  std::optional<Error> rollbackFailure_;
};

// A transaction begun on a connection: the outermost one (BEGIN ... COMMIT) or, nested in
// it, a savepoint (SAVEPOINT ... RELEASE). It ends by commit() or, on every other path out of
// its scope, by rolling back: ROLLBACK for the outermost, ROLLBACK TO and RELEASE for a
// savepoint, which undoes its own work only. A savepoint whose ROLLBACK TO fails takes the
// whole transaction with it (ROLLBACK), since its work must not be committed by the scopes
// around it; a ROLLBACK that fails leaves the connection's rollbackFailure(). The connection
// must outlive it.
class Transaction {
 public:
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction(Transaction&& other) noexcept
      : connection_(other.connection_), level_(other.level_), open_(other.open_) {
    other.open_ = false;
  }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  // COMMIT, or RELEASE for a savepoint. When COMMIT fails and leaves the transaction open, it
  // is rolled back and the commit's error is returned. A released savepoint is stored only
  // when the transaction around it commits.
  [[nodiscard]] Status commit();

  // Ends the transaction now as its destructor would.
  void rollback();

  [[nodiscard]] bool isSavepoint() const { return level_ > 0; }

 private:
  friend class Connection;
  Transaction(Connection& connection, int level) : connection_(&connection), level_(level) {}
  void end();

  Connection* connection_;
  int level_;  // 0 for the outermost transaction, n for the n-th savepoint inside it
  bool open_ = false;
};

}  // namespace vantrelle::sqlite
