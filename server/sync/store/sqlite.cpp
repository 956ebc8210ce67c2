#include "store/sqlite.hpp"

#include <cassert>
#include <utility>

namespace vantrelle::sqlite {
namespace {

Error errorOf(sqlite3* db) { return Error{ErrorKind::internal, sqlite3_errmsg(db)}; }

}  // namespace

// ---- Statement ------------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), done_(other.done_) {}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  // A use that succeeded was stepped to SQLITE_DONE, and one that failed has reported its
  // step's error: the result of reset only repeats that error.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Error Statement::lastError() const { return errorOf(db_); }

Status Statement::bind(int index, std::string_view text) {
  // A null pointer would bind SQL NULL; an empty text must stay an empty text.
  const char* data = text.data() != nullptr ? text.data() : "";
  if (sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK) {
    return std::unexpected(lastError());
  }
  return {};
}

Status Statement::borrow(int index, std::string_view text) {
  const char* data = text.data() != nullptr ? text.data() : "";
  if (sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8) !=
      SQLITE_OK) {
    return std::unexpected(lastError());
  }
  return {};
}

Status Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return std::unexpected(lastError());
  return {};
}

Result<bool> Statement::next() {
  if (done_) return false;
  switch (sqlite3_step(stmt_)) {
    case SQLITE_ROW:
      return true;
    case SQLITE_DONE:
      done_ = true;
      return false;
    default:
      return std::unexpected(lastError());
  }
}

