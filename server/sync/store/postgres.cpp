// The Store on PostgreSQL through libpq.
//
// Invariants:
//  1. A connection (PgConnection) belongs to one PgConnStore, which one thread at a time uses:
//     a StoreQueue's lane thread for the queue's whole life, or, called directly, the calling
//     thread for one call, taken from and given back to the pool's free list under its mutex.
//     libpq's connection objects are never used by two threads at once.
//  2. Every statement is sent with the asynchronous API and waited for with poll() on the
//     connection's socket up to the call's deadline; a statement that misses it fails the call
//     and drops the connection (its state is unknown), which the next call reconnects. The
//     server's statement_timeout bounds the same statement on its side.
//  3. A connection that is lost fails only the call running on it. Reconnecting is attempted by
//     the next call on that connection, no sooner than its backoff allows (doubling from
//     100 ms to 5 s), so a database that is down costs each call one quick failure. One that
//     the server closed while idle is replaced before the next call, which does not fail.
//  4. Every transaction ends on every path: committed explicitly or rolled back when its scope
//     ends. An operation whose transaction fails with a serialization failure or a deadlock
//     (40001, 40P01) is run again from its start, at most kAttempts times in all, after a
//     jittered pause.
//  5. Rows that belong to a user are inserted by statements that read the user's row under a
//     lock (FOR KEY SHARE) and insert nothing when it is absent (an account linked by e-mail:
//     in the transaction whose lookup locked the user); DeleteUser deletes the user's
//     row first, so it waits for those inserts and the deletes after it see their rows. No row
//     outlives its user.
//  6. Every settings write of a user first locks the user's row (FOR NO KEY UPDATE), so the
//     writes of one user are serialized: the upsert's version is the stored one plus one, and
//     a conditional write's check and write see no other write between them. The one exception
//     is a conditional write that holds for one stored version only: a single UPDATE of the
//     settings row naming that version, which locks that row and, waiting behind a writer that
//     holds it, checks the version again on the row that writer left, so it changes a row of
//     exactly that version or nothing (then the locked path above runs).
//  7. A lane's run of reads (ReadBatch) sends the one-statement look-ups of its reads together,
//     in libpq's pipeline mode with one Sync: each read first runs as a trial that sends
//     nothing (the connection refuses every statement while it runs), noting what it asks of
//     fetch(); the noted statements go out in one pipeline, and the trial runs again with their
//     answers. A statement that fails answers its own read with its error; the ones the server
//     skipped after it are sent again in the next pipeline, so no read fails for another's
//     statement. A lost connection or a missed bound fails the statements not answered yet, and
//     so only the reads waiting for them. A read that needs any other statement, or whose
//     answer is a serialization failure or a deadlock, runs by itself afterwards as every
//     other operation does.
#include "store/postgres.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <iterator>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <latch>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <random>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/mutex.hpp"
#include "store/passkey_columns.hpp"
#include "store/postgres_sql.hpp"
#include "store/precondition.hpp"
#include "store/store_lanes.hpp"

namespace vantrelle {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

constexpr auto kLoginLifetime = seconds(600);
constexpr auto kExchangeLifetime = seconds(300);
constexpr auto kPurgeAge = seconds(900);
constexpr std::int64_t kRefreshAfter = 3600;
constexpr std::int64_t kSecondsPerDay = 86400;

// The shared limiter's table (AdmitHit): every kPurgeEvery-th check of a connection drops up
// to kPurgeBatch keys whose hits have all left the window; housekeeping drops every key whose
// newest hit is older than kHitsKept.
constexpr int kPurgeEvery = 16;
constexpr std::int64_t kPurgeBatch = 64;
constexpr auto kHitsKept = std::chrono::microseconds(std::chrono::hours(1));
constexpr std::size_t kMostHeldKey = 33;

constexpr int kAttempts = 5;
// The most pipelines a run of reads sends (ReadBatch): one per statement a read runs after
// another, so the settings read after the session's is the second.
constexpr int kMostRounds = 4;
constexpr auto kFirstBackoff = milliseconds(100);
constexpr auto kMostBackoff = milliseconds(5000);
// How much longer than the server's statement_timeout the client waits for a statement: a
// server that is running answers with its own error and keeps the connection; only one that
// does not answer at all is cut off.
constexpr auto kDeadlineMargin = milliseconds(500);

using namespace postgres_sql;

Instant fromUnix(std::int64_t unix) { return Instant(seconds(unix)); }

template <class T>
std::unexpected<Error> failWith(const Result<T>& result) {
  return std::unexpected(result.error());
}

Error dbError(std::string message) {
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
    message.pop_back();
  }
  return Error{ErrorKind::internal, std::move(message)};
}

// One statement's answer; copies share it (a pipelined read may read its answer more than once).
class Rows {
 public:
  explicit Rows(PGresult* result) : result_(result, PQclear) {}
  [[nodiscard]] int size() const { return PQntuples(result_.get()); }
  [[nodiscard]] bool empty() const { return size() == 0; }
  // NULL reads as empty text, as in the SQLite store.
  [[nodiscard]] std::string text(int row, int column) const {
    return PQgetisnull(result_.get(), row, column) ? std::string()
                                                   : PQgetvalue(result_.get(), row, column);
  }
  [[nodiscard]] bool null(int row, int column) const {
    return PQgetisnull(result_.get(), row, column);
  }
  [[nodiscard]] std::int64_t integer(int row, int column) const {
    return std::strtoll(PQgetvalue(result_.get(), row, column), nullptr, 10);
  }
  // Rows a write changed.
  [[nodiscard]] std::int64_t affected() const {
    return std::strtoll(PQcmdTuples(result_.get()), nullptr, 10);
  }

 private:
  std::shared_ptr<PGresult> result_;
};

// A statement's parameters in text form, each ended by a NUL as libpq reads them, in one buffer
// that the connection keeps and reuses: binding allocates nothing once it has grown.
class Params {
 public:
  void clear() {
    text_.clear();
    ends_.clear();
  }
  void add(std::string_view text) {
    text_.append(text);
    end();
  }
  void add(std::int64_t number) {
    char digits[24];
    const auto [last, ec] = std::to_chars(std::begin(digits), std::end(digits), number);
    text_.append(digits, last);
    end();
  }
  void add(int number) { add(static_cast<std::int64_t>(number)); }
  [[nodiscard]] int size() const { return static_cast<int>(ends_.size()); }
  // Every parameter's text with its NUL: equal for equal parameters.
  [[nodiscard]] const std::string& bytes() const { return text_; }
  // The parameters' texts; valid until the next change.
  const char* const* values() {
    values_.clear();
    std::size_t start = 0;
    for (const std::size_t end : ends_) {
      values_.push_back(text_.data() + start);
      start = end + 1;
    }
    return values_.data();
  }

 private:
  void end() {
    ends_.push_back(text_.size());
    text_.push_back('\0');
  }

  std::string text_;
  std::vector<std::size_t> ends_;
  std::vector<const char*> values_;
};

// What a read of a pipelined run (PgConnStore::ReadBatch) waits for while it is run without
// sending anything itself.
Error errPiped() { return Error{ErrorKind::internal, "a pipelined read waits for a statement"}; }

// One statement of a pipeline (PgConnection::pipeline): what to send, and its answer once in.
struct Piped {
  const char* sql;
  Params params;
  // None until answered, and again when the pipeline's failure before it skipped it.
  std::optional<Result<Rows>> answer;
  std::string state;  // the SQLSTATE of a failed answer
};

// One libpq connection, reconnected on demand (invariants 2 and 3).
class PgConnection {
 public:
  PgConnection(std::string uri, milliseconds timeout)
      : uri_(std::move(uri)), timeout_(timeout), deadline_(timeout + kDeadlineMargin) {}
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;
  ~PgConnection() { drop(); }

