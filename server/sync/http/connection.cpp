#include "http/connection.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <tuple>

#include "core/metrics.hpp"

namespace vantrelle::httpd {

// Each connection is one allocation of make_shared: its 16-byte control block and the
// connection. jemalloc's size classes step by 128 bytes here (768, 896, 1,024), so every byte
// over 752 would cost each idle connection 128 more.
static_assert(sizeof(Connection) <= 752, "a connection has outgrown its allocation class");
static_assert(kFirstRead <= UINT16_MAX);

namespace {

constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::size_t kProbeSize = 4096;
constexpr std::chrono::milliseconds kLingerTime{2000};
constexpr std::size_t kLingerBytes = 1024 * 1024;
// The most of a body one read takes. A body is held once, in the request, where the parser
// puts what the read buffer brings; the buffer stays this size, not another copy of the body.
constexpr std::size_t kBodyRead = 8 * 1024;

std::string peerText(const tcp::endpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  if (address.is_v6()) {
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) {
      return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string() + ":" +
             std::to_string(endpoint.port());
    }
    return "[" + v6.to_string() + "]:" + std::to_string(endpoint.port());
  }
  return address.to_string() + ":" + std::to_string(endpoint.port());
}


// The answer when a handler failed or its answer could not be put on the wire.
Response internalError() {
  Response w;
  w.status = 500;
  w.set("Content-Type", "text/plain; charset=utf-8");
  w.set("Cache-Control", "no-store");
  w.set("X-Content-Type-Options", "nosniff");
  w.body = "500 Internal Server Error\n";
  return w;
}


// Keeps the path and query of a request-target (also of one in absolute form).
void splitTarget(std::string_view target, Request& request) {
  if (!target.starts_with('/') && target.find("://") != std::string_view::npos) {
    const std::size_t scheme = target.find("://");
    const std::size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  const std::size_t mark = target.find('?');
  request.path = std::string(target.substr(0, mark));
  request.query = mark == std::string_view::npos ? std::string() : std::string(target.substr(mark + 1));
}


// Beast keeps a field's name and value in 16-bit offsets, and refuses longer ones by throwing.
constexpr std::size_t kLongestField = 65535 - 2;

// Beast's trimming of a field value: spaces and tabs at either end go.
std::string_view trimmed(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

void appendNumber(std::string& out, std::uint64_t n) {
  char digits[20];
  std::size_t at = sizeof digits;
  do {
    digits[--at] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  out.append(digits + at, sizeof digits - at);
}

// The most of a head's scratch kept between answers.
constexpr std::size_t kKeptHead = 16 * 1024;

// The thread's scratch for answer heads; a head that cannot be written at once is copied out.
std::string& headScratch() {
  thread_local std::string head = [] {
    std::string made;
    made.reserve(1024);
    return made;
  }();
  return head;
}

}  // namespace

bool plainHead(const Response& w, bool closeAfter, std::string& out) {
  using namespace std::string_view_literals;
  if (w.status < 100 || w.status > 999) return false;
  out.clear();
  out.append("HTTP/1.1 "sv);
  appendNumber(out, static_cast<std::uint64_t>(w.status));
  out.push_back(' ');
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(w.status));
  out.append(reason.data(), reason.size());
  out.append("\r\n"sv);
  bool dated = false;
  for (const Header& h : w.headers) {
    if (h.name.size() > kLongestField || h.value.size() > kLongestField) return false;
    if (equalsIgnoreCase(h.name, "Content-Length") || equalsIgnoreCase(h.name, "Transfer-Encoding") ||
        equalsIgnoreCase(h.name, "Connection")) {
      return false;
    }
    if (!dated && equalsIgnoreCase(h.name, "Date")) dated = true;
    out.append(h.name);
    out.append(": "sv);
    out.append(trimmed(h.value));
    out.append("\r\n"sv);
  }
  if (!dated) out.append(httpDateLine());
  const bool bodiless = w.status / 100 == 1 || w.status == 204 || w.status == 304;
  if (!bodiless) {
    out.append("Content-Length: "sv);
    appendNumber(out, w.body.size());
    out.append("\r\n"sv);
  }
  if (closeAfter) out.append("Connection: close\r\n"sv);
  out.append("\r\n"sv);
  return true;
}

void buildAnswer(Answer& res, Response w, bool closeAfter, bool headOnly) {
  res.version(11);
  res.result(static_cast<unsigned>(w.status));
  for (const Header& h : w.headers) res.insert(h.name, h.value);
  if (res.count(bhttp::field::date) == 0) res.set(bhttp::field::date, httpDate());
  // 1xx, 204 and 304 answers end with their head: no body, and no length to announce one.
  const bool bodiless = w.status / 100 == 1 || w.status == 204 || w.status == 304;
  if (bodiless) {
    res.erase(bhttp::field::content_length);
    res.erase(bhttp::field::transfer_encoding);
  } else {
    const std::size_t length = w.body.size();
    res.body() = std::move(w.body);
    res.prepare_payload();
    if (headOnly) {
      res.body().clear();
      if (length > 0) res.content_length(length);
    }
  }
  res.keep_alive(!closeAfter);
}

Connection::Connection(ConnectionHost& server, tcp::socket socket)
    : server_(server),
      socket_(std::move(socket)),
      acceptedAt_(Clock::now()),
      probes_(&asio::use_service<ProbeBatch>(
          asio::query(socket_.get_executor(), asio::execution::context))) {
  if (Metrics* m = server_.options.metrics) m->connectionOpened();
}

Connection::~Connection() {
  if (Metrics* m = server_.options.metrics) m->connectionClosed();
  if (self) server_.connectionEnded(*self);
}

void Connection::start(const std::shared_ptr<Connection>& me) {
  asio::dispatch(me->socket_.get_executor(), [me] {
    me->guard([&] {
      beast::error_code ec;
      // The watch on the socket while a handler runs reads what it finds without waiting.
      me->socket_.non_blocking(true, ec);
      const tcp::endpoint endpoint = me->socket_.remote_endpoint(ec);
      me->peer_ = ec ? std::string() : peerText(endpoint);
      me->watch();
      me->awaitRequest(true);
    });
  });
}

void Connection::closeIfIdle() {
  asio::dispatch(socket_.get_executor(), [me = shared_from_this()] {
    me->guard([&] {
      const bool waiting =
          me->phase_ == Phase::waiting || me->phase_ == Phase::stream ||
          (me->phase_ == Phase::head && (!me->reader_ || !me->reader_->started()) &&
           (!me->buffer_ || me->buffer_->size() == 0));
      if (waiting) me->close();
    });
  });
}

void Connection::awaitRequest(bool first) {
  phase_ = Phase::waiting;
  // A stop that came while the last answer was written found the connection busy.
  if (!first && server_.stopping.load()) return close();
  const auto& o = server_.options;
  setDeadline(first ? acceptedAt_ + std::min(o.readHeaderTimeout, o.readTimeout)
                    : Clock::now() + o.idleTimeout);
  socket_.async_receive(
      asio::buffer(firstRead_),
      exactly([me = shared_from_this(), first](beast::error_code ec, std::size_t n) {
        me->guard([&] {
          if (ec || me->closed_) return me->close();
          me->requestStart_ = first ? me->acceptedAt_ : Clock::now();
          me->firstReadSize_ = static_cast<std::uint16_t>(n);  // at most kFirstRead
          spawn(me);
        });
      }));
}

void Connection::spawn(const std::shared_ptr<Connection>& me) {
  asio::co_spawn(me->socket_.get_executor(), serve(me), [me](std::exception_ptr thrown) {
    // serve catches what its steps throw; this is what escaped even that.
    if (thrown) logThrown("连接异常", thrown);
    me->guard([&] {
      if (thrown || me->closed_) return me->close();
      if (me->streaming_) return;  // the stream's turns own the connection now
      me->awaitRequest(false);
    });
  });
}

asio::awaitable<void> Connection::serve(std::shared_ptr<Connection> me) {
  try {
    while (!me->closed_) {
      Next next = co_await me->serveOne();
      // Sent from here, so that a stream holds none of the request's coroutine frames; once
      // its head is out, this coroutine ends too, and the stream runs in turns.
      if (next == Next::stream) next = co_await me->sendStreamHead();
      if (next == Next::stream) {
        me->beginStream();
        co_return;
      }
      if (next == Next::close) break;
      if (next == Next::finish || me->server_.stopping.load() || me->clientGone_) {
        co_await me->linger();
        break;
      }
      if (me->buffered() == 0) {
        BufferPool::give(me->buffer_);
        co_return;
      }
      me->requestStart_ = Clock::now();  // a pipelined request is already here
    }
  } catch (...) {
    logThrown("连接异常", std::current_exception());
  }
  me->close();
}

asio::awaitable<Connection::Next> Connection::serveOne() {
  if (!buffer_) buffer_ = BufferPool::take(RequestReader::bufferSize(server_.limits));
  if (firstReadSize_ > 0) {
    // The buffer is empty here: bytes of a pipelined request would have kept it, and the
    // wait that read these only runs with nothing buffered.
    buffer_->commit(asio::buffer_copy(buffer_->prepare(firstReadSize_),
                                      asio::buffer(firstRead_.data(), firstReadSize_)));
    firstReadSize_ = 0;
  }
  reader_ = std::make_unique<RequestReader>(server_.limits);
  request_ = std::make_unique<Request>();
  const Next next = co_await readAndAnswer();
  request_.reset();
  reader_.reset();
  cancel_ = std::stop_source(std::nostopstate);
  co_return next;
}

asio::awaitable<Connection::Next> Connection::readAndAnswer() {
  const auto& o = server_.options;
  phase_ = Phase::head;
  setDeadline(requestStart_ + std::min(o.readHeaderTimeout, o.readTimeout));
  while (true) {
    const RequestReader::Step step = reader_->readHead(*buffer_);
    if (step.outcome == Outcome::done) break;
    if (step.outcome == Outcome::refused) co_return co_await refuse(step.status);
    if (step.outcome != Outcome::more) co_return Next::close;
    if (const Next got = co_await readMore(kReadSize, true); got != Next::keep) co_return got;
  }
  headEnd_ = Clock::now();
  RequestReader::Parser& parser = reader_->parser();
  Request& request = *request_;
  {
    auto& head = parser.get();
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    splitTarget(request.target, request);
    request.headers.reserve(static_cast<std::size_t>(std::distance(head.begin(), head.end())));
    for (const auto& field : head) {
      request.headers.push_back(Header{std::string(field.name_string()), std::string(field.value())});
    }
  }
  request.peer = peer_;
  keepAlive_ = reader_->keepAlive();
  http10_ = parser.get().version() < 11;

  // Phase 2a: the service's check of the head.
  setDeadline(requestStart_ + o.readTimeout);
  bool admitted = true;
  bool checkFailed = false;
  if (server_.admit) {
    phase_ = Phase::admit;
    try {
      admitted = co_await server_.admit(request);
    } catch (...) {
      logThrown("内部错误", std::current_exception());
      admitted = false;
      checkFailed = true;
    }
    if (closed_) co_return Next::close;
  }

  const std::size_t limit = server_.bodyLimit(request);
  const auto length = parser.content_length();
  if (!admitted) {
    // The answer does not depend on the body, which is left unread; it would be taken for
    // the next request.
    if (!parser.is_done()) keepAlive_ = false;
  } else if (!parser.is_done() && length && *length > limit) {
    request.bodyTooLarge = true;
    keepAlive_ = false;  // the unread body would be taken for the next request
  } else if (!parser.is_done()) {
    reader_->limitBody(limit);
    if (expectsContinue()) {
      setDeadline(headEnd_ + o.writeTimeout);
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), kNoThrow);
      if (ec) co_return Next::close;
    }
    phase_ = Phase::body;
    setDeadline(requestStart_ + o.readTimeout);
    // A buffer grown for a large head (or kept from one) is let go while it is empty.
    if (buffer_->size() == 0 && buffer_->capacity() > kBodyRead) buffer_->shrink_to_fit();
    while (true) {
      const RequestReader::Step step = reader_->readBody(*buffer_);
      if (step.outcome == Outcome::done) break;
      if (step.outcome == Outcome::bodyTooLarge) {
        request.bodyTooLarge = true;
        keepAlive_ = false;
        break;
      }
      if (step.outcome == Outcome::refused) co_return co_await refuse(step.status);
      if (step.outcome != Outcome::more) co_return Next::close;
      if (const Next got = co_await readMore(kBodyRead, false); got != Next::keep) co_return got;
    }
  }
  request.body = std::move(parser.get().body());