Status Statement::run() {
  for (;;) {
    auto row = next();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

std::string Statement::text(int column) const {
  const auto* data = sqlite3_column_text(stmt_, column);
  if (data == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(data),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

void Statement::textInto(int column, std::string& out) const {
  const auto* data = sqlite3_column_text(stmt_, column);
  if (data == nullptr) {
    out.clear();
    return;
  }
  out.assign(reinterpret_cast<const char*>(data),
             static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

// ---- Connection -----------------------------------------------------------------------------

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      log_(std::move(other.log_)),
      cache_(std::move(other.cache_)),
      recent_(std::exchange(other.recent_, {})),
      depth_(std::exchange(other.depth_, 0)),
      rollbackFailure_(std::exchange(other.rollbackFailure_, std::nullopt)) {
  other.cache_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    (void)close();
    db_ = std::exchange(other.db_, nullptr);
    log_ = std::move(other.log_);
    cache_ = std::move(other.cache_);
    other.cache_.clear();
    recent_ = std::exchange(other.recent_, {});
    depth_ = std::exchange(other.depth_, 0);
    rollbackFailure_ = std::exchange(other.rollbackFailure_, std::nullopt);
  }
  return *this;
}

Connection::~Connection() { (void)close(); }

Result<Connection> Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error error = db != nullptr ? errorOf(db) : Error{ErrorKind::internal, sqlite3_errstr(rc)};
    sqlite3_close(db);
    return std::unexpected(std::move(error));
  }
  Connection connection;
  connection.db_ = db;
  return connection;
}

Error Connection::closedError() {
  return Error{ErrorKind::internal, "database is closed"};
}

Error Connection::lastError() const { return db_ != nullptr ? errorOf(db_) : closedError(); }

Status Connection::exec(const char* script) {
  if (db_ == nullptr) return std::unexpected(closedError());
  if (sqlite3_exec(db_, script, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(lastError());
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (db_ == nullptr) return std::unexpected(closedError());
  Recent& recent = recent_[recentSlot(sql.data())];
  if (recent.text == sql.data() && recent.size == sql.size() &&
      std::memcmp(recent.key->data(), sql.data(), sql.size()) == 0) {
    // Every use resets its statement when it ends, and no operation runs one statement twice
    // at once; a busy statement here would mean a use that outlived its scope.
    assert(!sqlite3_stmt_busy(recent.stmt));
    return Statement(db_, recent.stmt);
  }
  if (auto found = cache_.find(sql); found != cache_.end()) {
    assert(!sqlite3_stmt_busy(found->second));
    recent = Recent{sql.data(), sql.size(), &found->first, found->second};
    return Statement(db_, found->second);
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &stmt, &tail) != SQLITE_OK) {
    return std::unexpected(lastError());
  }
  assert(stmt != nullptr && "an empty statement text");
  const auto added = cache_.emplace(std::string(sql), stmt).first;
  recent = Recent{sql.data(), sql.size(), &added->first, stmt};
  return Statement(db_, stmt);
}

namespace {

std::string savepointName(int level) { return "tx" + std::to_string(level); }

}  // namespace

Result<Transaction> Connection::begin(bool immediate) {
  // SQLite may have ended the outermost transaction by itself (a full disk, an I/O error):
  // what is still counted open then begins afresh.
  if (!inTransaction()) depth_ = 0;
  const int level = depth_;
  Status began = level == 0 ? run(immediate ? "BEGIN IMMEDIATE" : "BEGIN")
                            : run("SAVEPOINT " + savepointName(level));
  if (!began) return std::unexpected(began.error());
  Transaction transaction(*this, level);
  transaction.open_ = true;
  depth_ = level + 1;
  return transaction;
}

bool Connection::inTransaction() const {
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

int Connection::countFrames(void* count, sqlite3* db, const char* schema, int frames) {
  auto& log = *static_cast<LogCount*>(count);
  log.frames = frames;
  if (frames >= log.backstop) {
    // The commit is durable by now; what SQLite's own hook would do at its mark.
    (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  return SQLITE_OK;
}

void Connection::manageCheckpoints(std::int64_t backstop) {
  if (db_ == nullptr) return;
  if (!log_) log_ = std::make_unique<LogCount>();
  log_->backstop = backstop;
  // Replaces the hook of the automatic checkpoint (sqlite3_wal_autocheckpoint sets it).
  sqlite3_wal_hook(db_, &Connection::countFrames, log_.get());
}

Result<bool> Connection::checkpoint() {
  if (db_ == nullptr) return std::unexpected(closedError());
  int logged = 0;
  int copied = 0;
  const int rc =
      sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged, &copied);
  if (rc == SQLITE_BUSY) return false;
  if (rc != SQLITE_OK) return std::unexpected(lastError());
  // All copied: the next write begins the log afresh.
  if (log_ && copied == logged) log_->frames = 0;
  return true;
}

void Connection::finalizeAll() {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  recent_ = {};
}

Status Connection::close() {
  if (db_ == nullptr) return {};
  finalizeAll();
  // sqlite3_close rolls back whatever is still open.
  depth_ = 0;
  if (log_) sqlite3_wal_hook(db_, nullptr, nullptr);
  log_.reset();
  rollbackFailure_.reset();
  sqlite3* db = std::exchange(db_, nullptr);
  if (sqlite3_close(db) != SQLITE_OK) {
    Error error = errorOf(db);
    // Whatever still holds the handle, it is released as soon as it lets go.
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  return {};
}

// ---- Transaction ----------------------------------------------------------------------------

Transaction::~Transaction() {
  if (open_) rollback();
}

void Transaction::end() {
  open_ = false;
  connection_->depth_ = level_;
}

void Transaction::rollback() {
  if (!open_) return;
  // Scopes end in reverse order of their beginning.
  assert(connection_->depth_ == level_ + 1 || !connection_->inTransaction());
  end();
  // SQLite may already have rolled the whole transaction back by itself (after a full disk,
  // say); a second ROLLBACK, or a ROLLBACK TO a savepoint that is gone, would only fail.
  if (!connection_->inTransaction()) return;
  if (level_ > 0) {
    const std::string name = savepointName(level_);
    if (connection_->run("ROLLBACK TO " + name)) {
      // Its work is undone; a savepoint left on the stack is released with the transaction.
      (void)connection_->run("RELEASE " + name);
      return;
    }
    // Its work is still in the transaction, which would commit it: end the transaction. The
    // scopes around see it ended, as after SQLite ended it by itself.
  }
  if (auto ended = connection_->run("ROLLBACK"); !ended && connection_->inTransaction()) {
    connection_->rollbackFailure_ = ended.error();
  }
}

Status Transaction::commit() {
  assert(open_);
  assert(connection_->depth_ == level_ + 1 || !connection_->inTransaction());
  auto committed = level_ == 0 ? connection_->run("COMMIT")
                               : connection_->run("RELEASE " + savepointName(level_));
  if (committed) {
    end();
    return {};
  }
  Error error = committed.error();
  rollback();
  return std::unexpected(std::move(error));
}

}  // namespace vantrelle::sqlite