  // The SQLSTATE of the latest failed statement; empty after a success or for a failure that
  // is not the server's (a lost connection, a missed deadline).
  [[nodiscard]] const std::string& lastState() const { return state_; }
  [[nodiscard]] bool retryable() const { return state_ == "40001" || state_ == "40P01"; }

  // Connects unless connected; fails at once while the backoff after a failed attempt runs.
  Status ensure() {
    if (conn_ && endedWhileIdle()) drop();
    if (conn_) return {};
    state_.clear();
    const auto now = steady_clock::now();
    if (now < retryAt_) return std::unexpected(dbError("database connection lost: " + lost_));
    if (auto made = connect(); !made) {
      lost_ = made.error().message;
      backoff_ = backoff_.count() == 0 ? kFirstBackoff : std::min(backoff_ * 2, kMostBackoff);
      retryAt_ = steady_clock::now() + backoff_;
      return made;
    }
    backoff_ = {};
    return {};
  }

  // `sql` is one of the store's constant statements: it is prepared once per connection and
  // known by its address from then on.
  template <class... Args>
  Result<Rows> run(const char* sql, const Args&... args) {
    params_.clear();
    (params_.add(args), ...);
    return exec(sql, /*simple=*/false);
  }

  // Several statements in one string, without parameters.
  Result<Rows> script(const char* sql) { return exec(sql, /*simple=*/true); }

  bool inTransaction() const { return conn_ && PQtransactionStatus(conn_) != PQTRANS_IDLE; }

  // While on, nothing is sent: every statement fails at once with errPiped() and refused()
  // turns true (a pipelined read's trial run, which only the pipeline may send for). Either
  // way forgets the SQLSTATE of the last statement.
  void refuse(bool on) {
    refusing_ = on;
    refused_ = false;
    state_.clear();
  }
  [[nodiscard]] bool refused() const { return refused_; }

  // Sends `calls` (each unanswered) in one pipeline with one Sync, and answers each from its
  // result, in order: a statement that fails is answered with its error, and those after it,
  // which the server skipped, stay unanswered (to be sent again). Each answer is awaited up to
  // the client's bound on one statement, counted from the previous answer: a database that
  // stops answering loses the connection, and every call not answered yet is answered with
  // that failure, as is every call when the connection cannot be had.
  void pipeline(std::span<Piped* const> calls) {
    const auto failRest = [&](const Error& error) {
      for (Piped* call : calls) {
        if (!call->answer) call->answer = std::unexpected(error);
      }
    };
    if (auto ready = ensure(); !ready) return failRest(ready.error());
    state_.clear();
    auto deadline = steady_clock::now() + deadline_;
    // Each statement is prepared before the pipeline, on its first use on this connection. One
    // that the server cannot prepare answers the calls of its text with that error; the
    // others go out.
    std::vector<Piped*> sent;
    std::vector<const char*> names;
    sent.reserve(calls.size());
    names.reserve(calls.size());
    for (Piped* call : calls) {
      if (call->answer) continue;
      auto name = prepared(call->sql, call->params.size(), deadline);
      if (!name && !conn_) return failRest(name.error());
      if (!name) {
        for (Piped* same : calls) {
          if (same->sql == call->sql) same->answer = std::unexpected(name.error());
        }
        continue;
      }
      sent.push_back(call);
      names.push_back(*name);
    }
    if (sent.empty()) return;
    calls = sent;
    if (!PQenterPipelineMode(conn_)) return failRest(lose(PQerrorMessage(conn_)).error());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      Params& params = calls[i]->params;
      if (!PQsendQueryPrepared(conn_, names[i], params.size(), params.values(), nullptr, nullptr,
                               0)) {
        return failRest(lose(PQerrorMessage(conn_)).error());
      }
    }
    if (!PQpipelineSync(conn_)) return failRest(lose(PQerrorMessage(conn_)).error());
    for (;;) {
      const int flushed = PQflush(conn_);
      if (flushed == 0) break;
      if (flushed < 0) return failRest(lose(PQerrorMessage(conn_)).error());
      if (!wait(POLLIN | POLLOUT, deadline)) return failRest(late().error());
      if (!PQconsumeInput(conn_)) return failRest(lose(PQerrorMessage(conn_)).error());
    }
    // calls[next] is the statement whose results come now; `got` once its first one is in.
    std::size_t next = 0;
    bool got = false;
    for (;;) {
      while (!PQisBusy(conn_)) {
        PGresult* result = PQgetResult(conn_);
        if (!result) {
          if (!got) break;  // nothing of the next statement yet
          ++next;
          got = false;
          continue;
        }
        const ExecStatusType status = PQresultStatus(result);
        if (status == PGRES_PIPELINE_SYNC) {
          PQclear(result);
          if (!PQexitPipelineMode(conn_)) (void)lose(PQerrorMessage(conn_));
          if (next < calls.size()) {
            return failRest(dbError("the pipeline ended before every statement was answered"));
          }
          return;  // what the server skipped stays unanswered
        }
        if (next >= calls.size() || got) {
          PQclear(result);  // the first result of a statement is its answer
          continue;
        }
        got = true;
        deadline = steady_clock::now() + deadline_;
        Piped& call = *calls[next];
        if (status == PGRES_PIPELINE_ABORTED) {
          PQclear(result);
          continue;
        }
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
          call.answer = Rows(result);
          continue;
        }
        const char* sqlstate = PQresultErrorField(result, PG_DIAG_SQLSTATE);
        call.state = sqlstate ? sqlstate : "";
        Error error = dbError(PQresultErrorMessage(result));
        PQclear(result);
        if (PQstatus(conn_) == CONNECTION_BAD) {
          call.state.clear();
          return failRest(lose(error.message).error());
        }
        call.answer = std::unexpected(std::move(error));
      }
      if (!wait(POLLIN, deadline)) return failRest(late().error());
      if (!PQconsumeInput(conn_)) return failRest(lose(PQerrorMessage(conn_)).error());
    }
  }

  void close() { drop(); }

  // Ends the open transaction, keeping the SQLSTATE of the failure that ended it, which
  // decides whether the operation runs again.
  void rollback() {
    std::string state = std::move(state_);
    // A transaction that could not be ended must not reach the next call: closing the
    // connection ends it on the server, and the next call connects again.
    if (!script("ROLLBACK")) drop();
    state_ = std::move(state);
  }

 private:
  Status connect() {
    const auto deadline = steady_clock::now() + timeout_;
    conn_ = PQconnectStart(uri_.c_str());
    if (!conn_) return std::unexpected(dbError("out of memory for a database connection"));
    if (PQstatus(conn_) == CONNECTION_BAD) return failConnect();
    for (PostgresPollingStatusType polled = PGRES_POLLING_WRITING;;) {
      if (polled == PGRES_POLLING_OK) break;
      if (polled == PGRES_POLLING_FAILED) return failConnect();
      if (!wait(polled == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline)) {
        drop();
        return std::unexpected(dbError("connecting to the database took longer than " +
                                       std::to_string(timeout_.count()) + " ms"));
      }
      polled = PQconnectPoll(conn_);
    }
    if (PQsetnonblocking(conn_, 1) != 0) return failConnect();
    // libpq would print the server's notices on stderr, outside the log's format.
    PQsetNoticeProcessor(conn_, &logNotice, nullptr);
    // The server's bound on each statement (the client waits kDeadlineMargin longer), and no
    // notices below warnings ("already exists, skipping" at every start).
    const std::string bound = "SET statement_timeout = " + std::to_string(timeout_.count()) +
                              "; SET client_min_messages = warning";
    if (auto set = exec(bound.c_str(), true); !set) {
      drop();
      return std::unexpected(set.error());
    }
    return {};
  }

  // Whether the server closed the connection while it had nothing running (a restart, an
  // administrator's terminate), seen without waiting: such a connection is replaced before a
  // statement goes out on it, since nothing of the caller's is lost. Inside a transaction it
  // never is: the rest of the transaction must not run on a connection without it.
  bool endedWhileIdle() {
    if (PQtransactionStatus(conn_) != PQTRANS_IDLE) return false;
    // The server's farewell message and the end of the stream may come in separate reads.
    for (int read = 0; read < 4; ++read) {
      pollfd fd{PQsocket(conn_), POLLIN, 0};
      if (::poll(&fd, 1, 0) <= 0) return false;
      if (PQconsumeInput(conn_) == 0 || PQstatus(conn_) == CONNECTION_BAD) return true;
    }
    return false;
  }

  static void logNotice(void*, const char* message) {
    std::string_view text(message);
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    logf("数据库提示：{}", text);
  }

  std::unexpected<Error> failConnect() {
    Error error = dbError(std::string("cannot connect to the database: ") + PQerrorMessage(conn_));
    drop();
    return std::unexpected(std::move(error));
  }

  void drop() {
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
    statements_.clear();
  }

  // Waits for `events` on the socket until `deadline`; false when it passed first.
  bool wait(short events, steady_clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd fd{PQsocket(conn_), events, 0};
      const int n = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return true;  // let libpq meet and report the fault
    }
  }

  // The connection is gone or in an unknown state: fail the call, reconnect on the next.
  std::unexpected<Error> lose(std::string why) {
    drop();
    lost_ = why;
    retryAt_ = {};
    return std::unexpected(dbError(std::move(why)));
  }

  // A statement with parameters goes out prepared: parsed and planned once per connection
  // (the first use prepares it under the name kept in statements_), then only bound and run.
  // The parameters are those in params_.
  Result<Rows> exec(const char* sql, bool simple) {
    if (refusing_) {
      refused_ = true;
      return std::unexpected(errPiped());
    }
    if (auto ready = ensure(); !ready) return std::unexpected(ready.error());
    state_.clear();
    const auto deadline = steady_clock::now() + deadline_;
    if (simple) {
      if (!PQsendQuery(conn_, sql)) return lose(PQerrorMessage(conn_));
      return collect(deadline);
    }
    const int n = params_.size();
    auto name = prepared(sql, n, deadline);
    if (!name) return std::unexpected(name.error());
    if (!PQsendQueryPrepared(conn_, *name, n, params_.values(), nullptr, nullptr, 0)) {
      return lose(PQerrorMessage(conn_));
    }
    return collect(deadline);
  }

  // The name `sql` is prepared under on this connection, preparing it first on its first use;
  // valid until the connection is dropped. Outside pipeline mode.
  Result<const char*> prepared(const char* sql, int n, steady_clock::time_point deadline) {
    auto [statement, fresh] = statements_.try_emplace(sql);
    if (fresh) {
      statement->second = "s" + std::to_string(statements_.size());
      if (!PQsendPrepare(conn_, statement->second.c_str(), sql, n, nullptr)) {
        return lose(PQerrorMessage(conn_));
      }
      if (auto made = collect(deadline); !made) {
        statements_.erase(sql);  // a lost connection has forgotten them all already
        return std::unexpected(made.error());
      }
    }
    return statement->second.c_str();
  }

  // Sends what is buffered and reads the answer of the statement sent, up to `deadline`.
  Result<Rows> collect(steady_clock::time_point deadline) {
    for (;;) {
      const int flushed = PQflush(conn_);
      if (flushed == 0) break;
      if (flushed < 0) return lose(PQerrorMessage(conn_));
      if (!wait(POLLIN | POLLOUT, deadline)) return late();
      if (!PQconsumeInput(conn_)) return lose(PQerrorMessage(conn_));
    }
    PGresult* kept = nullptr;
    for (;;) {
      while (!PQisBusy(conn_)) {
        PGresult* next = PQgetResult(conn_);
        if (!next) return finish(kept);
        // The first failure is the answer; otherwise the last result.
        const bool keptFailed = kept && PQresultStatus(kept) == PGRES_FATAL_ERROR;
        if (keptFailed) {
          PQclear(next);
        } else {
          if (kept) PQclear(kept);
          kept = next;
        }
      }
      if (!wait(POLLIN, deadline)) {
        if (kept) PQclear(kept);
        return late();
      }
      if (!PQconsumeInput(conn_)) {
        if (kept) PQclear(kept);
        return lose(PQerrorMessage(conn_));
      }
    }
  }

  std::unexpected<Error> late() {
    return lose("the database did not answer within " + std::to_string(deadline_.count()) + " ms");
  }

  Result<Rows> finish(PGresult* result) {
    if (!result) return lose(PQerrorMessage(conn_));
    Rows rows(result);
    const auto status = PQresultStatus(result);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return rows;
    const char* sqlstate = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    state_ = sqlstate ? sqlstate : "";
    Error error = dbError(PQresultErrorMessage(result));
    if (PQstatus(conn_) == CONNECTION_BAD) {
      (void)lose(error.message);
      state_.clear();
    }
    return std::unexpected(std::move(error));
  }

  // Constant after construction.
  const std::string uri_;
  const milliseconds timeout_;   // the server's statement_timeout, and the bound to connect
  const milliseconds deadline_;  // the client's bound on one statement

  PGconn* conn_ = nullptr;
  // The statements prepared on conn_, by the address of their SQL text (the store's constants),
  // and the name each was prepared under.
  std::unordered_map<const char*, std::string> statements_;
  Params params_;  // the parameters of the statement being sent
  bool refusing_ = false;
  bool refused_ = false;
  std::string state_;
  std::string lost_;
  milliseconds backoff_{};
  steady_clock::time_point retryAt_{};
};