  // Phase 4: the handler.
  phase_ = Phase::handler;
  cancel_ = std::stop_source{};
  request.cancel = cancel_.get_token();
  headOnly_ = request.method == "HEAD";
  setDeadline(Clock::time_point::max());
  probeSoon();
  Response w;
  try {
    if (checkFailed) {
      w = internalError();
    } else {
      co_await server_.handle(request, w);
    }
  } catch (...) {
    logThrown("内部错误", std::current_exception());
    w = internalError();
  }
  if (w.stream) {
    if (!closed_ && !clientGone_ && Clock::now() < headEnd_ + o.writeTimeout) {
      streamed_ = std::make_unique<Response>(std::move(w));
      co_return Next::stream;
    }
    w.stream = nullptr;  // what the producer holds goes with the answer it will not send
  }
  stopProbe();
  // An answer ready after the write limit is not sent: the client has been told nothing,
  // and the limit bounds the end of the answer.
  if (closed_ || Clock::now() >= headEnd_ + o.writeTimeout) co_return Next::close;

  // Phase 5: the answer. A client that half-closed may still read it; it is sent, then the
  // connection ends.
  phase_ = Phase::write;
  const bool closeAfter = !keepAlive_ || server_.stopping.load() || clientGone_;
  setDeadline(headEnd_ + o.writeTimeout);
  std::string& head = headScratch();
  bool plain = false;
  try {
    plain = plainHead(w, closeAfter, head);
  } catch (...) {
    // Out of memory for the head: Beast's way below answers, or fails, as it would have.
  }
  if (plain) {
    const bool bodiless = w.status / 100 == 1 || w.status == 204 || w.status == 304;
    const std::string_view body = bodiless || headOnly_ ? std::string_view() : w.body;
    // Head and body in one gather write; what the socket takes at once (a small answer
    // always) needs no turn of the event loop.
    const std::array<asio::const_buffer, 2> whole{asio::buffer(head), asio::buffer(body)};
    beast::error_code ec;
    const std::size_t sent = asio::write(socket_, whole, ec);
    if (ec == asio::error::would_block) {
      // The scratch is the thread's: the rest of the head waits in this frame.
      const std::string headLeft = head.substr(std::min(sent, head.size()));
      const std::size_t bodySent = sent > head.size() ? sent - head.size() : 0;
      const std::array<asio::const_buffer, 2> left{asio::buffer(headLeft),
                                                   asio::buffer(body.substr(bodySent))};
      std::tie(ec, std::ignore) = co_await asio::async_write(socket_, left, kNoThrow);
    }
    // A head grown large for one answer is not kept for the thread's life.
    if (head.capacity() > kKeptHead) std::string().swap(head);
    if (ec) co_return Next::close;
    co_return closeAfter ? Next::finish : Next::keep;
  }
  co_return co_await writeThroughBeast(std::move(w), closeAfter);
}

