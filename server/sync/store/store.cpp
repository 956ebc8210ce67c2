// The Store on one SQLite connection.
//
// Invariants:
//  1. There is exactly one sqlite3 connection, `db_`, opened by OpenStore and closed by Close
//     (or the destructor). It is the whole "pool": all database work of the process runs on
//     it, one operation after another.
//  2. `db_` is touched only while `mu_` is held, taken through hold(). An operation holds `mu_`
//     for its one statement, or for its whole transaction from BEGIN to COMMIT/ROLLBACK, or, for
//     UserForToken, for its read-refresh-read sequence. Waiters have no time limit and no order.
//  3. No operation asks for `mu_` while it holds it: helpers named *Locked expect it held, and
//     UpsertUser reads the resulting user only after its commit, with `mu_` released.
//  4. Every statement is stepped to SQLITE_DONE and that last step's status is the statement's
//     result: for a write in autocommit mode (RETURNING ones included) the implicit COMMIT runs
//     there, so nothing is reported as stored before it is. A statement use ends (reset,
//     bindings cleared) before the next statement of the same operation starts.
//  5. A transaction ends on every path: committed explicitly, otherwise rolled back when its
//     scope ends; a COMMIT that fails while the transaction is open is followed by ROLLBACK and
//     reported with the commit's error.
//  6. Errors are the database's own text, read from the connection while `mu_` is still held;
//     the store's only error of its own is errNotFound().
//  7. Close sets `closing_` first, then waits for `mu_`: it waits for the operation that holds
//     the connection, never for those queued behind it. Every operation checks `closing_` once
//     it holds `mu_` and, when set, fails at once with "database is closed" without touching
//     `db_`. After Close, `db_` is closed and every operation fails with that error.
//  8. Rows that belong to a user (settings, sessions, exchanges) are inserted only by statements
//     that insert nothing when the user's row is absent, so a write that races DeleteUser cannot
//     leave a row behind for a user that no longer exists.
#include "store/store.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "core/crypto.hpp"
#include "core/log.hpp"
#include "store/sqlite.hpp"