// A transaction on a connection: rolled back when its scope ends uncommitted.
class Transaction {
 public:
  explicit Transaction(PgConnection& db) : db_(db) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (open_ && db_.inTransaction()) db_.rollback();
  }

  Status begin(const char* sql = "BEGIN") {
    auto began = db_.script(sql);
    if (!began) return std::unexpected(began.error());
    open_ = true;
    return {};
  }
  Status commit() {
    auto committed = db_.script("COMMIT");
    if (!committed) return std::unexpected(committed.error());
    open_ = false;
    return {};
  }

 private:
  PgConnection& db_;
  bool open_ = false;
};

// The Store on one connection, used by one pool thread (invariant 1).
class PgConnStore final : public Store {
 public:
  PgConnStore(std::string uri, const StoreOptions& options, milliseconds timeout)
      : now_(options.now),
        idleLimit_(options.sessionIdleDays > 0
                       ? std::optional<std::int64_t>(options.sessionIdleDays * kSecondsPerDay +
                                                     kRefreshAfter)
                       : std::nullopt),
        db_(std::move(uri), timeout),
        jitter_(std::random_device{}()) {}

  Status connect() { return db_.ensure(); }

  // Creates what is missing of the schema in one transaction. An instance that starts at the
  // same moment blocks on the first one's catalog rows and then fails with a duplicate; it
  // runs again and finds everything made.
  Status applySchema() {
    for (int attempt = 1;; ++attempt) {
      auto applied = [&]() -> Status {
        Transaction tx(db_);
        if (auto began = tx.begin(); !began) return began;
        if (auto made = db_.script(kSchema); !made) return failWith(made);
        if (auto made = db_.script(kLimiterSchema); !made) return failWith(made);
        if (auto set = db_.run(kInitialVersion, kPostgresSchemaVersion); !set) {
          return failWith(set);
        }
        auto version = db_.run(kReadVersion);
        if (!version) return failWith(version);
        if (version->integer(0, 0) > kPostgresSchemaVersion) {
          return fail(ErrorKind::invalid, "the database's schema version " + version->text(0, 0) +
                                              " is newer than this release's " +
                                              std::to_string(kPostgresSchemaVersion));
        }
        return tx.commit();
      }();
      const std::string& state = db_.lastState();
      const bool raced = state == "23505" || state == "42P07" || state == "42710";
      if (applied || attempt == kAttempts || !(raced || db_.retryable())) return applied;
      pause(attempt);
    }
  }