asio::awaitable<Connection::Next> Connection::writeThroughBeast(Response w, bool closeAfter) {
  const auto& o = server_.options;
  std::optional<Answer> answer;
  try {
    answer.emplace();
    buildAnswer(*answer, std::move(w), closeAfter, headOnly_);
  } catch (...) {
    // A header Beast will not hold (a field of 64 KiB or more), or a status it rejects.
    logThrown("无法写出响应", std::current_exception());
    answer.emplace();
    buildAnswer(*answer, internalError(), closeAfter, headOnly_);
  }
  setDeadline(headEnd_ + o.writeTimeout);
  // What the socket takes at once is written without a turn of the event loop; only the rest
  // is awaited.
  bhttp::response_serializer<bhttp::string_body> out(*answer);
  beast::error_code ec;
  while (!ec && !out.is_done()) bhttp::write_some(socket_, out, ec);
  if (ec == asio::error::would_block) {
    std::tie(ec, std::ignore) = co_await bhttp::async_write(socket_, out, kNoThrow);
  }
  if (ec) co_return Next::close;
  co_return closeAfter ? Next::finish : Next::keep;
}

bool Connection::expectsContinue() {
  auto& head = reader_->parser().get();
  if (head.version() < 11) return false;
  const auto found = head.find(bhttp::field::expect);
  if (found == head.end()) return false;
  std::string value(found->value());
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return value == "100-continue";
}

