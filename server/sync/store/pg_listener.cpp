#include "store/pg_listener.hpp"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/log.hpp"

namespace vantrelle {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Payloads per NOTIFY statement at most, and their bytes: one statement, one transaction.
constexpr std::size_t kBatchPayloads = 64;
constexpr std::size_t kBatchBytes = 64 * 1024;

// libpq's message on one line: its lines joined by a space, the last line break dropped.
std::string trimmed(const char* message) {
  std::string text;
  for (const char* c = message ? message : ""; *c != '\0'; ++c) {
    if (*c == '\n' || *c == '\t') {
      if (!text.empty() && text.back() != ' ') text += ' ';
    } else {
      text += *c;
    }
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

void logNotice(void*, const char* message) { logf("数据库提示：{}", trimmed(message)); }

// "SELECT pg_notify($1,$2),pg_notify($1,$3),…" for `count` payloads.
std::string notifyStatement(std::size_t count) {
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) sql += ',';
    sql += "pg_notify($1,$" + std::to_string(i + 2) + ")";
  }
  return sql;
}

}  // namespace

// One connection's life on the channel's thread: connect, LISTEN, then send and receive until
// the connection is lost or the channel stops.
class PgListener::Session {
 public:
  enum class End { lost, stopping };

  explicit Session(PgListener& channel) : channel_(channel) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (conn_) PQfinish(conn_);
  }

  [[nodiscard]] const std::string& why() const { return why_; }

  // Connects and LISTENs; false (with why()) when either failed or the channel is stopping.
  bool open() {
    const PgListenerOptions& o = channel_.options_;
    std::vector<const char*> keys{"dbname"};
    std::vector<const char*> values{o.uri.c_str()};
    if (!o.applicationName.empty()) {
      keys.push_back("application_name");
      values.push_back(o.applicationName.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    conn_ = PQconnectStartParams(keys.data(), values.data(), 1);
    if (!conn_) return failed("out of memory for a database connection");
    if (PQstatus(conn_) == CONNECTION_BAD) return failed(PQerrorMessage(conn_));
    const auto deadline = steady_clock::now() + o.timeout;
    for (PostgresPollingStatusType polled = PGRES_POLLING_WRITING;;) {
      if (polled == PGRES_POLLING_OK) break;
      if (polled == PGRES_POLLING_FAILED) return failed(PQerrorMessage(conn_));
      const Ready ready = wait(polled == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline);
      if (ready == Ready::stopping) return failed("stopping");
      if (ready == Ready::late) return failed("connecting took too long");
      if (ready == Ready::woken) continue;
      polled = PQconnectPoll(conn_);
    }
    if (PQsetnonblocking(conn_, 1) != 0) return failed(PQerrorMessage(conn_));
    PQsetNoticeProcessor(conn_, &logNotice, nullptr);
    char* channel = PQescapeIdentifier(conn_, o.channel.data(), o.channel.size());
    if (!channel) return failed(PQerrorMessage(conn_));
    const std::string sql = "SET statement_timeout = " + std::to_string(o.timeout.count()) +
                            "; SET client_min_messages = warning; LISTEN " + channel;
    PQfreemem(channel);
    if (!PQsendQuery(conn_, sql.c_str())) return failed(PQerrorMessage(conn_));
    busy_ = true;
    deadline_ = steady_clock::now() + o.timeout;
    // The answer, read by the same loop that serves the connection afterwards.
    while (busy_) {
      if (auto end = step(); end) return failed(why_.empty() ? "stopping" : why_);
    }
    return ok_;
  }

  // Sends what is queued, resending `inFlight` first, and delivers notifications until the
  // connection is lost or the channel stops. `inFlight` keeps the payloads of a statement
  // that did not finish.
  End serve(std::deque<std::string>& inFlight) {
    inFlight_ = &inFlight;
    heard_ = steady_clock::now();
    for (;;) {
      if (!busy_) begin();
      if (auto end = step(); end) return *end;
    }
  }

 private:
  enum class Ready { socket, woken, late, stopping };

  bool failed(std::string why) {
    why_ = trimmed(why.c_str());
    return false;
  }

  // Starts the next statement: the payloads in flight or the next batch of the queue, else a
  // ping when the connection has been quiet too long.
  void begin() {
    if (inFlight_->empty()) {
      MutexLock lock(channel_.mu_);
      std::size_t bytes = 0;
      if (channel_.overflowed_) {
        channel_.overflowed_ = false;
        inFlight_->push_back(channel_.options_.overflow);
      }
      while (!channel_.queued_.empty() && inFlight_->size() < kBatchPayloads &&
             bytes + channel_.queued_.front().size() <= kBatchBytes) {
        bytes += channel_.queued_.front().size();
        inFlight_->push_back(std::move(channel_.queued_.front()));
        channel_.queued_.pop_front();
      }
    }
    const auto now = steady_clock::now();
    if (!inFlight_->empty()) {
      std::vector<const char*> params{channel_.options_.channel.c_str()};
      for (const std::string& payload : *inFlight_) params.push_back(payload.c_str());
      const std::string sql = notifyStatement(inFlight_->size());
      if (!PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr,
                             params.data(), nullptr, nullptr, 0)) {
        lose(PQerrorMessage(conn_));
        return;
      }
      sending_ = true;
    } else if (now - heard_ >= channel_.options_.ping) {
      if (!PQsendQuery(conn_, "")) {
        lose(PQerrorMessage(conn_));
        return;
      }
      sending_ = false;
    } else {
      return;
    }
    busy_ = true;
    deadline_ = now + channel_.options_.timeout;
  }

  // One wait and what it brought; an end when the connection is lost or the channel stops.
  std::optional<End> step() {
    if (!why_.empty()) return End::lost;  // lost while starting a statement
    short events = POLLIN;
    const int flushed = PQflush(conn_);
    if (flushed < 0) return lose(PQerrorMessage(conn_));
    if (flushed == 1) events |= POLLOUT;
    const auto until = busy_ ? deadline_ : heard_ + channel_.options_.ping;
    switch (wait(events, until)) {
      case Ready::stopping:
        return End::stopping;
      case Ready::woken:
        return std::nullopt;  // something to send, perhaps
      case Ready::late:
        if (busy_) {
          return lose("the database did not answer within " +
                      std::to_string(channel_.options_.timeout.count()) + " ms");
        }
        return std::nullopt;  // time for a ping
      case Ready::socket:
        break;
    }
    if (!PQconsumeInput(conn_)) return lose(PQerrorMessage(conn_));
    heard_ = steady_clock::now();
    deliver();
    while (busy_ && !PQisBusy(conn_)) {
      PGresult* result = PQgetResult(conn_);
      if (!result) {
        busy_ = false;
        // Sent, or refused by the server; one lost with the connection goes out again.
        if (sending_ && inFlight_ && PQstatus(conn_) != CONNECTION_BAD) inFlight_->clear();
        break;
      }
      const auto status = PQresultStatus(result);
      if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK &&
          status != PGRES_EMPTY_QUERY) {
        const std::string message = trimmed(PQresultErrorMessage(result));
        ok_ = false;
        if (PQstatus(conn_) != CONNECTION_BAD) {
          // The server refused the statement itself: sending it again would not help.
          logf("事件通道语句失败：{}", message);
          if (!inFlight_) why_ = message;  // the LISTEN
        }
      }
      PQclear(result);
    }
    deliver();
    if (PQstatus(conn_) == CONNECTION_BAD) return lose(PQerrorMessage(conn_));
    if (!busy_ && !inFlight_ && !why_.empty()) return End::lost;  // the LISTEN failed
    return std::nullopt;
  }

  void deliver() {
    while (PGnotify* notified = PQnotifies(conn_)) {
      if (channel_.handlers_.message) channel_.handlers_.message(notified->extra);
      PQfreemem(notified);
    }
  }

  End lose(std::string why) {
    why_ = trimmed(why.c_str());
    if (why_.empty()) why_ = "connection lost";
    ok_ = false;
    return End::lost;
  }

  // Waits for `events` on the socket, the wake descriptor or `deadline`.
  Ready wait(short events, steady_clock::time_point deadline) {
    for (;;) {
      {
        MutexLock lock(channel_.mu_);
        if (channel_.stopping_) return Ready::stopping;
      }
      const auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now()).count();
      if (left <= 0) return Ready::late;
      pollfd fds[2] = {{PQsocket(conn_), events, 0}, {channel_.wakeFd_, POLLIN, 0}};
      const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1 << 30)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Ready::socket;  // let libpq meet and report the fault
      }
      if (n == 0) continue;
      if (fds[1].revents != 0) {
        std::uint64_t count = 0;
        (void)::read(channel_.wakeFd_, &count, sizeof count);
        if (fds[0].revents == 0) return Ready::woken;
      }
      if (fds[0].revents != 0) return Ready::socket;
    }
  }

  PgListener& channel_;
  PGconn* conn_ = nullptr;
  std::deque<std::string>* inFlight_ = nullptr;  // null while LISTENing
  bool busy_ = false;     // a statement is on the wire
  bool sending_ = false;  // and it carries inFlight_
  bool ok_ = true;        // the LISTEN succeeded
  steady_clock::time_point deadline_{};
  steady_clock::time_point heard_{};  // the last time the server said anything
  std::string why_;
};