  Status Close() override {
    db_.close();
    closed_ = true;
    return {};
  }

  void ReleaseThread() override {}

  // The reads of a lane's run, their statements in one pipeline where that pays (invariant 7).
  // Each read is first run without sending anything: a statement it needs that is one of
  // fetch()'s (the session look-up, the settings and user reads) is noted and answered with
  // errPiped(), any other statement marks the read as one to run by itself. The noted
  // statements of all reads go out in one pipeline, and the reads that wanted some run again,
  // now finding their answers, until a run needs nothing new: that run's result is the read's.
  // The reads that run by themselves, and those still wanting after kMostRounds pipelines, are
  // then run as usual, each after the other. So a read may run several times (only its last
  // run's result is kept); what it would write on the side (a session's refresh) is written
  // once, before the reads of the run are handed back.
  void ReadBatch(std::span<BatchedRead* const> reads) override {
    if (reads.size() < 2 || closed_) {
      for (BatchedRead* read : reads) read->serve(*this);
      return;
    }
    std::vector<PipedRead> run;
    run.reserve(reads.size());
    for (BatchedRead* read : reads) run.push_back(PipedRead{.read = read, .calls = {}});
    std::vector<Piped*> wanted;
    wanted.reserve(reads.size());
    for (int round = 0;; ++round) {
      wanted.clear();
      for (PipedRead& read : run) {
        if (read.done || read.alone) continue;
        tryRead(read);
        if (read.alone || read.done) continue;
        for (auto& call : read.calls) {
          if (!call->answer) wanted.push_back(call.get());
        }
      }
      if (wanted.empty()) break;
      if (round == kMostRounds) {
        for (PipedRead& read : run) read.alone = !read.done;
        break;
      }
      db_.pipeline(wanted);
    }
    for (PipedRead& read : run) {
      if (!read.done) read.read->serve(*this);
    }
    for (const Touch& touch : touches_) {
      (void)db_.run(kTouchSession, touch.now, touch.session.view());
    }
    touches_.clear();
  }

  // Not the service's path (a queue runs each write on a lane by itself): runs the writes one
  // after another, each as its own operation's transactions.
  void WriteBatch(std::span<BatchedWrite* const> writes) override {
    for (BatchedWrite* write : writes) {
      if (auto failed = write->run(*this)) write->fail(*failed);
    }
  }

  void expire() override {
    const std::int64_t cutoff = unixNow() - kPurgeAge.count();
    if (auto purged = attempt([&] { return status(db_.run(kPurgeLogins, cutoff)); }); !purged) {
      logf("清理 logins 失败：{}", purged.error().message);
    }
    if (auto purged = attempt([&] { return status(db_.run(kPurgeExchanges, cutoff)); }); !purged) {
      logf("清理 exchanges 失败：{}", purged.error().message);
    }
    if (auto purged = attempt([&] { return status(db_.run(kPurgePasskeyChallenges, cutoff)); });
        !purged) {
      logf("清理 passkey_challenges 失败：{}", purged.error().message);
    }
    if (idleLimit_) {
      if (auto purged = attempt([&] { return status(db_.run(kPurgeSessions, liveSince())); });
          !purged) {
        logf("清理 sessions 失败：{}", purged.error().message);
      }
    }
    // Whatever the checks' own purges left: no window is longer than an hour.
    if (auto purged = attempt([&] {
          return status(db_.run(kPurgeAllHits, unixMicros() - kHitsKept.count()));
        });
        !purged) {
      logf("清理 sign_in_hits 失败：{}", purged.error().message);
    }
  }

  Result<HitDecision> AdmitHit(std::string_view key, std::size_t limit,
                               std::chrono::microseconds window) override {
    if (closed_) return std::unexpected(errClosed());
    if (key.size() > kMostHeldKey) {
      return fail(ErrorKind::invalid, "a limiter key of over 33 bytes");
    }
    const std::int64_t now = unixMicros();
    const std::int64_t span = window.count();
    const auto most = static_cast<std::int64_t>(
        std::min<std::size_t>(limit, std::numeric_limits<std::int64_t>::max()));
    auto decided = attempt([&] { return db_.run(kAdmitHit, hexOf(key), now, span, most); });
    if (!decided) return failWith(decided);
    // Every kPurgeEvery-th check on this connection drops keys whose hits have all aged out,
    // several times as many as those checks can have added, so the table holds little more
    // than the keys of the last window. A purge that fails is left to the next one.
    if (++hitsSincePurge_ >= kPurgeEvery) {
      hitsSincePurge_ = 0;
      (void)db_.run(kPurgeHits, now - span, kPurgeBatch);
    }
    if (decided->text(0, 0) == "t") return HitDecision{.allowed = true};
    // The oldest kept hit is less than a window old, so the wait is positive; with no hit
    // kept (a limit of 0) no wait would help, and the whole window is the answer.
    const std::chrono::microseconds wait =
        decided->null(0, 1) ? window
                            : std::chrono::microseconds(decided->integer(0, 1) + span - now);
    return HitDecision{.allowed = false,
                       .retryAfter = std::max(std::chrono::ceil<seconds>(wait), seconds(1))};
  }

  Result<std::string> CreateLogin(std::string_view provider, std::string_view challenge) override {
    if (closed_) return std::unexpected(errClosed());
    std::string state = randomToken(24);
    const std::int64_t now = unixNow();
    auto inserted =
        attempt([&] { return status(db_.run(kInsertLogin, state, provider, challenge, now)); });
    if (!inserted) return failWith(inserted);
    return state;
  }

  Result<Login> TakeLogin(std::string_view state) override {
    return takeHandoff<Login>(kTakeLogin, state, kLoginLifetime);
  }

  Result<std::string> CreateExchange(std::string_view userID, std::string_view challenge) override {
    if (closed_) return std::unexpected(errClosed());
    std::string code = randomToken(24);
    const std::int64_t now = unixNow();
    auto inserted = attempt([&] { return db_.run(kInsertExchange, code, userID, challenge, now); });
    if (!inserted) return failWith(inserted);
    if (inserted->affected() == 0) return std::unexpected(errNotFound());
    return code;
  }

  Result<Exchange> TakeExchange(std::string_view code) override {
    return takeHandoff<Exchange>(kTakeExchange, code, kExchangeLifetime);
  }

  Result<User> UpsertUser(const Identity& id) override {
    if (closed_) return std::unexpected(errClosed());
    auto written = attempt([&] { return upsert(id); });
    if (!written) return failWith(written);
    return attempt([&] { return readUser(*written); });
  }

  Result<User> GetUser(std::string_view id) override {
    if (closed_) return std::unexpected(errClosed());
    return attempt([&] { return readUser(id); });
  }

  Status DeleteUser(std::string_view id) override {
    if (closed_) return std::unexpected(errClosed());
    return attempt([&]() -> Status {
      Transaction tx(db_);
      if (auto began = tx.begin(); !began) return began;
      for (const char* sql : kDeleteUserRows) {
        if (auto deleted = db_.run(sql, id); !deleted) return failWith(deleted);
      }
      return tx.commit();
    });
  }

  Result<std::string> CreateSession(std::string_view userID, std::string_view device) override {
    if (closed_) return std::unexpected(errClosed());
    std::string token = randomToken(32);
    const std::string hash = hashToken(token);
    const std::int64_t now = unixNow();
    const std::string deviceID = devicePublicID(hash);
    auto inserted =
        attempt([&] { return db_.run(kInsertSession, hash, userID, device, now, deviceID); });
    if (!inserted) return failWith(inserted);
    if (inserted->affected() == 0) return std::unexpected(errNotFound());
    return token;
  }