asio::awaitable<Connection::Next> Connection::readMore(std::size_t most, bool now) {
  const std::size_t room = buffer_->max_size() - buffer_->size();
  if (room == 0) co_return co_await refuse(400);
  const auto space = buffer_->prepare(std::min(room, most));
  beast::error_code ec = asio::error::would_block;
  std::size_t n = 0;
  if (now) n = socket_.read_some(space, ec);
  if (ec == asio::error::would_block) {
    std::tie(ec, n) = co_await socket_.async_read_some(space, kNoThrow);
  }
  buffer_->commit(n);
  co_return ec || closed_ ? Next::close : Next::keep;
}

void Connection::probe() {
  if (closed_ || clientGone_ || buffered() > 0) return;
  const unsigned round = ++probeRound_;
  watching_ = true;
  socket_.async_wait(tcp::socket::wait_read,
                     exactly([me = shared_from_this(), round](beast::error_code ec) {
                       me->guard([&] { me->onProbe(round, ec); });
                     }));
}

void Connection::probeSoon() {
  const unsigned round = ++probeRound_;
  ProbeBatch& batch = *probes_;
  batch.due.emplace_back(weak_from_this(), round);
  if (batch.due.size() > 1) return;  // the turn posted for the first takes this one too
  try {
    asio::post(socket_.get_executor(), [&batch] { probeDue(batch); });
  } catch (...) {
    batch.due.clear();  // no turn is coming for them; the next one posts again
    throw;
  }
}