PgListener::PgListener(PgListenerOptions options) : options_(std::move(options)) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

PgListener::~PgListener() {
  stop();
  ::close(wakeFd_);
}

void PgListener::start(Handlers handlers) {
  {
    MutexLock lock(mu_);
    if (started_ || stopping_) return;
    started_ = true;
  }
  handlers_ = std::move(handlers);
  thread_ = std::thread([this] { run(); });
}

void PgListener::send(std::string payload) {
  {
    MutexLock lock(mu_);
    if (stopping_) return;
    if (queued_.size() >= kMaxQueuedPayloads) {
      if (!overflowed_) logf("事件通道积压超过 {} 条，改为通知其他实例全部重读", kMaxQueuedPayloads);
      queued_.clear();
      overflowed_ = true;
    }
    queued_.push_back(std::move(payload));
  }
  wakeThread();
}

void PgListener::stop() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  changed_.notifyAll();
  wakeThread();
  if (thread_.joinable()) thread_.join();
}

std::size_t PgListener::listens() const {
  MutexLock lock(mu_);
  return listens_;
}

bool PgListener::waitForListening(bool listening, std::chrono::milliseconds limit) const {
  const auto until = steady_clock::now() + limit;
  MutexLock lock(mu_);
  while (listening_ != listening) {
    if (changed_.waitUntil(mu_, until) == std::cv_status::timeout) return listening_ == listening;
  }
  return true;
}