  Result<User> UserForToken(const TokenHash& session) override {
    if (closed_) return std::unexpected(errClosed());
    const std::string_view hash = session.view();
    return attempt([&]() -> Result<User> {
      auto found = fetch(kSessionUser, hash);
      if (!found) return failWith(found);
      if (found->empty()) return std::unexpected(errNotFound());
      const std::int64_t lastUsed = found->integer(0, 0);
      const std::int64_t now = unixNow();
      // Refused before any refresh could bring it back to life; the purge removes the row.
      if (idleLimit_ && now - lastUsed > *idleLimit_) return std::unexpected(errNotFound());
      if (now - lastUsed > kRefreshAfter) {
        // A missed refresh only makes last_used_at lag a little more. A pipelined read's is
        // sent once its run has its answers, before they are handed over.
        if (!piping_) {
          (void)db_.run(kTouchSession, now, hash);
        } else if (std::ranges::find(touches_, session, &Touch::session) == touches_.end()) {
          touches_.push_back(Touch{session, now});
        }
      }
      User user = userFrom(*found, 1);
      user.SessionDevice = found->text(0, 6);
      return user;
    });
  }

  Status DeleteSession(const TokenHash& session) override {
    if (closed_) return std::unexpected(errClosed());
    return attempt([&] { return status(db_.run(kDeleteSession, session.view())); });
  }

  Result<Settings> GetSettings(std::string_view userID) override {
    if (closed_) return std::unexpected(errClosed());
    return attempt([&] { return readSettings(userID); });
  }

  Result<Settings> PutSettings(std::string_view userID, std::string_view document,
                               std::string_view device) override {
    if (closed_) return std::unexpected(errClosed());
    const std::int64_t now = unixNow();
    return attempt([&] { return putSettings(userID, document, device, now); });
  }

  Result<PutOutcome> PutSettingsIf(std::string_view userID, std::string_view document,
                                   std::string_view device,
                                   const Precondition& condition) override {
    if (closed_) return std::unexpected(errClosed());
    const std::int64_t now = unixNow();
    if (const std::optional<std::int64_t> version = onlyVersionHolding(condition)) {
      // The check is the update's own: one statement when it holds (invariant 6).
      auto updated = attempt([&] { return db_.run(kPutSettingsAt, userID, document, device, now,
                                                  *version); });
      if (!updated) return failWith(updated);
      if (updated->affected() == 1) {
        return PutOutcome{.preconditionFailed = false,
                          .current = Settings{*version + 1, std::string(document),
                                              std::string(device), fromUnix(now)}};
      }
      // Another version is stored, or none: the transaction below finds what to answer with.
    }
    return attempt([&]() -> Result<PutOutcome> {
      Transaction tx(db_);
      if (auto began = tx.begin(); !began) return failWith(began);
      // Every settings write of this user waits here (invariant 6), also when it has no
      // document yet, so two writers naming the same state cannot both pass the check.
      if (auto locked = db_.run(kLockUser, userID); !locked) return failWith(locked);
      std::optional<Settings> current;
      if (auto stored = readSettings(userID); stored) {
        current = std::move(*stored);
      } else if (!stored.error().isNotFound()) {
        return failWith(stored);
      }
      if (!preconditionHolds(condition, current)) {
        return PutOutcome{.preconditionFailed = true, .current = current.value_or(Settings{})};
      }
      auto written = putSettings(userID, document, device, now);
      if (!written) return failWith(written);
      if (auto committed = tx.commit(); !committed) return failWith(committed);
      return PutOutcome{.preconditionFailed = false, .current = std::move(*written)};
    });
  }

  Result<DevicePage> ListSessions(std::string_view userID, const DevicePageQuery& page) override {
    if (closed_) return std::unexpected(errClosed());
    const std::size_t limit = std::clamp<std::size_t>(page.limit, 1, kMaxDevicePage);
    // One row more than the page tells whether another page follows.
    const auto wanted = static_cast<std::int64_t>(limit + 1);
    const std::int64_t since = liveSince();
    auto rows = attempt([&] {
      if (!page.after) return db_.run(kDevicesFirst, userID, since, wanted);
      return db_.run(kDevicesAfter, userID, since, wanted,
                     page.after->LastUsedAt.time_since_epoch().count(),
                     page.after->CreatedAt.time_since_epoch().count(), page.after->ID);
    });
    if (!rows) return failWith(rows);
    DevicePage out;
    const int shown = std::min(rows->size(), static_cast<int>(limit));
    out.Devices.reserve(static_cast<std::size_t>(shown));
    for (int r = 0; r < shown; ++r) out.Devices.push_back(deviceOf(*rows, r, 0));
    if (rows->size() > shown) {
      const Device& last = out.Devices.back();
      out.Next = DeviceCursor{last.LastUsedAt, last.CreatedAt, last.ID};
    }
    return out;
  }

  Status DeleteSessionByID(std::string_view userID, std::string_view deviceID) override {
    if (closed_) return std::unexpected(errClosed());
    if (deviceID.size() != kDeviceIDLength) return std::unexpected(errNotFound());
    auto deleted = attempt([&] { return db_.run(kDeleteUserSession, userID, deviceID, liveSince()); });
    if (!deleted) return failWith(deleted);
    if (deleted->affected() == 0) return std::unexpected(errNotFound());
    return {};
  }

  Result<ExportedSessions> ExportSessions(std::string_view userID, std::int64_t after,
                                          std::size_t limit) override {
    if (closed_) return std::unexpected(errClosed());
    limit = std::clamp<std::size_t>(limit, 1, std::numeric_limits<int>::max() - 1);
    auto rows = attempt([&] {
      return db_.run(kExportSessions, userID, after, liveSince(),
                     static_cast<std::int64_t>(limit + 1));
    });
    if (!rows) return failWith(rows);
    ExportedSessions out;
    const int shown = std::min(rows->size(), static_cast<int>(limit));
    out.Devices.reserve(static_cast<std::size_t>(shown));
    for (int r = 0; r < shown; ++r) out.Devices.push_back(deviceOf(*rows, r, 1));
    if (rows->size() > shown) out.Next = rows->integer(shown - 1, 0);
    return out;
  }

  Result<Export> ExportUser(std::string_view userID) override {
    if (closed_) return std::unexpected(errClosed());
    return attempt([&]() -> Result<Export> {
      // The reads share one snapshot: a write committed meanwhile shows in none of them.
      Transaction tx(db_);
      if (auto began = tx.begin("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"); !began) {
        return failWith(began);
      }
      Export exported;
      auto user = readUser(userID);
      if (!user) return failWith(user);
      exported.User = std::move(*user);
      auto accounts = db_.run(kSelectAccounts, userID);
      if (!accounts) return failWith(accounts);
      for (int r = 0; r < accounts->size(); ++r) {
        exported.Accounts.push_back(LinkedAccount{accounts->text(r, 0), accounts->text(r, 1)});
      }
      if (auto settings = readSettings(userID); settings) {
        exported.Settings = std::move(*settings);
      } else if (!settings.error().isNotFound()) {
        return failWith(settings);
      }
      auto passkeys = listPasskeys(userID);
      if (!passkeys) return failWith(passkeys);
      exported.Passkeys = std::move(*passkeys);
      if (auto ended = tx.commit(); !ended) return failWith(ended);
      return exported;
    });
  }