void Connection::probeDue(ProbeBatch& batch) {
  batch.running.swap(batch.due);
  for (const auto& entry : batch.running) {
    const std::shared_ptr<Connection> me = entry.first.lock();
    if (!me) continue;
    const unsigned round = entry.second;
    me->guard([&] {
      if (round == me->probeRound_) me->probe();
    });
  }
  batch.running.clear();
}

void Connection::onProbe(unsigned round, beast::error_code ec) {
  if (round != probeRound_ || closed_) return;  // the handler has finished
  watching_ = false;
  if (!ec && !buffer_) {
    // A stream runs; nothing the client sends can be a request of this connection any more.
    std::array<char, 512> sink;
    const std::size_t n = socket_.read_some(asio::buffer(sink), ec);
    if (ec == asio::error::would_block || (!ec && n > 0)) return probe();
  } else if (!ec) {
    const std::size_t room = buffer_->max_size() - buffer_->size();
    const std::size_t n = socket_.read_some(buffer_->prepare(std::min(room, kProbeSize)), ec);
    buffer_->commit(n);
    if (ec == asio::error::would_block) return probe();
    if (!ec) return;  // the next request has begun
  }
  clientGone_ = true;
  cancel_.request_stop();
  if (phase_ == Phase::stream && !turning_) endStream();
}

void Connection::stopProbe() {
  ++probeRound_;
  if (!watching_) return;
  watching_ = false;
  beast::error_code ec;
  socket_.cancel(ec);  // only the watch is pending at this point
}

asio::awaitable<Connection::Next> Connection::refuse(unsigned code) {
  phase_ = Phase::write;
  const auto status = static_cast<bhttp::status>(code);
  Answer res;
  res.version(11);
  res.result(status);
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set(bhttp::field::date, httpDate());
  res.body() = std::to_string(code) + " " + std::string(bhttp::obsolete_reason(status)) + "\n";
  res.prepare_payload();
  res.keep_alive(false);
  if (Metrics* m = server_.options.metrics) {
    // No handler saw this request, so no route counted it. The method is known when the
    // request line was read (else it counts as "other").
    m->request(m->unmatched(), reader_->parser().get().method_string(), static_cast<int>(code),
               Clock::now() - requestStart_);
  }
  setDeadline(Clock::now() + server_.options.writeTimeout);
  auto [ec, n] = co_await bhttp::async_write(socket_, res, kNoThrow);
  co_return ec ? Next::close : Next::finish;
}

asio::awaitable<void> Connection::linger() {
  if (closed_) co_return;
  phase_ = Phase::linger;
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  BufferPool::give(buffer_);
  setDeadline(Clock::now() + kLingerTime);
  auto sink = std::make_unique<std::array<char, kProbeSize>>();
  std::size_t left = kLingerBytes;
  while (true) {
    auto [rec, n] = co_await socket_.async_read_some(asio::buffer(*sink), kNoThrow);
    if (rec || n >= left) co_return;
    left -= n;
  }
}

void Connection::setDeadline(Clock::time_point at) {
  deadline_ = at;
  if (at < timer_.expiry()) timer_.expires_at(at);  // the pending wait re-arms from onTimer
}

void Connection::watch() {
  timer_.expires_at(deadline_);
  timer_.async_wait(exactly(
      [me = shared_from_this()](beast::error_code) { me->guard([&] { me->onTimer(); }); }));
}

void Connection::onTimer() {
  if (closed_) return;
  if (Clock::now() < deadline_) return watch();
  if (phase_ == Phase::stream && !turning_) {
    // A quiet stream: its producer's turn, not a limit. The turn clears the deadline first.
    startTurn(StreamProducer::Cause::quiet);
    return watch();
  }
  close();
}

void Connection::close() noexcept {
  if (closed_) return;
  closed_ = true;
  cancel_.request_stop();
  // A turn in progress still uses its producer: the turn's end lets go of it.
  if (!turning_) producer_.reset();
  beast::error_code ec;
  try {
    timer_.cancel();
  } catch (...) {
    // The timer's handler then finds the connection closed.
  }
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

}  // namespace vantrelle::httpd
