// The Store on one SQLite connection, used on one thread.
//
// Invariants:
//  1. There is exactly one sqlite3 connection, `db_`, opened by OpenStore and closed by Close
//     (or the destructor). It is the whole "pool": all database work of the process runs on
//     it, one operation after another.
//  2. The store is used on one thread at a time and has no lock: every entry point asserts that
//     it runs on the owning thread (`owner_`), which is the first thread to call it after its
//     opening or after ReleaseThread. In the service that thread is the StoreQueue's store
//     thread, so nothing can ask for the connection while an operation holds it.
//  3. Every statement is stepped to SQLITE_DONE and that last step's status is the statement's
//     result: for a write in autocommit mode (RETURNING ones included) the implicit COMMIT runs
//     there, so nothing is reported as stored before it is. A statement use ends (reset,
//     bindings cleared) before the next statement of the same operation starts.
//  4. A transaction ends on every path: committed explicitly, otherwise rolled back when its
//     scope ends; a COMMIT that fails while the transaction is open is followed by ROLLBACK and
//     reported with the commit's error. UpsertUser's and DeleteUser's transactions become
//     savepoints inside a WriteBatch, so each stays all-or-nothing there too.
//  5. A WriteBatch is one BEGIN IMMEDIATE ... COMMIT with one savepoint per write. A write
//     that fails is rolled back to its savepoint alone. A write counts as stored only once the
//     COMMIT has returned success; a failed BEGIN or COMMIT fails every write of the batch that
//     was still to be stored, and leaves the connection outside any transaction.
//  6. Errors are the database's own text, read from the connection right after the failing
//     call; the store's only error of its own is errNotFound(). A closed connection fails
//     every call with "database is closed".
//  7. Rows that belong to a user (settings, sessions, exchanges) are inserted only by statements
//     that insert nothing when the user's row is absent, so a write that follows DeleteUser
//     (in the same batch or later) cannot leave a row behind for a user that no longer exists.
//  8. A read run writes nothing: a session's last-use refresh found due by a read of a run is
//     kept in `deferredTouches_` and stored by the next WriteBatch, in a savepoint of its own
//     ahead of the batch's writes (or by Close). Outside a run (a direct call) it is stored at
//     once, as a missed refresh only lets last_used_at lag.
//  9. No batch or run is served from a connection that a failed rollback left inside its
//     transaction (or with a savepoint's work it could not undo): each checks before it begins,
//     after each operation and at its end, and such a connection is closed, which rolls back
//     what it held, and opened afresh (the process ends when that fails).
// 10. The log is checkpointed outside the store's commits: by the store thread between turns
//     (Upkeep) once the log is kCheckpointFrames long, and inside a commit only at
//     kBackstopCheckpointFrames. Neither changes what a commit makes durable: commits sync the
//     log as before, and a checkpoint copies only frames already committed.
#include "store/store.hpp"