  Result<std::string> PasskeyUserHandle(std::string_view userID) override {
    if (closed_) return std::unexpected(errClosed());
    return attempt([&]() -> Result<std::string> {
      auto found = db_.run(kSelectHandle, userID);
      if (!found) return failWith(found);
      if (!found->empty()) return found->text(0, 0);
      if (auto inserted = db_.run(kInsertHandle, userID, randomToken(32)); !inserted) {
        return failWith(inserted);
      }
      // Made now, or by another instance at the same moment: the one stored is the handle.
      found = db_.run(kSelectHandle, userID);
      if (!found) return failWith(found);
      if (found->empty()) return std::unexpected(errNotFound());
      return found->text(0, 0);
    });
  }

  Result<std::string> CreatePasskeyChallenge(const TokenHash& session) override {
    if (closed_) return std::unexpected(errClosed());
    std::string challenge = randomToken(32);
    const std::int64_t now = unixNow();
    auto inserted = attempt([&] {
      return db_.run(kInsertPasskeyChallenge, challenge, now, session.view(), liveSince());
    });
    if (!inserted) return failWith(inserted);
    if (inserted->affected() == 0) return std::unexpected(errNotFound());
    return challenge;
  }

  Result<PasskeyChallenge> TakePasskeyChallenge(const TokenHash& session,
                                                std::string_view challenge) override {
    if (closed_) return std::unexpected(errClosed());
    auto taken = attempt([&] { return db_.run(kTakePasskeyChallenge, challenge, session.view()); });
    if (!taken) return failWith(taken);
    if (taken->empty()) return std::unexpected(errNotFound());
    PasskeyChallenge record{taken->text(0, 0), fromUnix(taken->integer(0, 1))};
    if (now_() - record.CreatedAt > seconds(passkey_columns::kChallengeLifetime)) {
      return std::unexpected(errNotFound());
    }
    return record;
  }

  Result<std::optional<Passkey>> AddPasskey(const Passkey& passkey) override {
    namespace columns = passkey_columns;
    if (closed_) return std::unexpected(errClosed());
    Passkey stored = passkey;
    stored.ID = passkeyPublicID(passkey.CredentialID);
    stored.CreatedAt = fromUnix(unixNow());
    stored.LastUsedAt.reset();
    stored.UserHandle.clear();
    const std::string credential = columns::bytesText(passkey.CredentialID);
    return attempt([&]() -> Result<std::optional<Passkey>> {
      auto inserted =
          db_.run(kInsertPasskey, credential, stored.ID, passkey.UserID,
                  columns::bytesText(passkey.PublicKey),
                  static_cast<std::int64_t>(passkey.SignCount),
                  std::string_view(passkey.BackupEligible ? "true" : "false"),
                  std::string_view(passkey.BackedUp ? "true" : "false"),
                  columns::transportsText(passkey.Transports), passkey.Label,
                  stored.CreatedAt.time_since_epoch().count());
      if (!inserted) return failWith(inserted);
      if (inserted->affected() == 1) return stored;
      auto registered = db_.run(kPasskeyRegistered, credential);
      if (!registered) return failWith(registered);
      if (!registered->empty()) return std::optional<Passkey>();
      return std::unexpected(errNotFound());
    });
  }

  Result<std::vector<Passkey>> ListPasskeys(std::string_view userID) override {
    if (closed_) return std::unexpected(errClosed());
    return attempt([&] { return listPasskeys(userID); });
  }

  Status DeletePasskey(std::string_view userID, std::string_view passkeyID) override {
    if (closed_) return std::unexpected(errClosed());
    if (passkeyID.size() != kPasskeyIDLength) return std::unexpected(errNotFound());
    auto deleted = attempt([&] { return db_.run(kDeletePasskey, userID, passkeyID); });
    if (!deleted) return failWith(deleted);
    if (deleted->affected() == 0) return std::unexpected(errNotFound());
    return {};
  }

  Result<Passkey> FindPasskey(std::string_view credentialID) override {
    if (closed_) return std::unexpected(errClosed());
    const std::string credential = passkey_columns::bytesText(credentialID);
    auto found = attempt([&] { return db_.run(kFindPasskey, credential); });
    if (!found) return failWith(found);
    if (found->empty()) return std::unexpected(errNotFound());
    Passkey passkey = passkeyOf(*found, 0);
    passkey.UserHandle = found->text(0, 11);
    return passkey;
  }

  Status RecordPasskeyUse(std::string_view credentialID, std::uint32_t seenCount,
                          std::uint32_t newCount, bool backedUp) override {
    if (closed_) return std::unexpected(errClosed());
    const std::string credential = passkey_columns::bytesText(credentialID);
    const std::int64_t now = unixNow();
    auto updated = attempt([&] {
      return db_.run(kUsePasskey, static_cast<std::int64_t>(newCount),
                     std::string_view(backedUp ? "true" : "false"), now, credential,
                     static_cast<std::int64_t>(seenCount));
    });
    if (!updated) return failWith(updated);
    if (updated->affected() == 0) return std::unexpected(errNotFound());
    return {};
  }

 private:
  static Status status(const Result<Rows>& done) {
    if (!done) return std::unexpected(done.error());
    return {};
  }

  // Runs `op` again while it fails with a serialization failure or a deadlock (invariant 4).
  template <class Op>
  auto attempt(Op op) -> decltype(op()) {
    for (int n = 1;; ++n) {
      auto result = op();
      if (result || n == kAttempts || !db_.retryable()) return result;
      pause(n);
    }
  }

  // A few milliseconds, more after each failed attempt, spread so that the transactions that
  // collided do not meet again.
  void pause(int attempt) {
    std::uniform_int_distribution<int> micros(500, 2000 << std::min(attempt, 4));
    std::this_thread::sleep_for(std::chrono::microseconds(micros(jitter_)));
  }

  template <class Record>
  Result<Record> takeHandoff(const char* sql, std::string_view key, seconds lifetime) {
    if (closed_) return std::unexpected(errClosed());
    // One statement deletes and returns the row: of two instances taking it, one gets it.
    auto taken = attempt([&] { return db_.run(sql, key); });
    if (!taken) return failWith(taken);
    if (taken->empty()) return std::unexpected(errNotFound());
    Record record{taken->text(0, 0), taken->text(0, 1), taken->text(0, 2),
                  fromUnix(taken->integer(0, 3))};
    if (now_() - record.CreatedAt > lifetime) return std::unexpected(errNotFound());
    return record;
  }

  // Finds, links or creates the user of `id` and refreshes its profile, in one transaction;
  // returns the user id once committed. A known identity takes a read-committed transaction.
  // A new one is looked up again and linked or created in a serializable one: of two instances
  // that sign in the same new identity (or two identities with one verified e-mail) at once,
  // both cannot find nothing and create. One of them fails with a serialization failure, and
  // its next attempt (see attempt()) finds what the other made.
  Result<std::string> upsert(const Identity& id) {
    for (const bool creating : {false, true}) {
      Transaction tx(db_);
      if (auto began = tx.begin(creating ? "BEGIN ISOLATION LEVEL SERIALIZABLE" : "BEGIN");
          !began) {
        return failWith(began);
      }
      const std::int64_t now = unixNow();
      std::string userID;
      auto linked = db_.run(kFindAccount, id.Provider, id.Subject);
      if (!linked) return failWith(linked);
      if (!linked->empty()) {
        userID = linked->text(0, 0);
      } else if (!creating) {
        continue;  // rolled back; looked up again below, serializably
      } else {
        if (!id.Email.empty() && id.EmailVerified) {
          auto byEmail = db_.run(kFindUserByEmail, id.Email);
          if (!byEmail) return failWith(byEmail);
          if (!byEmail->empty()) userID = byEmail->text(0, 0);
        }
        if (userID.empty()) {
          userID = randomToken(12);
          if (auto inserted = db_.run(kInsertUser, userID, id.Email, id.Name, id.Avatar, now);
              !inserted) {
            return failWith(inserted);
          }
        }
        auto account = db_.run(kInsertAccount, id.Provider, id.Subject, userID, id.Email);
        if (!account) return failWith(account);
        if (account->affected() == 0) {
          return fail(ErrorKind::internal, "the account was linked by another transaction");
        }
      }
      if (auto refreshed = db_.run(kRefreshProfile, id.Email, id.Name, id.Avatar, now, userID);
          !refreshed) {
        return failWith(refreshed);
      }
      if (auto committed = tx.commit(); !committed) return failWith(committed);
      return userID;
    }
    return fail(ErrorKind::internal, "unreachable: the serializable round always returns");
  }