namespace vantrelle {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

constexpr auto kLoginLifetime = seconds(600);
constexpr auto kExchangeLifetime = seconds(300);
constexpr auto kPurgeAge = seconds(900);
constexpr auto kPurgePeriod = seconds(3600);
constexpr std::int64_t kRefreshAfter = 3600;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY,
  email TEXT,
  name TEXT,
  avatar TEXT,
  created_at INTEGER NOT NULL,
  last_seen_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS users_email ON users(email);
CREATE TABLE IF NOT EXISTS accounts (
  provider TEXT NOT NULL,
  subject TEXT NOT NULL,
  user_id TEXT NOT NULL,
  email TEXT,
  PRIMARY KEY (provider, subject)
);
CREATE INDEX IF NOT EXISTS accounts_user ON accounts(user_id);
CREATE TABLE IF NOT EXISTS logins (
  state TEXT PRIMARY KEY,
  provider TEXT NOT NULL,
  challenge TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS exchanges (
  code TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  challenge TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
  token_hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  device TEXT,
  created_at INTEGER NOT NULL,
  last_used_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS sessions_user ON sessions(user_id);
CREATE TABLE IF NOT EXISTS settings (
  user_id TEXT PRIMARY KEY,
  version INTEGER NOT NULL,
  document TEXT NOT NULL,
  device TEXT,
  updated_at INTEGER NOT NULL
);
)sql";

constexpr std::string_view kInsertLogin =
    "INSERT INTO logins(state, provider, challenge, created_at) VALUES(?,?,?,?)";
constexpr std::string_view kTakeLogin =
    "DELETE FROM logins WHERE state = ? RETURNING state, provider, challenge, created_at";
// The second ? is the user id again: the row goes in only while that user exists.
constexpr std::string_view kInsertExchange =
    "INSERT INTO exchanges(code, user_id, challenge, created_at) "
    "SELECT ?,?,?,? WHERE EXISTS (SELECT 1 FROM users WHERE id = ?)";
constexpr std::string_view kTakeExchange =
    "DELETE FROM exchanges WHERE code = ? RETURNING code, user_id, challenge, created_at";
constexpr std::string_view kPurgeLogins = "DELETE FROM logins WHERE created_at < ?";
constexpr std::string_view kPurgeExchanges = "DELETE FROM exchanges WHERE created_at < ?";

constexpr std::string_view kFindAccount =
    "SELECT user_id FROM accounts WHERE provider = ? AND subject = ?";
constexpr std::string_view kFindUserByEmail = "SELECT id FROM users WHERE email = ? LIMIT 1";
constexpr std::string_view kInsertUser =
    "INSERT INTO users(id, email, name, avatar, created_at, last_seen_at) VALUES(?,?,?,?,?,?)";
constexpr std::string_view kInsertAccount =
    "INSERT INTO accounts(provider, subject, user_id, email) VALUES(?,?,?,?)";
constexpr std::string_view kRefreshProfile =
    "UPDATE users SET "
    "email = CASE WHEN email IS NULL OR email = '' THEN ? ELSE email END, "
    "name = CASE WHEN name IS NULL OR name = '' THEN ? ELSE name END, "
    "avatar = CASE WHEN ? != '' THEN ? ELSE avatar END, "
    "last_seen_at = ? "
    "WHERE id = ?";
constexpr std::string_view kSelectUser = "SELECT id, email, name, avatar FROM users WHERE id = ?";
constexpr std::string_view kSelectProviders =
    "SELECT provider FROM accounts WHERE user_id = ? ORDER BY provider";
constexpr std::string_view kDeleteUserRows[] = {
    "DELETE FROM settings WHERE user_id = ?",  "DELETE FROM sessions WHERE user_id = ?",
    "DELETE FROM exchanges WHERE user_id = ?", "DELETE FROM accounts WHERE user_id = ?",
    "DELETE FROM users WHERE id = ?",
};

constexpr std::string_view kInsertSession =
    "INSERT INTO sessions(token_hash, user_id, device, created_at, last_used_at) "
    "SELECT ?,?,?,?,? WHERE EXISTS (SELECT 1 FROM users WHERE id = ?)";
constexpr std::string_view kFindSession =
    "SELECT user_id, last_used_at FROM sessions WHERE token_hash = ?";
constexpr std::string_view kTouchSession =
    "UPDATE sessions SET last_used_at = ? WHERE token_hash = ?";
constexpr std::string_view kDeleteSession = "DELETE FROM sessions WHERE token_hash = ?";

constexpr std::string_view kSelectSettings =
    "SELECT version, document, device, updated_at FROM settings WHERE user_id = ?";
// Yields no row, and writes nothing, when the user does not exist.
constexpr std::string_view kPutSettings =
    "INSERT INTO settings(user_id, version, document, device, updated_at)\n"
    "SELECT ?,1,?,?,? WHERE EXISTS (SELECT 1 FROM users WHERE id = ?)\n"
    "ON CONFLICT(user_id) DO UPDATE SET version = version + 1, document = excluded.document,\n"
    "device = excluded.device, updated_at = excluded.updated_at\n"
    "RETURNING version";

Seconds fromUnix(std::int64_t unix) { return Seconds(seconds(unix)); }

template <class T>
std::unexpected<Error> failWith(const Result<T>& result) {
  return std::unexpected(result.error());
}

class SqliteStore final : public Store {
 public:
  SqliteStore(sqlite::Connection db, StoreOptions options)
      : now_(std::move(options.now)), db_(std::move(db)) {}

  Status Close() override {
    closing_.store(true);
    std::lock_guard lock(mu_);
    return db_.close();
  }

  void Housekeeping(std::stop_token stop) override {
    std::mutex waitMutex;
    std::condition_variable_any wake;
    std::unique_lock waitLock(waitMutex);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      expire();
      next += kPurgePeriod;
      // Returns early only when a stop is requested; nothing else notifies `wake`.
      if (wake.wait_until(waitLock, stop, next, [] { return false; }) ||
          stop.stop_requested()) {
        return;
      }
    }
  }

  void expire() override {
    const std::int64_t cutoff = unixNow() - kPurgeAge.count();
    auto held = hold();
    auto purge = [&](std::string_view sql) -> Status {
      if (!held) return std::unexpected(held.error());
      return db_.run(sql, cutoff);
    };
    if (auto purged = purge(kPurgeLogins); !purged) {
      logf("清理 logins 失败：{}", purged.error().message);
    }
    if (auto purged = purge(kPurgeExchanges); !purged) {
      logf("清理 exchanges 失败：{}", purged.error().message);
    }
  }

  Result<std::string> CreateLogin(std::string_view provider, std::string_view challenge) override {
    std::string state = randomToken(24);
    const std::int64_t now = unixNow();
    auto held = hold();
    if (!held) return failWith(held);
    if (auto inserted = db_.run(kInsertLogin, state, provider, challenge, now); !inserted) {
      return failWith(inserted);
    }
    return state;
  }

  Result<Login> TakeLogin(std::string_view state) override {
    return takeHandoff<Login>(kTakeLogin, state, kLoginLifetime);
  }

  Result<std::string> CreateExchange(std::string_view userID,
                                     std::string_view challenge) override {
    std::string code = randomToken(24);
    const std::int64_t now = unixNow();
    auto held = hold();
    if (!held) return failWith(held);
    if (auto inserted = db_.run(kInsertExchange, code, userID, challenge, now, userID);
        !inserted) {
      return failWith(inserted);
    }
    if (db_.changes() == 0) return std::unexpected(errNotFound());
    return code;
  }

  Result<Exchange> TakeExchange(std::string_view code) override {
    return takeHandoff<Exchange>(kTakeExchange, code, kExchangeLifetime);
  }

  Result<User> UpsertUser(const Identity& id) override {
    std::string userID;
    {
      auto held = hold();
      if (!held) return failWith(held);
      auto written = upsertLocked(id);
      if (!written) return failWith(written);
      userID = std::move(*written);
    }
    return GetUser(userID);
  }

  Result<User> GetUser(std::string_view id) override {
    auto held = hold();
    if (!held) return failWith(held);
    return readUserLocked(id);
  }

  Status DeleteUser(std::string_view id) override {
    auto held = hold();
    if (!held) return failWith(held);
    auto tx = db_.begin();
    if (!tx) return failWith(tx);
    for (std::string_view sql : kDeleteUserRows) {
      if (auto deleted = db_.run(sql, id); !deleted) return deleted;
    }
    return tx->commit();
  }

  Result<std::string> CreateSession(std::string_view userID, std::string_view device) override {
    std::string token = randomToken(32);
    const std::int64_t now = unixNow();
    auto held = hold();
    if (!held) return failWith(held);
    if (auto inserted =
            db_.run(kInsertSession, hashToken(token), userID, device, now, now, userID);
        !inserted) {
      return failWith(inserted);
    }
    if (db_.changes() == 0) return std::unexpected(errNotFound());
    return token;
  }

  Result<User> UserForToken(std::string_view token) override {
    const std::string hash = hashToken(token);
    auto held = hold();
    if (!held) return failWith(held);
    std::string userID;
    std::int64_t lastUsed = 0;
    auto found = db_.one(
        kFindSession,
        [&](const sqlite::Statement& row) {
          userID = row.text(0);
          lastUsed = row.integer(1);
        },
        hash);
    if (!found) return failWith(found);
    if (!*found) return std::unexpected(errNotFound());
    const std::int64_t now = unixNow();
    if (now - lastUsed > kRefreshAfter) {
      // A missed refresh only makes last_used_at lag a little more; the session stays valid.
      (void)db_.run(kTouchSession, now, hash);
    }
    return readUserLocked(userID);
  }

  Status DeleteSession(std::string_view token) override {
    const std::string hash = hashToken(token);
    auto held = hold();
    if (!held) return failWith(held);
    return db_.run(kDeleteSession, hash);
  }

  Result<Settings> GetSettings(std::string_view userID) override {
    auto held = hold();
    if (!held) return failWith(held);
    Settings settings;
    auto found = db_.one(
        kSelectSettings,
        [&](const sqlite::Statement& row) {
          settings = Settings{row.integer(0), row.text(1), row.text(2), fromUnix(row.integer(3))};
        },
        userID);
    if (!found) return failWith(found);
    if (!*found) return std::unexpected(errNotFound());
    return settings;
  }

  Result<Settings> PutSettings(std::string_view userID, std::string_view document,
                               std::string_view device) override {
    const std::int64_t now = unixNow();
    std::int64_t version = 0;
    {
      auto held = hold();
      if (!held) return failWith(held);
      auto returned = db_.one(
          kPutSettings, [&](const sqlite::Statement& row) { version = row.integer(0); }, userID,
          document, device, now, userID);
      if (!returned) return failWith(returned);
      // No row: the user is gone (its account deleted after the caller looked it up).
      if (!*returned) return std::unexpected(errNotFound());
    }
    return Settings{version, std::string(document), std::string(device), fromUnix(now)};
  }

 private:
  // The connection for one operation, or "database is closed" once Close has begun: work
  // queued behind the operation that holds the connection then ends at once instead of
  // running (and waiting out a busy database) while Close waits.
  Result<std::unique_lock<std::mutex>> hold() {
    std::unique_lock lock(mu_);
    if (closing_.load()) return std::unexpected(sqlite::Connection::closedError());
    return lock;
  }

  // Deletes a handoff row and returns it in the same statement, so it is spent whatever the
  // outcome; one older than `lifetime` is refused like an absent one. The record counts as
  // taken only once the delete is committed: a take whose commit fails hands nothing out.
  template <class Record>
  Result<Record> takeHandoff(std::string_view sql, std::string_view key, seconds lifetime) {
    Record record;
    {
      auto held = hold();
      if (!held) return failWith(held);
      auto found = db_.one(
          sql,
          [&](const sqlite::Statement& row) {
            record = Record{row.text(0), row.text(1), row.text(2), fromUnix(row.integer(3))};
          },
          key);
      if (!found) return failWith(found);
      if (!*found) return std::unexpected(errNotFound());
    }
    if (now_() - record.CreatedAt > lifetime) return std::unexpected(errNotFound());
    return record;
  }

  std::int64_t unixNow() const {
    return std::chrono::floor<seconds>(now_()).time_since_epoch().count();
  }

  // Finds, links or creates the user of `id` and refreshes its profile, in one transaction.
  // Returns the user id once committed.
  Result<std::string> upsertLocked(const Identity& id) {
    auto tx = db_.begin();
    if (!tx) return failWith(tx);
    const std::int64_t now = unixNow();

    std::string userID;
    auto readID = [&](const sqlite::Statement& row) { userID = row.text(0); };
    auto linked = db_.one(kFindAccount, readID, id.Provider, id.Subject);
    if (!linked) return failWith(linked);
    if (!*linked) {
      if (!id.Email.empty() && id.EmailVerified) {
        if (auto byEmail = db_.one(kFindUserByEmail, readID, id.Email); !byEmail) {
          return failWith(byEmail);
        }
      }
      if (userID.empty()) {
        userID = randomToken(12);
        if (auto inserted =
                db_.run(kInsertUser, userID, id.Email, id.Name, id.Avatar, now, now);
            !inserted) {
          return failWith(inserted);
        }
      }
      if (auto inserted = db_.run(kInsertAccount, id.Provider, id.Subject, userID, id.Email);
          !inserted) {
        return failWith(inserted);
      }
    }
    if (auto refreshed = db_.run(kRefreshProfile, id.Email, id.Name, id.Avatar, id.Avatar, now,
                                 userID);
        !refreshed) {
      return failWith(refreshed);
    }
    if (auto committed = tx->commit(); !committed) return failWith(committed);
    return userID;
  }

  Result<User> readUserLocked(std::string_view id) {
    User user;
    auto found = db_.one(
        kSelectUser,
        [&](const sqlite::Statement& row) {
          user.ID = row.text(0);
          user.Email = row.text(1);
          user.Name = row.text(2);
          user.Avatar = row.text(3);
        },
        id);
    if (!found) return failWith(found);
    if (!*found) return std::unexpected(errNotFound());
    auto rows = db_.query(kSelectProviders, id);
    if (!rows) return failWith(rows);
    for (;;) {
      auto more = rows->next();
      if (!more) return failWith(more);
      if (!*more) break;
      user.Providers.push_back(rows->text(0));
    }
    return user;
  }

  // Constant after construction.
  const std::function<system_clock::time_point()> now_;

  // Set once, by Close; read by every operation once it holds `mu_`.
  std::atomic<bool> closing_{false};
  std::mutex mu_;
  sqlite::Connection db_;  // guarded by mu_
};

}  // namespace

Result<std::unique_ptr<Store>> OpenStore(const std::string& path) {
  return OpenStore(path, StoreOptions{});
}

Result<std::unique_ptr<Store>> OpenStore(const std::string& path, StoreOptions options) {
  // The store's mutex already serialises every use of the connection, so SQLite's own
  // per-connection mutex would only be taken a second time.
  auto db = sqlite::Connection::open(
      path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!db) return failWith(db);
  for (const char* setup : {"PRAGMA busy_timeout(5000)", "PRAGMA foreign_keys(ON)",
                            "PRAGMA journal_mode(WAL)", kSchema}) {
    if (auto applied = db->exec(setup); !applied) {
      Error error = applied.error();
      (void)db->close();
      return std::unexpected(std::move(error));
    }
  }
  return std::make_unique<SqliteStore>(std::move(*db), std::move(options));
}

}  // namespace vantrelle