#include <array>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <algorithm>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/allocator.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "store/passkey_columns.hpp"
#include "store/precondition.hpp"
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
// Checkpoints of the write-ahead log, in frames (pages). SQLite's own, at 1,000 frames inside
// the COMMIT that passes them, hold that batch's writers (and everything queued behind them)
// for the checkpoint's writes and sync, several times a group commit. Here the store thread
// checkpoints between turns instead, once the batch that passed the mark has been answered;
// with the one connection nothing else reads the log, so each such checkpoint copies all of it
// and the log begins afresh.
// The mark bounds how long a checkpoint holds up every operation waiting, which is what it
// copies: a read of the log and a write into the file per page, then a sync of the file whose
// pages land scattered over it (some 6 µs a page on a database of 20 MB, 15 on one of 120 MB,
// on top of some 0.8 ms for the syncs). At 1,000 frames that is 7 to 8 ms, three to four
// times a write's whole answer under load, and every request in flight waits it out: one in
// thirty of the writes, the whole of the p99. At 256 a checkpoint is some 2 ms (4 ms on the
// larger file), inside the spread of the answers, for more syncs (one more of the file and of
// the new log's header per 256 frames) and less coalescing of pages written more than once.
// kBackstopCheckpointFrames checkpoints inside a commit for a store used without the queue
// (tests, tools), so that the log stays bounded there too.
constexpr std::int64_t kCheckpointFrames = 256;
constexpr std::int64_t kBackstopCheckpointFrames = 16000;
constexpr std::int64_t kSecondsPerDay = 86400;
// Sets the public device ids apart from every other digest of a token hash.
constexpr std::string_view kDeviceIDDomain{"vantrelle device id\0", 20};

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
-- A user's providers in their order, and the export's accounts in theirs, straight from the
-- index: without it each read of a user sorts its one or two rows in a sorter of its own,
-- whose set-up allocates more than the rest of the read.
CREATE INDEX IF NOT EXISTS accounts_user_provider ON accounts(user_id, provider, subject);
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
  last_used_at INTEGER NOT NULL,
  device_id TEXT
);
CREATE INDEX IF NOT EXISTS sessions_user ON sessions(user_id);
CREATE TABLE IF NOT EXISTS settings (
  user_id TEXT PRIMARY KEY,
  version INTEGER NOT NULL,
  document TEXT NOT NULL,
  device TEXT,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS passkey_users (
  user_id TEXT PRIMARY KEY,
  handle TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS passkeys (
  credential_id TEXT PRIMARY KEY,
  public_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  public_key TEXT NOT NULL,
  sign_count INTEGER NOT NULL,
  backup_eligible INTEGER NOT NULL,
  backed_up INTEGER NOT NULL,
  transports TEXT NOT NULL,
  label TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  last_used_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS passkeys_user ON passkeys(user_id, created_at, public_id);
CREATE TABLE IF NOT EXISTS passkey_challenges (
  challenge TEXT PRIMARY KEY,
  token_hash TEXT NOT NULL,
  user_id TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS passkey_challenges_user ON passkey_challenges(user_id);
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
    "DELETE FROM settings WHERE user_id = ?",
    "DELETE FROM sessions WHERE user_id = ?",
    "DELETE FROM exchanges WHERE user_id = ?",
    "DELETE FROM passkey_challenges WHERE user_id = ?",
    "DELETE FROM passkeys WHERE user_id = ?",
    "DELETE FROM passkey_users WHERE user_id = ?",
    "DELETE FROM accounts WHERE user_id = ?",
    "DELETE FROM users WHERE id = ?",
};

// Passkeys. Each insert names the user's id once more at its end: the row goes in only while
// that user (or, for a challenge, that session) exists.
constexpr std::string_view kSelectHandle = "SELECT handle FROM passkey_users WHERE user_id = ?";
constexpr std::string_view kInsertHandle =
    "INSERT INTO passkey_users(user_id, handle) "
    "SELECT ?,? WHERE EXISTS (SELECT 1 FROM users WHERE id = ?) ON CONFLICT(user_id) DO NOTHING";
constexpr std::string_view kInsertPasskeyChallenge =
    "INSERT INTO passkey_challenges(challenge, token_hash, user_id, created_at) "
    "SELECT ?, token_hash, user_id, ? FROM sessions WHERE token_hash = ? AND last_used_at >= ?";
constexpr std::string_view kTakePasskeyChallenge =
    "DELETE FROM passkey_challenges WHERE challenge = ? AND token_hash = ? "
    "RETURNING user_id, created_at";
constexpr std::string_view kPurgePasskeyChallenges =
    "DELETE FROM passkey_challenges WHERE created_at < ?";
constexpr std::string_view kInsertPasskey =
    "INSERT INTO passkeys(credential_id, public_id, user_id, public_key, sign_count, "
    "backup_eligible, backed_up, transports, label, created_at, last_used_at) "
    "SELECT ?,?,?,?,?,?,?,?,?,?,0 WHERE EXISTS (SELECT 1 FROM users WHERE id = ?) "
    "ON CONFLICT(credential_id) DO NOTHING";
constexpr std::string_view kPasskeyRegistered = "SELECT 1 FROM passkeys WHERE credential_id = ?";
#define VANTRELLE_PASSKEY_COLUMNS                                                         \
  "SELECT credential_id, public_id, user_id, public_key, sign_count, backup_eligible, " \
  "backed_up, transports, label, created_at, last_used_at"
constexpr std::string_view kListPasskeys =
    VANTRELLE_PASSKEY_COLUMNS " FROM passkeys WHERE user_id = ? ORDER BY created_at, public_id";
constexpr std::string_view kFindPasskey =
    VANTRELLE_PASSKEY_COLUMNS
    ", (SELECT handle FROM passkey_users h WHERE h.user_id = passkeys.user_id) "
    "FROM passkeys WHERE credential_id = ?";
#undef VANTRELLE_PASSKEY_COLUMNS
constexpr std::string_view kDeletePasskey =
    "DELETE FROM passkeys WHERE user_id = ? AND public_id = ?";
constexpr std::string_view kUsePasskey =
    "UPDATE passkeys SET sign_count = ?, backed_up = ?, last_used_at = ? "
    "WHERE credential_id = ? AND sign_count = ?";

constexpr std::string_view kInsertSession =
    "INSERT INTO sessions(token_hash, user_id, device, created_at, last_used_at, device_id) "
    "SELECT ?,?,?,?,?,? WHERE EXISTS (SELECT 1 FROM users WHERE id = ?)";
// A session with its user, one row per provider of the user in ascending order (the index
// gives that order; no sort), or one row with a NULL provider for a user without any: one
// statement, and outside a read run one read snapshot, where the session, the user and the
// providers each took their own.
constexpr std::string_view kSessionUser =
    "SELECT s.user_id, s.last_used_at, s.device, u.email, u.name, u.avatar, a.provider\n"
    "FROM sessions s JOIN users u ON u.id = s.user_id\n"
    "LEFT JOIN accounts a ON a.user_id = s.user_id WHERE s.token_hash = ? ORDER BY a.provider";
constexpr std::string_view kTouchSession =
    "UPDATE sessions SET last_used_at = ? WHERE token_hash = ?";
constexpr std::string_view kDeleteSession = "DELETE FROM sessions WHERE token_hash = ?";
// The device list in its order, straight from this index: a page is one range of it, so what a
// page costs does not grow with the account. It comes after the migration that adds device_id
// to databases made before the column existed.
constexpr const char* kSessionsRecentIndex =
    "CREATE INDEX IF NOT EXISTS sessions_recent "
    "ON sessions(user_id, last_used_at DESC, created_at DESC, device_id)";
constexpr std::string_view kHasDeviceIDs =
    "SELECT 1 FROM pragma_table_info('sessions') WHERE name = 'device_id'";
constexpr const char* kAddDeviceIDs = "ALTER TABLE sessions ADD COLUMN device_id TEXT";
constexpr std::string_view kSessionsWithoutID =
    "SELECT token_hash FROM sessions WHERE device_id IS NULL";
constexpr std::string_view kSetDeviceID = "UPDATE sessions SET device_id = ? WHERE token_hash = ?";
// A page of the device list: the first, or the three ranges after a cursor (the cursor's ties
// with a greater id, then the rest of its last-use second, then everything used earlier).
// Each binds the user, its range, the earliest live last_used_at and the rows still wanted.
#define VANTRELLE_DEVICE_COLUMNS \
  "SELECT token_hash, device_id, device, created_at, last_used_at FROM sessions "
constexpr std::string_view kDevicesFirst =
    VANTRELLE_DEVICE_COLUMNS
    "WHERE user_id = ? AND last_used_at >= ? "
    "ORDER BY last_used_at DESC, created_at DESC, device_id LIMIT ?";
constexpr std::string_view kDevicesTied =
    VANTRELLE_DEVICE_COLUMNS
    "WHERE user_id = ? AND last_used_at = ? AND created_at = ? AND device_id > ? "
    "AND last_used_at >= ? ORDER BY device_id LIMIT ?";
constexpr std::string_view kDevicesSameUse =
    VANTRELLE_DEVICE_COLUMNS
    "WHERE user_id = ? AND last_used_at = ? AND created_at < ? AND last_used_at >= ? "
    "ORDER BY created_at DESC, device_id LIMIT ?";
constexpr std::string_view kDevicesOlder =
    VANTRELLE_DEVICE_COLUMNS
    "WHERE user_id = ? AND last_used_at < ? AND last_used_at >= ? "
    "ORDER BY last_used_at DESC, created_at DESC, device_id LIMIT ?";
#undef VANTRELLE_DEVICE_COLUMNS
// An export step: by rowid, which a row keeps while it exists, through sessions_user (whose
// entries are ordered by rowid within a user).
constexpr std::string_view kExportSessions =
    "SELECT rowid, token_hash, device_id, device, created_at, last_used_at FROM sessions "
    "WHERE user_id = ? AND rowid > ? AND last_used_at >= ? ORDER BY rowid LIMIT ?";
constexpr std::string_view kDeleteUserSession =
    "DELETE FROM sessions WHERE user_id = ? AND device_id = ? AND last_used_at >= ?";
constexpr std::string_view kPurgeSessions = "DELETE FROM sessions WHERE last_used_at < ?";
constexpr std::string_view kSelectAccounts =
    "SELECT provider, email FROM accounts WHERE user_id = ? ORDER BY provider, subject";

constexpr std::string_view kSelectSettings =
    "SELECT version, document, device, updated_at FROM settings WHERE user_id = ?";
// Changes no row, and writes nothing, when the user does not exist. Without a RETURNING clause:
// SQLite gathers returned rows in a table of their own, which it builds and drops again for
// every write (twenty-odd allocations, a tenth of the write's time); the version is read back
// by its key instead.
constexpr std::string_view kPutSettings =
    "INSERT INTO settings(user_id, version, document, device, updated_at)\n"
    "SELECT ?,1,?,?,? WHERE EXISTS (SELECT 1 FROM users WHERE id = ?)\n"
    "ON CONFLICT(user_id) DO UPDATE SET version = version + 1, document = excluded.document,\n"
    "device = excluded.device, updated_at = excluded.updated_at";
constexpr std::string_view kSettingsVersion = "SELECT version FROM settings WHERE user_id = ?";
// The write of a conditional PUT that holds for one stored version only: changes no row, and
// writes nothing, unless that version is stored. No RETURNING: the version written is the one
// named plus one, and RETURNING would cost SQLite a table for the row on every write.
constexpr std::string_view kPutSettingsAt =
    "UPDATE settings SET version = version + 1, document = ?, device = ?, updated_at = ?\n"
    "WHERE user_id = ? AND version = ?";

Instant fromUnix(std::int64_t unix) { return Instant(seconds(unix)); }

template <class T>
std::unexpected<Error> failWith(const Result<T>& result) {
  return std::unexpected(result.error());
}

// The thread that holds a single-threaded object: taken by the first caller that asks, given
// up by release(). Atomic so that a misuse from a second thread is reported by the assert
// rather than being a race of its own.
class ThreadOwner {
 public:
  bool holds() {
    const auto self = std::this_thread::get_id();
    std::thread::id expected{};
    return owner_.compare_exchange_strong(expected, self, std::memory_order_relaxed) ||
           expected == self;
  }
  void release() { owner_.store(std::thread::id{}, std::memory_order_relaxed); }

 private:
  std::atomic<std::thread::id> owner_{};
};

Result<sqlite::Connection> openConnection(const std::string& path);

class SqliteStore final : public Store {
 public:
  SqliteStore(sqlite::Connection db, StoreOptions options, std::string path)
      : now_(std::move(options.now)),
        idleLimit_(options.sessionIdleDays > 0
                       ? std::optional<std::int64_t>(options.sessionIdleDays * kSecondsPerDay +
                                                     kRefreshAfter)
                       : std::nullopt),
        path_(std::move(path)),
        db_(std::move(db)) {
    manageCheckpoints();
  }

  Status Close() override {
    assert(owner_.holds());
    if (!deferredTouches_.empty()) WriteBatch({});
    return db_.close();
  }

  void ReleaseThread() override { owner_.release(); }

  bool HasDeferredWrites() const override { return !deferredTouches_.empty(); }

  bool UpkeepDue() const override {
    // Between turns rather than inside a commit, and sooner than SQLite's own mark.
    return db_.logFrames() >= kCheckpointFrames;
  }

  void Upkeep() override {
    assert(owner_.holds());
    if (db_.inTransaction()) return;
    // Put off while another process's checkpoint runs: tried again before the next turn.
    if (auto done = db_.checkpoint(); !done) {
      logf("写前日志检查点失败：{}", done.error().message);
    }
  }

  void WriteBatch(std::span<BatchedWrite* const> writes) override {
    assert(owner_.holds());
    reopenIfStuck();
    std::vector<BatchedWrite*> kept;  // stored if the transaction commits
    kept.reserve(writes.size());
    std::optional<sqlite::Transaction> batch;
    auto failKept = [&](const Error& error) {
      for (BatchedWrite* write : kept) write->fail(error);
      kept.clear();
    };
    // After each step: a transaction that SQLite ended by itself (a full disk, an I/O error),
    // or that a failed rollback left holding work meant to be gone, takes what the batch wrote
    // before with it. The rest begin a transaction of their own.
    auto checkBatch = [&](const std::optional<Error>& failed) {
      const std::optional<Error> stuck = db_.rollbackFailure();
      if (!stuck && db_.inTransaction()) return;
      failKept(failed ? *failed : stuck ? *stuck : db_.lastError());
      batch->rollback();
      batch.reset();
      reopenIfStuck();
    };
    auto begin = [&]() -> Status {
      auto began = db_.begin(/*immediate=*/true);
      if (!began) return std::unexpected(began.error());
      batch.emplace(std::move(*began));
      return {};
    };
    if (!deferredTouches_.empty()) {
      // Refreshes only: one that fails costs the writes nothing, and is not tried again.
      if (begin()) {
        storeDeferredTouches();
        checkBatch(std::nullopt);
      }
      deferredTouches_.clear();
    }
    for (std::size_t i = 0; i < writes.size(); ++i) {
      BatchedWrite* write = writes[i];
      if (!batch) {
        if (auto began = begin(); !began) {
          // Locked by another process beyond the busy timeout, or the connection is closed:
          // nothing of what is left can be stored in this batch.
          for (BatchedWrite* rest : writes.subspan(i)) rest->fail(began.error());
          return;
        }
      }
      std::optional<Error> failed;
      {
        auto savepoint = db_.begin();
        if (!savepoint) {
          failed = savepoint.error();
        } else if (failed = write->run(*this); !failed) {
          if (auto released = savepoint->commit(); !released) failed = released.error();
        }
        // A failed write's savepoint rolls back here, undoing its work alone.
      }
      if (failed) write->fail(*failed);
      else kept.push_back(write);
      checkBatch(failed);
    }
    if (batch) {
      if (auto committed = batch->commit(); !committed) failKept(committed.error());
    }
    reopenIfStuck();
  }

  void ReadBatch(std::span<BatchedRead* const> reads) override {
    assert(owner_.holds());
    reopenIfStuck();
    inReadRun_ = true;
    struct RunEnds {
      bool& inRun;
      ~RunEnds() { inRun = false; }
    } ends{inReadRun_};
    // A single read gains nothing from a transaction of its own.
    if (reads.size() == 1) {
      reads.front()->serve(*this);
      return reopenIfStuck();
    }
    // Without it (a closed connection) each read runs alone and meets the error itself.
    std::optional<sqlite::Transaction> run;
    if (auto began = db_.begin()) run.emplace(std::move(*began));
    for (BatchedRead* read : reads) {
      read->serve(*this);
      if (db_.rollbackFailure()) {
        // The reads after it must not see what it left behind: they run alone, on a
        // connection opened afresh.
        if (run) run->rollback();
        run.reset();
        reopenIfStuck();
      }
    }
    // The run wrote nothing (invariant 8), so its COMMIT only ends the snapshot. The
    // transaction may also have been ended by SQLite after a read's I/O error: the rest ran in
    // autocommit mode.
    if (run && db_.inTransaction()) (void)run->commit();
    run.reset();
    reopenIfStuck();
  }

  void expire() override {
    assert(owner_.holds());
    const std::int64_t cutoff = unixNow() - kPurgeAge.count();
    auto purge = [&](std::string_view sql) -> Status { return db_.run(sql, cutoff); };
    if (auto purged = purge(kPurgeLogins); !purged) {
      logf("清理 logins 失败：{}", purged.error().message);
    }
    if (auto purged = purge(kPurgeExchanges); !purged) {
      logf("清理 exchanges 失败：{}", purged.error().message);
    }
    if (auto purged = purge(kPurgePasskeyChallenges); !purged) {
      logf("清理 passkey_challenges 失败：{}", purged.error().message);
    }
    if (idleLimit_) {
      if (auto purged = db_.run(kPurgeSessions, liveSince()); !purged) {
        logf("清理 sessions 失败：{}", purged.error().message);
      }
    }
  }

  Result<std::string> CreateLogin(std::string_view provider, std::string_view challenge) override {
    std::string state = randomToken(24);
    const std::int64_t now = unixNow();
    assert(owner_.holds());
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
    assert(owner_.holds());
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
    assert(owner_.holds());
    auto written = upsert(id);
    if (!written) return failWith(written);
    return readUser(*written);
  }

  Result<User> GetUser(std::string_view id) override {
    assert(owner_.holds());
    return readUser(id);
  }

  Status DeleteUser(std::string_view id) override {
    assert(owner_.holds());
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
    assert(owner_.holds());
    const std::string hash = hashToken(token);
    if (auto inserted = db_.run(kInsertSession, hash, userID, device, now, now,
                                devicePublicID(hash), userID);
        !inserted) {
      return failWith(inserted);
    }
    if (db_.changes() == 0) return std::unexpected(errNotFound());
    return token;
  }

  Result<User> UserForToken(const TokenHash& session) override {
    const std::string_view hash = session.view();
    assert(owner_.holds());
    User user;
    std::int64_t lastUsed = 0;
    {
      auto rows = db_.prepare(kSessionUser);
      if (!rows) return failWith(rows);
      if (auto bound = rows->borrow(1, hash); !bound) return failWith(bound);
      auto found = rows->next();
      if (!found) return failWith(found);
      if (!*found) return std::unexpected(errNotFound());
      rows->textInto(0, user.ID);
      lastUsed = rows->integer(1);
      rows->textInto(2, user.SessionDevice);
      rows->textInto(3, user.Email);
      rows->textInto(4, user.Name);
      rows->textInto(5, user.Avatar);
      // The row of a user without providers holds NULL there, and is the only one.
      for (bool more = !rows->null(6); more;) {
        user.Providers.push_back(rows->text(6));
        auto next = rows->next();
        if (!next) return failWith(next);
        more = *next;
      }
      // Done with the statement (its snapshot ends) before anything is written.
      if (Status done = rows->run(); !done) return failWith(done);
    }
    const std::int64_t now = unixNow();
    // Refused before any refresh could bring it back to life; the purge removes the row.
    if (idleLimit_ && now - lastUsed > *idleLimit_) return std::unexpected(errNotFound());
    if (now - lastUsed > kRefreshAfter) {
      // A missed refresh only makes last_used_at lag a little more; the session stays valid.
      if (inReadRun_) deferredTouches_.push_back(DeferredTouch{session, now});
      else (void)db_.run(kTouchSession, now, hash);
    }
    return user;
  }

  Status DeleteSession(const TokenHash& session) override {
    assert(owner_.holds());
    return db_.run(kDeleteSession, session.view());
  }

  Result<Settings> GetSettings(std::string_view userID) override {
    assert(owner_.holds());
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
      assert(owner_.holds());
      // The write and the read of its version in one transaction: inside a batch (or
      // PutSettingsIf) the one open; alone, one of its own, so no other connection's write
      // comes between them.
      std::optional<sqlite::Transaction> alone;
      if (!db_.inTransaction()) {
        auto began = db_.begin(/*immediate=*/true);
        if (!began) return failWith(began);
        alone.emplace(std::move(*began));
      }
      if (auto written = db_.run(kPutSettings, userID, document, device, now, userID);
          !written) {
        return failWith(written);
      }
      // No row changed: the user is gone (its account deleted after the caller looked it up).
      if (db_.changes() == 0) return std::unexpected(errNotFound());
      auto read = db_.one(
          kSettingsVersion, [&](const sqlite::Statement& row) { version = row.integer(0); },
          userID);
      if (!read) return failWith(read);
      if (!*read) return std::unexpected(errNotFound());
      if (alone) {
        if (auto committed = alone->commit(); !committed) return failWith(committed);
      }
    }
    return Settings{version, {}, std::string(device), fromUnix(now)};
  }

  Result<PutOutcome> PutSettingsIf(std::string_view userID, std::string_view document,
                                   std::string_view device,
                                   const Precondition& condition) override {
    assert(owner_.holds());
    // Alone, BEGIN IMMEDIATE: the write lock is taken before the read, so no other connection
    // can commit between the check and the write. Inside a WriteBatch it is a savepoint of the
    // batch's IMMEDIATE transaction, which holds that lock already.
    auto tx = db_.begin(/*immediate=*/true);
    if (!tx) return failWith(tx);
    if (const std::optional<std::int64_t> version = onlyVersionHolding(condition)) {
      // The check is the update's own: one statement when it holds, as for a merge patch.
      const std::int64_t now = unixNow();
      if (auto updated = db_.run(kPutSettingsAt, document, device, now, userID, *version);
          !updated) {
        return failWith(updated);
      }
      if (db_.changes() == 1) {
        if (auto committed = tx->commit(); !committed) return failWith(committed);
        return PutOutcome{.preconditionFailed = false,
                          .current = Settings{*version + 1, {}, std::string(device),
                                              fromUnix(now)}};
      }
      // Another version is stored, or none: the read below finds what to answer with.
    }
    std::optional<Settings> current;
    if (auto stored = GetSettings(userID); stored) {
      current = std::move(*stored);
    } else if (!stored.error().isNotFound()) {
      return failWith(stored);
    }
    if (!preconditionHolds(condition, current)) {
      return PutOutcome{.preconditionFailed = true, .current = current.value_or(Settings{})};
    }
    auto written = PutSettings(userID, document, device);
    if (!written) return failWith(written);
    if (auto committed = tx->commit(); !committed) return failWith(committed);
    return PutOutcome{.preconditionFailed = false, .current = std::move(*written)};
  }

  Result<DevicePage> ListSessions(std::string_view userID, const DevicePageQuery& page) override {
    assert(owner_.holds());
    const std::size_t limit = std::clamp<std::size_t>(page.limit, 1, kMaxDevicePage);
    // One row more than the page tells whether another page follows.
    const std::size_t wanted = limit + 1;
    const std::int64_t since = liveSince();
    std::vector<Device> devices;
    devices.reserve(wanted);
    auto read = [&](std::string_view sql, const auto&... args) -> Status {
      if (devices.size() >= wanted) return {};
      const auto rest = static_cast<std::int64_t>(wanted - devices.size());
      auto rows = db_.query(sql, args..., rest);
      if (!rows) return failWith(rows);
      for (;;) {
        auto more = rows->next();
        if (!more) return failWith(more);
        if (!*more) return {};
        devices.push_back(deviceOf(*rows, 0));
      }
    };
    if (!page.after) {
      if (auto done = read(kDevicesFirst, userID, since); !done) return failWith(done);
    } else {
      const std::int64_t used = page.after->LastUsedAt.time_since_epoch().count();
      const std::int64_t created = page.after->CreatedAt.time_since_epoch().count();
      if (auto done = read(kDevicesTied, userID, used, created, page.after->ID, since); !done) {
        return failWith(done);
      }
      if (auto done = read(kDevicesSameUse, userID, used, created, since); !done) {
        return failWith(done);
      }
      if (auto done = read(kDevicesOlder, userID, used, since); !done) return failWith(done);
    }
    DevicePage out;
    if (devices.size() > limit) {
      devices.resize(limit);
      const Device& last = devices.back();
      out.Next = DeviceCursor{last.LastUsedAt, last.CreatedAt, last.ID};
    }
    out.Devices = std::move(devices);
    return out;
  }

  Status DeleteSessionByID(std::string_view userID, std::string_view deviceID) override {
    assert(owner_.holds());
    if (deviceID.size() != kDeviceIDLength) return std::unexpected(errNotFound());
    if (auto deleted = db_.run(kDeleteUserSession, userID, deviceID, liveSince()); !deleted) {
      return deleted;
    }
    if (db_.changes() == 0) return std::unexpected(errNotFound());
    return {};
  }

  Result<ExportedSessions> ExportSessions(std::string_view userID, std::int64_t after,
                                          std::size_t limit) override {
    assert(owner_.holds());
    limit = std::max<std::size_t>(limit, 1);
    ExportedSessions out;
    std::int64_t lastRow = after;
    auto rows = db_.query(kExportSessions, userID, after, liveSince(),
                          static_cast<std::int64_t>(limit + 1));
    if (!rows) return failWith(rows);
    for (;;) {
      auto more = rows->next();
      if (!more) return failWith(more);
      if (!*more) break;
      if (out.Devices.size() == limit) {
        out.Next = lastRow;
        break;
      }
      lastRow = rows->integer(0);
      out.Devices.push_back(deviceOf(*rows, 1));
    }
    return out;
  }

  Result<Export> ExportUser(std::string_view userID) override {
    assert(owner_.holds());
    // The reads share one snapshot: a write committed meanwhile shows in none of them.
    auto tx = db_.begin();
    if (!tx) return failWith(tx);
    Export exported;
    auto user = readUser(userID);
    if (!user) return failWith(user);
    exported.User = std::move(*user);
    {
      auto rows = db_.query(kSelectAccounts, userID);
      if (!rows) return failWith(rows);
      for (;;) {
        auto more = rows->next();
        if (!more) return failWith(more);
        if (!*more) break;
        exported.Accounts.push_back(LinkedAccount{rows->text(0), rows->text(1)});
      }
    }
    if (auto settings = GetSettings(userID); settings) {
      exported.Settings = std::move(*settings);
    } else if (!settings.error().isNotFound()) {
      return failWith(settings);
    }
    auto passkeys = ListPasskeys(userID);
    if (!passkeys) return failWith(passkeys);
    exported.Passkeys = std::move(*passkeys);
    if (auto ended = tx->commit(); !ended) return failWith(ended);
    return exported;
  }

  Result<std::string> PasskeyUserHandle(std::string_view userID) override {
    assert(owner_.holds());
    std::string handle;
    auto readHandle = [&](const sqlite::Statement& row) { handle = row.text(0); };
    auto found = db_.one(kSelectHandle, readHandle, userID);
    if (!found) return failWith(found);
    if (*found) return handle;
    if (auto inserted = db_.run(kInsertHandle, userID, randomToken(32), userID); !inserted) {
      return failWith(inserted);
    }
    found = db_.one(kSelectHandle, readHandle, userID);
    if (!found) return failWith(found);
    if (!*found) return std::unexpected(errNotFound());
    return handle;
  }

  Result<std::string> CreatePasskeyChallenge(const TokenHash& session) override {
    std::string challenge = randomToken(32);
    assert(owner_.holds());
    if (auto inserted =
            db_.run(kInsertPasskeyChallenge, challenge, unixNow(), session.view(), liveSince());
        !inserted) {
      return failWith(inserted);
    }
    if (db_.changes() == 0) return std::unexpected(errNotFound());
    return challenge;
  }

  Result<PasskeyChallenge> TakePasskeyChallenge(const TokenHash& session,
                                                std::string_view challenge) override {
    assert(owner_.holds());
    PasskeyChallenge taken;
    auto found = db_.one(
        kTakePasskeyChallenge,
        [&](const sqlite::Statement& row) {
          taken = PasskeyChallenge{row.text(0), fromUnix(row.integer(1))};
        },
        challenge, session.view());
    if (!found) return failWith(found);
    if (!*found) return std::unexpected(errNotFound());
    if (now_() - taken.CreatedAt > seconds(passkey_columns::kChallengeLifetime)) {
      return std::unexpected(errNotFound());
    }
    return taken;
  }

  Result<std::optional<Passkey>> AddPasskey(const Passkey& passkey) override {
    namespace columns = passkey_columns;
    assert(owner_.holds());
    Passkey stored = passkey;
    stored.ID = passkeyPublicID(passkey.CredentialID);
    stored.CreatedAt = fromUnix(unixNow());
    stored.LastUsedAt.reset();
    stored.UserHandle.clear();
    const std::string credential = columns::bytesText(passkey.CredentialID);
    if (auto inserted =
            db_.run(kInsertPasskey, credential, stored.ID, passkey.UserID,
                    columns::bytesText(passkey.PublicKey),
                    static_cast<std::int64_t>(passkey.SignCount),
                    static_cast<std::int64_t>(passkey.BackupEligible),
                    static_cast<std::int64_t>(passkey.BackedUp),
                    columns::transportsText(passkey.Transports), passkey.Label,
                    stored.CreatedAt.time_since_epoch().count(), passkey.UserID);
        !inserted) {
      return failWith(inserted);
    }
    if (db_.changes() == 1) return stored;
    auto registered = db_.one(kPasskeyRegistered, [](const sqlite::Statement&) {}, credential);
    if (!registered) return failWith(registered);
    if (*registered) return std::optional<Passkey>();
    return std::unexpected(errNotFound());
  }

  Result<std::vector<Passkey>> ListPasskeys(std::string_view userID) override {
    assert(owner_.holds());
    std::vector<Passkey> passkeys;
    auto rows = db_.query(kListPasskeys, userID);
    if (!rows) return failWith(rows);
    for (;;) {
      auto more = rows->next();
      if (!more) return failWith(more);
      if (!*more) break;
      passkeys.push_back(passkeyOf(*rows));
    }
    return passkeys;
  }

  Status DeletePasskey(std::string_view userID, std::string_view passkeyID) override {
    assert(owner_.holds());
    if (passkeyID.size() != kPasskeyIDLength) return std::unexpected(errNotFound());
    if (auto deleted = db_.run(kDeletePasskey, userID, passkeyID); !deleted) return deleted;
    if (db_.changes() == 0) return std::unexpected(errNotFound());
    return {};
  }

  Result<Passkey> FindPasskey(std::string_view credentialID) override {
    assert(owner_.holds());
    Passkey passkey;
    auto found = db_.one(
        kFindPasskey,
        [&](const sqlite::Statement& row) {
          passkey = passkeyOf(row);
          passkey.UserHandle = row.text(11);
        },
        passkey_columns::bytesText(credentialID));
    if (!found) return failWith(found);
    if (!*found) return std::unexpected(errNotFound());
    return passkey;
  }

  Status RecordPasskeyUse(std::string_view credentialID, std::uint32_t seenCount,
                          std::uint32_t newCount, bool backedUp) override {
    assert(owner_.holds());
    if (auto updated = db_.run(kUsePasskey, static_cast<std::int64_t>(newCount),
                               static_cast<std::int64_t>(backedUp), unixNow(),
                               passkey_columns::bytesText(credentialID),
                               static_cast<std::int64_t>(seenCount));
        !updated) {
      return updated;
    }
    if (db_.changes() == 0) return std::unexpected(errNotFound());
    return {};
  }

 private:
  // Deletes a handoff row and returns it in the same statement, so it is spent whatever the
  // outcome; one older than `lifetime` is refused like an absent one. The record counts as
  // taken only once the delete is committed: a take whose commit fails hands nothing out.
  template <class Record>
  Result<Record> takeHandoff(std::string_view sql, std::string_view key, seconds lifetime) {
    Record record;
    {
      assert(owner_.holds());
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


  struct DeferredTouch {
    TokenHash session;
    std::int64_t at;
  };

  // Inside the batch's transaction, all or none (invariant 8).
  void storeDeferredTouches() {
    auto savepoint = db_.begin();
    if (!savepoint) return;
    for (const DeferredTouch& touch : deferredTouches_) {
      if (!db_.run(kTouchSession, touch.at, touch.session.view())) return;
    }
    (void)savepoint->commit();
  }

  // Invariant 9. What the old connection held is rolled back by its closing.
  void reopenIfStuck() {
    if (!db_.isOpen() || (!db_.rollbackFailure() && !db_.inTransaction())) return;
    logf("数据库回滚失败，重新打开连接：{}",
         db_.rollbackFailure() ? db_.rollbackFailure()->message : "事务仍未结束");
    (void)db_.close();
    auto reopened = openConnection(path_);
    if (!reopened) fatalf("数据库重新打开失败：{}", reopened.error().message);
    db_ = std::move(*reopened);
    manageCheckpoints();
  }

  void manageCheckpoints() {
    db_.manageCheckpoints(kBackstopCheckpointFrames);
  }

  // A passkey row of the columns of kListPasskeys.
  static Passkey passkeyOf(const sqlite::Statement& row) {
    namespace columns = passkey_columns;
    Passkey passkey;
    passkey.CredentialID = columns::bytesOf(row.text(0));
    passkey.ID = row.text(1);
    passkey.UserID = row.text(2);
    passkey.PublicKey = columns::bytesOf(row.text(3));
    passkey.SignCount = static_cast<std::uint32_t>(row.integer(4));
    passkey.BackupEligible = row.integer(5) != 0;
    passkey.BackedUp = row.integer(6) != 0;
    passkey.Transports = columns::transportsOf(row.text(7));
    passkey.Label = row.text(8);
    passkey.CreatedAt = fromUnix(row.integer(9));
    passkey.LastUsedAt = columns::lastUseOf(row.integer(10));
    return passkey;
  }

  // The earliest last_used_at of a session that is not expired.
  std::int64_t liveSince() const {
    return idleLimit_ ? unixNow() - *idleLimit_ : std::numeric_limits<std::int64_t>::min();
  }

  // The device of a row whose columns from `first` on are token_hash, device_id, device,
  // created_at and last_used_at. A row written by another program may lack its id.
  static Device deviceOf(const sqlite::Statement& row, int first) {
    std::string id = row.text(first + 1);
    if (id.empty()) id = devicePublicID(row.text(first));
    return Device{std::move(id), row.text(first + 2), fromUnix(row.integer(first + 3)),
                  fromUnix(row.integer(first + 4))};
  }

  std::int64_t unixNow() const {
    return std::chrono::floor<seconds>(now_()).time_since_epoch().count();
  }

  // Finds, links or creates the user of `id` and refreshes its profile, in one transaction.
  // Returns the user id once committed (released, inside a batch).
  Result<std::string> upsert(const Identity& id) {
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

  Result<User> readUser(std::string_view id) {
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
  // The most seconds since last_used_at that a session stays valid; none: no idle limit.
  const std::optional<std::int64_t> idleLimit_;

  // What the connection is opened from, again when it must be reopened (invariant 9).
  const std::string path_;

  // The thread that may use the store now (invariant 2); touched only in asserts and by
  // ReleaseThread.
  ThreadOwner owner_;
  // Used on the owning thread only.
  sqlite::Connection db_;
  bool inReadRun_ = false;  // within ReadBatch
  std::vector<DeferredTouch> deferredTouches_;  // invariant 8
};

// Gives sessions of databases made before device_id existed (and rows another program wrote
// without one) their ids, then builds the index the device list is read from.
Status addDeviceIDs(sqlite::Connection& db) {
  bool present = false;
  if (auto found = db.one(kHasDeviceIDs, [&](const sqlite::Statement&) { present = true; });
      !found) {
    return failWith(found);
  }
  if (!present) {
    if (auto added = db.exec(kAddDeviceIDs); !added) return added;
  }
  std::vector<std::string> hashes;
  {
    auto rows = db.query(kSessionsWithoutID);
    if (!rows) return failWith(rows);
    for (;;) {
      auto more = rows->next();
      if (!more) return failWith(more);
      if (!*more) break;
      hashes.push_back(rows->text(0));
    }
  }
  if (!hashes.empty()) {
    auto tx = db.begin();
    if (!tx) return failWith(tx);
    for (const std::string& hash : hashes) {
      if (auto set = db.run(kSetDeviceID, devicePublicID(hash), hash); !set) return set;
    }
    if (auto committed = tx->commit(); !committed) return committed;
  }
  return db.exec(kSessionsRecentIndex);
}

// Opens the one connection and sets it up: the schema on a new file, the pragmas every time.
Result<sqlite::Connection> openConnection(const std::string& path) {
  // SQLite counts every allocation of the process under one global mutex unless told not to;
  // nothing here reads those counts, and on the store thread the lock and unlock around each
  // of its many small allocations cost as much as some of its statements. It can only be set
  // before SQLite is first initialised: a later call is refused, and the counting stays on.
  static std::once_flag configured;
  std::call_once(configured, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  // One thread uses the connection (invariant 2), so SQLite's own per-connection mutex would
  // guard nothing.
  auto db = sqlite::Connection::open(
      path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!db) return db;
  for (const char* setup : {"PRAGMA busy_timeout(5000)", "PRAGMA foreign_keys(ON)",
                            "PRAGMA journal_mode(WAL)", kSchema}) {
    if (auto applied = db->exec(setup); !applied) {
      Error error = applied.error();
      (void)db->close();
      return std::unexpected(std::move(error));
    }
  }
  if (auto migrated = addDeviceIDs(*db); !migrated) {
    Error error = migrated.error();
    (void)db->close();
    return std::unexpected(std::move(error));
  }
  // The look for sessions without an id reads the whole sessions table into the page cache:
  // a megabyte or more that no request asked for. The requests bring in what they read.
  sqlite3_db_release_memory(db->handle());
  releaseFreeMemory();
  return db;
}

}  // namespace

bool listedBefore(const Device& a, const Device& b) {
  return std::tie(b.LastUsedAt, b.CreatedAt, a.ID) < std::tie(a.LastUsedAt, a.CreatedAt, b.ID);
}

std::string devicePublicID(std::string_view tokenHash) {
  std::string input(kDeviceIDDomain);
  input += tokenHash;
  const Sha256Digest digest = sha256(input);
  static_assert(kDeviceIDLength == (16 * 8 + 5) / 6);
  return base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
}

void RunHourly(std::stop_token stop, const std::function<void()>& purge) {
  std::mutex waitMutex;
  std::condition_variable_any wake;
  std::unique_lock waitLock(waitMutex);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    purge();
    next += kPurgePeriod;
    // Returns early only when a stop is requested; nothing else notifies `wake`.
    if (wake.wait_until(waitLock, stop, next, [] { return false; }) || stop.stop_requested()) {
      return;
    }
  }
}

Result<std::unique_ptr<Store>> OpenStore(const std::string& path) {
  return OpenStore(path, StoreOptions{});
}

Result<std::unique_ptr<Store>> OpenStore(const std::string& path, StoreOptions options) {
  auto db = openConnection(path);
  if (!db) return failWith(db);
  return std::make_unique<SqliteStore>(std::move(*db), std::move(options), path);
}

}  // namespace vantrelle