  Result<User> readUser(std::string_view id) {
    auto rows = fetch(kSelectUser, id);
    if (!rows) return failWith(rows);
    if (rows->empty()) return std::unexpected(errNotFound());
    return userFrom(*rows, 0);
  }

  // The user in columns `first` on (id, email, name, avatar, provider), a row per provider.
  static User userFrom(const Rows& rows, int first) {
    User user;
    user.ID = rows.text(0, first);
    user.Email = rows.text(0, first + 1);
    user.Name = rows.text(0, first + 2);
    user.Avatar = rows.text(0, first + 3);
    for (int r = 0; r < rows.size(); ++r) {
      if (!rows.null(r, first + 4)) user.Providers.push_back(rows.text(r, first + 4));
    }
    return user;
  }

  Result<Settings> readSettings(std::string_view userID) {
    auto rows = fetch(kSelectSettings, userID);
    if (!rows) return failWith(rows);
    if (rows->empty()) return std::unexpected(errNotFound());
    return Settings{rows->integer(0, 0), rows->text(0, 1), rows->text(0, 2),
                    fromUnix(rows->integer(0, 3))};
  }

  Result<Settings> putSettings(std::string_view userID, std::string_view document,
                               std::string_view device, std::int64_t now) {
    auto returned = db_.run(kPutSettings, userID, document, device, now);
    if (!returned) return failWith(returned);
    // No row: the user is gone (its account deleted after the caller looked it up).
    if (returned->empty()) return std::unexpected(errNotFound());
    return Settings{returned->integer(0, 0), {}, std::string(device), fromUnix(now)};
  }

  std::int64_t liveSince() const {
    return idleLimit_ ? unixNow() - *idleLimit_ : std::numeric_limits<std::int64_t>::min();
  }

  Result<std::vector<Passkey>> listPasskeys(std::string_view userID) {
    auto rows = db_.run(kListPasskeys, userID);
    if (!rows) return failWith(rows);
    std::vector<Passkey> passkeys;
    passkeys.reserve(static_cast<std::size_t>(rows->size()));
    for (int r = 0; r < rows->size(); ++r) passkeys.push_back(passkeyOf(*rows, r));
    return passkeys;
  }

  // The passkey in row `r` of the columns of kListPasskeys.
  static Passkey passkeyOf(const Rows& rows, int r) {
    namespace columns = passkey_columns;
    Passkey passkey;
    passkey.CredentialID = columns::bytesOf(rows.text(r, 0));
    passkey.ID = rows.text(r, 1);
    passkey.UserID = rows.text(r, 2);
    passkey.PublicKey = columns::bytesOf(rows.text(r, 3));
    passkey.SignCount = static_cast<std::uint32_t>(rows.integer(r, 4));
    passkey.BackupEligible = rows.text(r, 5) == "t";
    passkey.BackedUp = rows.text(r, 6) == "t";
    passkey.Transports = columns::transportsOf(rows.text(r, 7));
    passkey.Label = rows.text(r, 8);
    passkey.CreatedAt = fromUnix(rows.integer(r, 9));
    passkey.LastUsedAt = columns::lastUseOf(rows.integer(r, 10));
    return passkey;
  }

  // The device in row `r`, columns `first` on: device_id, device, created_at, last_used_at.
  static Device deviceOf(const Rows& rows, int r, int first) {
    return Device{rows.text(r, first), rows.text(r, first + 1), fromUnix(rows.integer(r, first + 2)),
                  fromUnix(rows.integer(r, first + 3))};
  }

  std::int64_t unixNow() const {
    return std::chrono::floor<seconds>(now_()).time_since_epoch().count();
  }

  std::int64_t unixMicros() const {
    return std::chrono::floor<std::chrono::microseconds>(now_()).time_since_epoch().count();
  }

  static std::string hexOf(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char c : bytes) {
      hex += kDigits[static_cast<unsigned char>(c) >> 4];
      hex += kDigits[static_cast<unsigned char>(c) & 0xf];
    }
    return hex;
  }

  // A read of a pipelined run (ReadBatch) and the statements it has asked for, in the order
  // asked; each kept where it is while the run lasts, since a pipeline answers it there.
  struct PipedRead {
    BatchedRead* read;
    std::vector<std::unique_ptr<Piped>> calls;
    bool missed = false;  // its latest run asked for a statement not answered yet
    bool done = false;    // its latest run needed nothing new: its result is the answer
    bool alone = false;   // it needs a statement no pipeline sends: it runs by itself
  };
  struct Touch {
    TokenHash session;
    std::int64_t now;
  };

  // Runs `read` once as a trial: no statement goes out (invariant 7).
  void tryRead(PipedRead& read) {
    read.missed = false;
    piping_ = &read;
    db_.refuse(true);
    struct Restore {
      PgConnStore& store;
      ~Restore() {
        store.db_.refuse(false);
        store.piping_ = nullptr;
      }
    };
    bool refused = false;
    {
      Restore restore{*this};
      read.read->serve(*this);
      refused = db_.refused();
    }
    if (refused) read.alone = true;
    if (!read.alone && !read.missed) read.done = true;
  }

  // `sql` with `args`: sent and awaited at once, or, in a pipelined read's trial run, the
  // answer its pipeline brought, or errPiped() while it has none yet (then asked for). An
  // answer that is a serialization failure or a deadlock (which attempt() would run again)
  // makes the read one to run by itself instead.
  template <class... Args>
  Result<Rows> fetch(const char* sql, const Args&... args) {
    if (!piping_) return db_.run(sql, args...);
    Params params;
    (params.add(args), ...);
    for (const auto& call : piping_->calls) {
      if (call->sql != sql || call->params.bytes() != params.bytes()) continue;
      if (!call->answer) {
        piping_->missed = true;
        return std::unexpected(errPiped());
      }
      if (!*call->answer && (call->state == "40001" || call->state == "40P01")) {
        piping_->alone = true;
        return std::unexpected(errPiped());
      }
      return *call->answer;
    }
    piping_->calls.push_back(std::make_unique<Piped>(Piped{sql, std::move(params), {}, {}}));
    piping_->missed = true;
    return std::unexpected(errPiped());
  }

  // Constant after construction.
  const std::function<system_clock::time_point()> now_;
  const std::optional<std::int64_t> idleLimit_;

  // Used on the owning pool thread only.
  PgConnection db_;
  std::minstd_rand jitter_;
  bool closed_ = false;
  int hitsSincePurge_ = 0;
  PipedRead* piping_ = nullptr;  // the read of a trial run (ReadBatch), or null
  std::vector<Touch> touches_;   // the refreshes the trial runs of a pipelined run put off
};

// The Store the service sees: a pool of connections, each a lane (StoreLanes) that a
// StoreQueue drives with a thread of its own. Called directly (tests, tools), each call takes
// a free connection for its length, on the calling thread, and waits for one when all are busy.
//
// Threads: every member may be called from any thread, except that nothing calls the pool
// itself while a queue holds its lanes, and Close must not be called from an operation.
class PgPool final : public Store, public StoreLanes {
 public:
  explicit PgPool(std::vector<std::unique_ptr<PgConnStore>> connections)
      : connections_(std::move(connections)) {
    MutexLock lock(mu_);
    for (auto& connection : connections_) free_.push_back(connection.get());
  }
  ~PgPool() override { (void)Close(); }