bool PgListener::waitForListens(std::size_t count, std::chrono::milliseconds limit) const {
  const auto until = steady_clock::now() + limit;
  MutexLock lock(mu_);
  while (listens_ < count) {
    if (changed_.waitUntil(mu_, until) == std::cv_status::timeout) return listens_ >= count;
  }
  return true;
}

void PgListener::wakeThread() {
  const std::uint64_t one = 1;
  (void)::write(wakeFd_, &one, sizeof one);
}

void PgListener::run() {
  milliseconds backoff{};
  std::deque<std::string> inFlight;
  for (;;) {
    Session session(*this);
    if (session.open()) {
      backoff = {};
      {
        MutexLock lock(mu_);
        ++listens_;
        listening_ = true;
      }
      changed_.notifyAll();
      if (handlers_.listening) handlers_.listening();
      const Session::End end = session.serve(inFlight);
      {
        MutexLock lock(mu_);
        listening_ = false;
      }
      changed_.notifyAll();
      if (end == Session::End::stopping) return;
      logf("事件通道连接中断：{}", session.why());
    } else if (session.why() != "stopping") {
      logf("事件通道连接失败：{}", session.why());
    }
    // A first pause even after a loss, so a server that drops every new connection is not
    // hammered.
    backoff = backoff.count() == 0 ? options_.firstBackoff
                                   : std::min(backoff * 2, options_.mostBackoff);
    const auto until = steady_clock::now() + backoff;
    MutexLock lock(mu_);
    while (!stopping_) {
      // The wake descriptor is not read here: the next session's first wait drains it.
      if (changed_.waitUntil(mu_, until) == std::cv_status::timeout) break;
    }
    if (stopping_) return;
  }
}

}  // namespace vantrelle