  Status Close() override {
    {
      MutexLock lock(mu_);
      if (closing_) return {};
      closing_ = true;
      // Calls in progress end first: their connections come back before they are closed.
      while (free_.size() < connections_.size()) returned_.wait(mu_);
    }
    for (auto& connection : connections_) (void)connection->Close();
    return {};
  }

  void ReleaseThread() override {}

  [[nodiscard]] std::size_t laneCount() const override { return connections_.size(); }
  [[nodiscard]] Store& lane(std::size_t i) override { return *connections_.at(i); }

  void expire() override {
    (void)call([](Store& store) -> Status {
      store.expire();
      return {};
    });
  }

  // Not the service's path (a queue runs each operation on a lane of its own): one after
  // another, each as its own operation's transactions, on one connection.
  void WriteBatch(std::span<BatchedWrite* const> writes) override {
    (void)call([&](Store& store) -> Status {
      store.WriteBatch(writes);
      return {};
    });
  }

  void ReadBatch(std::span<BatchedRead* const> reads) override {
    (void)call([&](Store& store) -> Status {
      store.ReadBatch(reads);
      return {};
    });
  }

  Result<std::string> CreateLogin(std::string_view provider, std::string_view challenge) override {
    return call([&](Store& s) { return s.CreateLogin(provider, challenge); });
  }
  Result<Login> TakeLogin(std::string_view state) override {
    return call([&](Store& s) { return s.TakeLogin(state); });
  }
  Result<std::string> CreateExchange(std::string_view userID, std::string_view challenge) override {
    return call([&](Store& s) { return s.CreateExchange(userID, challenge); });
  }
  Result<Exchange> TakeExchange(std::string_view code) override {
    return call([&](Store& s) { return s.TakeExchange(code); });
  }
  Result<User> UpsertUser(const Identity& id) override {
    return call([&](Store& s) { return s.UpsertUser(id); });
  }
  Result<User> GetUser(std::string_view id) override {
    return call([&](Store& s) { return s.GetUser(id); });
  }
  Status DeleteUser(std::string_view id) override {
    return call([&](Store& s) { return s.DeleteUser(id); });
  }
  Result<std::string> CreateSession(std::string_view userID, std::string_view device) override {
    return call([&](Store& s) { return s.CreateSession(userID, device); });
  }
  Result<User> UserForToken(const TokenHash& session) override {
    return call([&](Store& s) { return s.UserForToken(session); });
  }
  Status DeleteSession(const TokenHash& session) override {
    return call([&](Store& s) { return s.DeleteSession(session); });
  }
  Result<DevicePage> ListSessions(std::string_view userID, const DevicePageQuery& page) override {
    return call([&](Store& s) { return s.ListSessions(userID, page); });
  }
  Result<ExportedSessions> ExportSessions(std::string_view userID, std::int64_t after,
                                          std::size_t limit) override {
    return call([&](Store& s) { return s.ExportSessions(userID, after, limit); });
  }
  Status DeleteSessionByID(std::string_view userID, std::string_view deviceID) override {
    return call([&](Store& s) { return s.DeleteSessionByID(userID, deviceID); });
  }
  Result<Settings> GetSettings(std::string_view userID) override {
    return call([&](Store& s) { return s.GetSettings(userID); });
  }
  Result<Settings> PutSettings(std::string_view userID, std::string_view document,
                               std::string_view device) override {
    return call([&](Store& s) { return s.PutSettings(userID, document, device); });
  }
  Result<PutOutcome> PutSettingsIf(std::string_view userID, std::string_view document,
                                   std::string_view device,
                                   const Precondition& condition) override {
    return call([&](Store& s) { return s.PutSettingsIf(userID, document, device, condition); });
  }
  Result<Export> ExportUser(std::string_view userID) override {
    return call([&](Store& s) { return s.ExportUser(userID); });
  }
  Result<std::string> PasskeyUserHandle(std::string_view userID) override {
    return call([&](Store& s) { return s.PasskeyUserHandle(userID); });
  }
  Result<std::string> CreatePasskeyChallenge(const TokenHash& session) override {
    return call([&](Store& s) { return s.CreatePasskeyChallenge(session); });
  }
  Result<PasskeyChallenge> TakePasskeyChallenge(const TokenHash& session,
                                                std::string_view challenge) override {
    return call([&](Store& s) { return s.TakePasskeyChallenge(session, challenge); });
  }
  Result<std::optional<Passkey>> AddPasskey(const Passkey& passkey) override {
    return call([&](Store& s) { return s.AddPasskey(passkey); });
  }
  Result<std::vector<Passkey>> ListPasskeys(std::string_view userID) override {
    return call([&](Store& s) { return s.ListPasskeys(userID); });
  }
  Status DeletePasskey(std::string_view userID, std::string_view passkeyID) override {
    return call([&](Store& s) { return s.DeletePasskey(userID, passkeyID); });
  }
  Result<Passkey> FindPasskey(std::string_view credentialID) override {
    return call([&](Store& s) { return s.FindPasskey(credentialID); });
  }
  Status RecordPasskeyUse(std::string_view credentialID, std::uint32_t seenCount,
                          std::uint32_t newCount, bool backedUp) override {
    return call([&](Store& s) { return s.RecordPasskeyUse(credentialID, seenCount, newCount, backedUp); });
  }
  Result<HitDecision> AdmitHit(std::string_view key, std::size_t limit,
                               std::chrono::microseconds window) override {
    return call([&](Store& s) { return s.AdmitHit(key, limit, window); });
  }

 private:
  // Runs `op` on a free connection on this thread, waiting for one while all are busy.
  template <class Op>
  auto call(Op op) -> std::invoke_result_t<Op&, Store&> {
    PgConnStore* connection = nullptr;
    {
      MutexLock lock(mu_);
      while (!closing_ && free_.empty()) returned_.wait(mu_);
      if (closing_) return std::unexpected(errClosed());
      connection = free_.back();
      free_.pop_back();
    }
    // Back to the free list whatever `op` does, throwing included.
    struct Return {
      PgPool& pool;
      PgConnStore* connection;
      ~Return() {
        MutexLock lock(pool.mu_);
        pool.free_.push_back(connection);
        pool.returned_.notifyAll();
      }
    } giveBack{*this, connection};
    try {
      return op(*connection);
    } catch (const std::exception& e) {
      return std::unexpected(Error{ErrorKind::internal, e.what()});
    }
  }

  // Constant after construction.
  const std::vector<std::unique_ptr<PgConnStore>> connections_;

  Mutex mu_;
  CondVar returned_{mu_};  // a connection came back to free_
  bool closing_ GUARDED_BY(mu_) = false;
  // The connections no call holds: a call takes one for its length (invariant 1).
  std::vector<PgConnStore*> free_ GUARDED_BY(mu_);
};

}  // namespace

bool isPostgresURI(std::string_view db) {
  return db.starts_with("postgres://") || db.starts_with("postgresql://");
}

Result<std::unique_ptr<Store>> OpenPostgresStore(const std::string& uri, StoreOptions options,
                                                 PostgresOptions pool) {
  if (pool.poolSize < 1) return fail(ErrorKind::invalid, "the pool needs a connection");
  std::vector<std::unique_ptr<PgConnStore>> connections;
  for (std::size_t i = 0; i < pool.poolSize; ++i) {
    auto store = std::make_unique<PgConnStore>(uri, options, pool.timeout);
    if (auto connected = store->connect(); !connected) return failWith(connected);
    if (i == 0) {
      if (auto applied = store->applySchema(); !applied) return failWith(applied);
    }
    connections.push_back(std::move(store));
  }
  return std::make_unique<PgPool>(std::move(connections));
}

}  // namespace vantrelle
