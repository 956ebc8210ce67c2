#include "http/http_server.hpp"

#include <sys/resource.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <filesystem>
#include <future>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <tuple>

#include "core/log.hpp"
#include "core/metrics.hpp"
#include "http/request_reader.hpp"

namespace vantrelle {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A connection moves through these phases; the comment on each says which limit runs.
//  1. waiting: no byte of a request yet; the socket is only watched for readability, and the
//              connection holds its socket, its deadline timer and a few flags. For the first
//              request the read-header limit runs from the accept; on a kept-alive connection
//              the idle limit runs from the end of the last answer.
//  2. head:    reading the request line and headers (read-header limit, and the whole-request
//              limit from the same start: the accept for a first request, the first byte of
//              the request on a kept-alive connection)
//  2a. admit: the service checks the head (the session of its token) before any of the body
//              is read, and may find the body not worth reading: the handler then answers
//              without it, and a connection whose body was coming ends after the answer
//              (whole-request limit; a check that outlasts it has the connection closed
//              unanswered)
//  3. body:    reading the body (whole-request limit), through a read buffer of a few KiB:
//              the body is held once, in the request
//  4. handler: the handler is awaited on the connection's loop; the socket is watched to see
//              the client leave (the write limit runs on: a handler that finishes after it
//              has its answer dropped with the connection, and is not cancelled for it)
//  5. write:   writing the answer (write limit, from the end of the head)
//  5s. stream: a streamed answer's head is out. No coroutine runs while it waits: the
//              connection holds the producer, and the socket is watched to see the client
//              leave. The producer gets a turn when it asks for one (news) or when the stream
//              has been quiet for its quiet() (the connection's timer then stands for that);
//              no limit runs while it waits, and each piece a turn writes has a write limit of
//              its own, from the start of that write. A client that stops reading is cut off
//              by the first piece that does not get out in time.
//  6. linger:  an answer was sent and the connection ends: the sending side is shut, and what
//              the client still sends is read and dropped (linger limit, in time and bytes),
//              since closing with unread bytes makes the kernel reset the connection and
//              discard the answer still on its way
// A stop closes connections in phase 1, in phase 2 before any byte of a request arrived, and
// in phase 5s (a stream has no end to wait for); the others finish their current request and
// then close.
//
// The read buffer, the parser and the request exist from the first byte of a request to the
// end of its answer (the buffer longer only while it holds bytes of a next request), so an
// idle connection costs little more than its socket.
//
// Nothing thrown on an I/O thread may end the process: the request coroutine catches what its
// steps throw, the few completion handlers outside it run inside Connection::guard, both
// log it and close that one connection, and the run loop catches whatever still gets through.
namespace {

enum class Phase { waiting, head, admit, body, handler, write, stream, linger };

constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::size_t kProbeSize = 4096;
// The bytes an idle connection keeps to read the start of its next request into: a request
// line, a token and a few headers.
constexpr std::size_t kFirstRead = 512;
constexpr std::chrono::milliseconds kLingerTime{2000};
constexpr std::size_t kLingerBytes = 1024 * 1024;
// The most of a body one read takes. A body is held once, in the request, where the parser
// puts what the read buffer brings; the buffer stays this size, not another copy of the body.
constexpr std::size_t kBodyRead = 8 * 1024;
// Descriptors kept from connections for the rest of the process (a quarter of what is free
// when that is less).
constexpr std::size_t kDescriptorReserve = 256;

// Allocates exactly what is asked, for the waits an idle connection or stream keeps pending
// for minutes (the wait for a request, the timer, the watch on the socket). Asio's default
// recycles freed blocks per thread, and hands a wait whichever cached block is large enough:
// often one that held a much larger operation, which the wait then keeps for its whole life.
template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() noexcept = default;
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) noexcept {}  // NOLINT: rebinding converts implicitly
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
  friend bool operator==(ExactAllocator, ExactAllocator) noexcept { return true; }
};

template <class Handler>
auto exactly(Handler&& handler) {
  return asio::bind_allocator(ExactAllocator<void>(), std::forward<Handler>(handler));
}

// Completion token of the connection's own waits: errors come back as values, since a client
// that leaves or a limit that passes is the ordinary end of a connection, not an exception.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// The Date header's text changes once a second, and formatting it takes the C library's
// time-zone lock; each I/O thread formats it once per second and copies it after that.
std::string_view httpDate() {
  struct Cached {
    std::time_t second = -1;
    std::array<char, 64> text{};
    std::size_t size = 0;
  };
  thread_local Cached cached;
  const std::time_t now = std::time(nullptr);
  if (now != cached.second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    cached.size = std::strftime(cached.text.data(), cached.text.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.second = now;
  }
  return {cached.text.data(), cached.size};
}

// Read buffers come back here when their request ends, kept per I/O thread for the next
// request of any connection of that thread: a request then costs no allocation of its
// buffer, yet an idle connection holds none. Only buffers of the ordinary read size are
// kept (one that grew for a large head or body is freed), and only a few.
class BufferPool {
 public:
  static std::unique_ptr<beast::flat_buffer> take(std::size_t maxSize) {
    auto& kept = pool();
    std::unique_ptr<beast::flat_buffer> buffer;
    if (kept.empty()) {
      buffer = std::make_unique<beast::flat_buffer>(maxSize);
    } else {
      buffer = std::move(kept.back());
      kept.pop_back();
      buffer->max_size(maxSize);
    }
    return buffer;
  }

  static void give(std::unique_ptr<beast::flat_buffer>& buffer) noexcept {
    if (!buffer) return;
    auto& kept = pool();
    if (buffer->capacity() <= kKeptCapacity && kept.size() < kKept) {
      buffer->clear();
      try {
        kept.push_back(std::move(buffer));
      } catch (...) {
        // Not kept, then: freed below.
      }
    }
    buffer.reset();
  }

 private:
  static constexpr std::size_t kKept = 16;
  static constexpr std::size_t kKeptCapacity = 128 * 1024;

  static std::vector<std::unique_ptr<beast::flat_buffer>>& pool() {
    thread_local std::vector<std::unique_ptr<beast::flat_buffer>> kept;
    return kept;
  }
};

// The system's description of a failure, in the lower-case style of the service's texts.
std::string describe(const beast::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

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

void logThrown(std::string_view where, std::exception_ptr thrown) noexcept {
  try {
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      logf("{}：{}", where, e.what());
    } catch (...) {
      logf("{}：未知异常", where);
    }
  } catch (...) {
    // Not even the log line could be written.
  }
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

// How many connections the descriptor limit leaves room for: the limit, less the descriptors
// open now (the store's files, the event loops, the listener), less a reserve for what the
// rest of the process opens later (outbound connections to the providers, SQLite's temporary
// files, the metrics listener's connections). At least one.
std::size_t descriptorRoom() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::size_t>::max();
  }
  std::size_t open = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++open;
  }
  const std::size_t total = static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t free = total > open ? total - open : 0;
  const std::size_t reserve = std::min<std::size_t>(kDescriptorReserve, free / 4);
  return std::max<std::size_t>(1, free - reserve);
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

}  // namespace

struct HttpServer::Impl {
  Impl(Handle h, BodyLimit b, HttpServerOptions o, Admit a)
      : handle(std::move(h)),
        bodyLimit(std::move(b)),
        admit(std::move(a)),
        options(o),
        limits{.head = o.headerLimit} {}

  class Connection;

  void startAccept();
  // Runs one I/O loop on this thread until the server stops.
  void run(asio::io_context& loop);
  // The loop the next accepted connection lives on: each in turn.
  asio::io_context& nextLoop() { return *loops[nextLoop_++ % loops.size()]; }
  void stopLoops() {
    for (auto& loop : loops) loop->stop();
  }
  void onAccept(beast::error_code ec, tcp::socket socket);
  void connectionEnded(std::list<std::weak_ptr<Connection>>::iterator self);

  // Constant after construction (connectionCap from the start of serve()).
  Handle handle;
  BodyLimit bodyLimit;
  Admit admit;
  HttpServerOptions options;
  RequestLimits limits;
  std::size_t connectionCap = 0;

  // Guarded by mu. Declared before the I/O objects: connections still queued in the
  // io_context when it is destroyed report their end here.
  std::mutex mu;
  std::condition_variable drained;
  std::list<std::weak_ptr<Connection>> connections;
  std::size_t active = 0;
  bool acceptWaits = false;  // the cap was reached: the next accept starts when one ends
  std::optional<Error> serveError;

  std::atomic<bool> stopping{false};
  std::atomic<bool> serving{false};  // serve() runs the I/O loop
  std::atomic<std::uint16_t> boundPort{0};
  // One event loop per I/O thread, each run by its thread alone, and each connection on one
  // of them for its whole life: a connection's completions never cross to another thread, so
  // the threads do not wake each other for every event as threads sharing one loop do.
  std::vector<std::unique_ptr<asio::io_context>> loops = makeLoops(options.ioThreads);
  // Keep each loop running while it has no connection.
  std::vector<asio::any_io_executor> keepRunning = guardLoops(loops);
  // The acceptor's loop is the first. Touched only on the acceptor's strand, as is nextLoop_.
  tcp::acceptor acceptor{asio::make_strand(*loops.front())};
  asio::steady_timer acceptRetry{acceptor.get_executor()};
  std::size_t nextLoop_ = 0;

  static std::vector<std::unique_ptr<asio::io_context>> makeLoops(unsigned n) {
    std::vector<std::unique_ptr<asio::io_context>> made;
    for (unsigned i = 0; i < std::max(1u, n); ++i) made.push_back(std::make_unique<asio::io_context>(1));
    return made;
  }
  static std::vector<asio::any_io_executor> guardLoops(
      const std::vector<std::unique_ptr<asio::io_context>>& loops) {
    std::vector<asio::any_io_executor> guards;
    for (const auto& loop : loops) {
      guards.push_back(asio::prefer(loop->get_executor(), asio::execution::outstanding_work.tracked));
    }
    return guards;
  }
};

// One connection: its pending wait for a request, or its request coroutine, owns it; the
// deadline timer and the watch on the socket while a handler runs hold it too. Everything
// here runs on the connection's event loop, whose one thread serialises it.
class HttpServer::Impl::Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The connection counts as open for exactly the object's life: whichever path ends it (a
  // close, a time-out, a stop, a refusal, a throw, the server's destruction), the last owner
  // to let go runs the destructor once.
  Connection(Impl& server, tcp::socket socket)
      : server_(server), socket_(std::move(socket)), acceptedAt_(Clock::now()) {
    if (Metrics* m = server_.options.metrics) m->connectionOpened();
  }
  ~Connection() {
    if (Metrics* m = server_.options.metrics) m->connectionClosed();
    if (self) server_.connectionEnded(*self);
  }

  // Its place in the server's list; empty until it is listed (listing may throw).
  std::optional<std::list<std::weak_ptr<Connection>>::iterator> self;

  // Starts the connection on its loop: it waits for its first request.
  static void start(const std::shared_ptr<Connection>& me) {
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

  // Called through the connection's loop when the server stops.
  void closeIfIdle() {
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

 private:
  using Outcome = RequestReader::Outcome;
  using Answer = bhttp::response<bhttp::string_body>;

  // How one request left the connection. `stream`: its answer is a stream, left in streamed_
  // for serve() to send once the request's own frames are gone.
  enum class Next { keep, finish, close, stream };

  // For completion handlers outside the coroutine.
  template <class F>
  void guard(F&& step) noexcept {
    try {
      step();
    } catch (...) {
      logThrown("连接异常", std::current_exception());
      close();
    }
  }

  // Phase 1: waits for the first bytes of the next request. No coroutine is suspended and no
  // read buffer is held meanwhile: the wait is a plain completion handler, allocated to its
  // size, reading into the connection's small first-read array. A read rather than a
  // readiness wait: Asio registers a socket for readiness once, and a wait re-registers it (a
  // system call) every time; and most requests fit the array whole, so one read takes them.
  void awaitRequest(bool first) {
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
            me->firstReadSize_ = n;
            spawn(me);
          });
        }));
  }

  // Serves requests while their bytes are here, as one coroutine on its loop; once the
  // connection is idle again it goes back to waiting.
  static void spawn(const std::shared_ptr<Connection>& me) {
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

  // Ends with the connection closed, or kept alive with no byte of a next request buffered.
  static asio::awaitable<void> serve(std::shared_ptr<Connection> me) {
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

  std::size_t buffered() const { return buffer_ ? buffer_->size() : 0; }

  // Reads, answers and forgets one request.
  asio::awaitable<Next> serveOne() {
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
    const Next next = co_await exchange();
    request_.reset();
    reader_.reset();
    cancel_ = std::stop_source(std::nostopstate);
    co_return next;
  }

  asio::awaitable<Next> exchange() {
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

    const std::size_t limit = server_.bodyLimit(request.method, request.path);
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
    std::optional<Answer> answer;
    try {
      answer.emplace();
      build(*answer, std::move(w), closeAfter);
    } catch (...) {
      // A header Beast will not hold (a field of 64 KiB or more), or a status it rejects.
      logThrown("无法写出响应", std::current_exception());
      answer.emplace();
      build(*answer, internalError(), closeAfter);
    }
    setDeadline(headEnd_ + o.writeTimeout);
    // What the socket takes at once is written without a turn of the event loop (a small
    // answer always is); only the rest is awaited.
    bhttp::response_serializer<bhttp::string_body> out(*answer);
    beast::error_code ec;
    while (!ec && !out.is_done()) bhttp::write_some(socket_, out, ec);
    if (ec == asio::error::would_block) {
      std::tie(ec, std::ignore) = co_await bhttp::async_write(socket_, out, kNoThrow);
    }
    if (ec) co_return Next::close;
    co_return closeAfter ? Next::finish : Next::keep;
  }

  // Where a streamed answer's producer writes during a turn: each piece one chunk (as it is,
  // to an HTTP/1.0 client), under a write limit of its own. A piece that does not get out
  // closes the connection.
  class ChunkWriter final : public BodyStream {
   public:
    explicit ChunkWriter(Connection& connection) : c_(connection) {}

    asio::awaitable<bool> write(std::string_view piece) override {
      if (c_.closed_) co_return false;
      if (piece.empty()) co_return true;  // an empty chunk would end the body
      c_.setDeadline(Clock::now() + c_.server_.options.writeTimeout);
      const asio::const_buffer bytes(piece.data(), piece.size());
      auto [ec, n] = c_.http10_
                         ? co_await asio::async_write(c_.socket_, bytes, kNoThrow)
                         : co_await asio::async_write(c_.socket_, bhttp::make_chunk(bytes), kNoThrow);
      c_.setDeadline(Clock::time_point::max());
      if (ec) c_.close();
      co_return !c_.closed_;
    }

   private:
    Connection& c_;
  };

  // Phase 5 for a streamed answer: the head, under the request's write limit. `stream` when
  // the body is to follow, in phase 5s.
  asio::awaitable<Next> sendStreamHead() {
    const auto& o = server_.options;
    phase_ = Phase::write;
    producer_ = std::move(streamed_->stream);
    {
      // The head and its serializer, until the head is out.
      using Head = bhttp::response<bhttp::empty_body>;
      struct Out {
        Head head;
        bhttp::response_serializer<bhttp::empty_body> serializer{head};
      };
      std::unique_ptr<Out> out;
      Head* head = nullptr;
      try {
        out = std::make_unique<Out>();
        head = &out->head;
        head->version(11);
        head->result(static_cast<unsigned>(streamed_->status));
        for (const Header& h : streamed_->headers) head->insert(h.name, h.value);
        if (head->count(bhttp::field::date) == 0) head->set(bhttp::field::date, httpDate());
        head->erase(bhttp::field::content_length);
        // An HTTP/1.0 client knows no chunked framing (RFC 9112 6.1): its body ends where the
        // connection does.
        head->chunked(!http10_);
        head->keep_alive(false);
      } catch (...) {
        logThrown("无法写出响应", std::current_exception());
        co_return Next::close;
      }
      streamed_.reset();
      setDeadline(headEnd_ + o.writeTimeout);
      auto [ec, n] = co_await bhttp::async_write_header(socket_, out->serializer, kNoThrow);
      if (ec || closed_) co_return Next::close;
    }
    if (headOnly_) {
      producer_.reset();
      stopProbe();
      co_return Next::finish;
    }
    // A stream holds what an idle connection holds, and its producer: the request and its
    // parser went with the request's frames, the read buffer goes now (what the client still
    // sends is dropped, see onProbe).
    BufferPool::give(buffer_);
    // A stop that began while the head was written found the connection busy, and will not
    // come back for it.
    if (server_.stopping.load()) co_return Next::close;
    co_return Next::stream;
  }

  // Phase 5s begins: the producer may ask for turns from now on, and gets its first at once.
  // The watch on the socket stays on throughout, so a client that leaves ends the stream. It
  // is armed here if the handler's was not (bytes after the request were buffered, or came
  // while the handler ran): those went with the read buffer, as a stream answers no next
  // request.
  void beginStream() {
    phase_ = Phase::stream;
    streaming_ = true;
    if (!watching_) probe();
    setDeadline(Clock::time_point::max());
    // Holds the connection weakly: a wake that comes after the end finds nothing to wake.
    producer_->begin([weak = weak_from_this(), executor = socket_.get_executor()] {
      asio::post(executor, [weak] {
        if (const auto me = weak.lock()) me->guard([&] { me->wake(); });
      });
    });
    startTurn(StreamProducer::Cause::begun);
  }

  void wake() {
    if (closed_ || phase_ != Phase::stream) return;
    if (turning_) {
      rewake_ = true;
      return;
    }
    startTurn(StreamProducer::Cause::woken);
  }

  // Runs one turn of the producer as a coroutine of its own, which ends with the turn.
  void startTurn(StreamProducer::Cause cause) {
    turning_ = true;
    deadline_ = Clock::time_point::max();  // the quiet time no longer runs
    auto me = shared_from_this();
    asio::co_spawn(socket_.get_executor(), turn(me, cause),
                   [me](std::exception_ptr thrown, bool more) {
                     me->guard([&] { me->turned(thrown, more); });
                   });
  }

  static asio::awaitable<bool> turn(std::shared_ptr<Connection> me, StreamProducer::Cause cause) {
    ChunkWriter out(*me);
    co_return co_await me->producer_->turn(out, cause);
  }

  void turned(const std::exception_ptr& thrown, bool more) {
    turning_ = false;
    if (thrown) {
      logThrown("内部错误", thrown);
      close();
    }
    if (closed_) {
      producer_.reset();
      return;
    }
    if (!more || clientGone_) return endStream();
    if (std::exchange(rewake_, false)) return startTurn(StreamProducer::Cause::woken);
    setDeadline(Clock::now() + producer_->quiet());
  }

  // The producer is done, or the client left: the last chunk (an HTTP/1.0 client has none: the
  // close ends its body), then the connection ends.
  void endStream() {
    producer_.reset();
    stopProbe();
    phase_ = Phase::write;
    asio::co_spawn(socket_.get_executor(), finishStream(shared_from_this()),
                   [me = shared_from_this()](std::exception_ptr thrown) {
                     if (thrown) logThrown("连接异常", thrown);
                     me->close();
                   });
  }

  static asio::awaitable<void> finishStream(std::shared_ptr<Connection> me) {
    if (!me->http10_) {
      me->setDeadline(Clock::now() + me->server_.options.writeTimeout);
      auto [ec, n] = co_await asio::async_write(me->socket_, bhttp::make_chunk_last(), kNoThrow);
      if (ec) co_return;
    }
    if (!me->closed_) co_await me->linger();
  }

  // RFC 9110 10.1.1: the expectation of an HTTP/1.0 client is ignored.
  bool expectsContinue() {
    auto& head = reader_->parser().get();
    if (head.version() < 11) return false;
    const auto found = head.find(bhttp::field::expect);
    if (found == head.end()) return false;
    std::string value(found->value());
    for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return value == "100-continue";
  }

  // Reads what the socket has into the buffer. A time-out, a stop or a client that left end
  // the connection unanswered; a full buffer (never reached within the limits) is a 400.
  // With `now`, what is already there is taken at once, without a turn of the event loop:
  // so the reads of a head, which the head cap bounds. Reads of a body go through the loop,
  // so that a client sending a large one fast cannot keep its thread from the other
  // connections. At most `most` bytes.
  asio::awaitable<Next> readMore(std::size_t most, bool now) {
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

  // Watches the socket while the handler runs, to see the client leave. Bytes it finds belong
  // to the next request and go to the buffer; with bytes of a pipelined request already
  // buffered, the next read is that request's and the watch is not needed.
  void probe() {
    if (closed_ || clientGone_ || buffered() > 0) return;
    const unsigned round = ++probeRound_;
    watching_ = true;
    socket_.async_wait(tcp::socket::wait_read,
                       exactly([me = shared_from_this(), round](beast::error_code ec) {
                         me->guard([&] { me->onProbe(round, ec); });
                       }));
  }

  // The watch begins once the handler has first suspended (or finished): most handlers never
  // wait, and for them the watch would cost two system calls and a cancelled completion
  // for nothing. A client that leaves is seen no later for it: nothing could have told the
  // handler while it ran without suspending.
  void probeSoon() {
    const unsigned round = ++probeRound_;
    asio::post(socket_.get_executor(), [me = shared_from_this(), round] {
      me->guard([&] {
        if (round == me->probeRound_) me->probe();
      });
    });
  }

  void onProbe(unsigned round, beast::error_code ec) {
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

  void stopProbe() {
    ++probeRound_;
    if (!watching_) return;
    watching_ = false;
    beast::error_code ec;
    socket_.cancel(ec);  // only the watch is pending at this point
  }

  void build(Answer& res, Response w, bool closeAfter) const {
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
      if (headOnly_) {
        res.body().clear();
        if (length > 0) res.content_length(length);
      }
    }
    res.keep_alive(!closeAfter);
  }

  // Answers a request the reader refused, then ends the connection.
  asio::awaitable<Next> refuse(unsigned code) {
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

  // Ends the connection after an answer: the sending side is shut at once, so the client sees
  // the end of the answer; what it still sends is dropped until it closes too, or the linger
  // limit passes.
  asio::awaitable<void> linger() {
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

  // The one timer of the connection stands for whichever limit runs (deadline_): moving the
  // limit later costs nothing, moving it earlier resets the timer. When it passes, the
  // connection is closed, which ends the wait in progress.
  void setDeadline(Clock::time_point at) {
    deadline_ = at;
    if (at < timer_.expiry()) timer_.expires_at(at);  // the pending wait re-arms from onTimer
  }

  void watch() {
    timer_.expires_at(deadline_);
    timer_.async_wait(exactly(
        [me = shared_from_this()](beast::error_code) { me->guard([&] { me->onTimer(); }); }));
  }

  void onTimer() {
    if (closed_) return;
    if (Clock::now() < deadline_) return watch();
    if (phase_ == Phase::stream && !turning_) {
      // A quiet stream: its producer's turn, not a limit. The turn clears the deadline first.
      startTurn(StreamProducer::Cause::quiet);
      return watch();
    }
    close();
  }

  void close() noexcept {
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

  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

  // While waiting between requests only these live: the socket, the timer, the peer text and
  // a few flags.
  Impl& server_;
  tcp::socket socket_;
  asio::steady_timer timer_{socket_.get_executor(), Clock::time_point::max()};
  std::string peer_;
  Clock::time_point acceptedAt_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point requestStart_{};
  Clock::time_point headEnd_{};
  // From the first byte of a request to the end of its answer (the buffer also while it holds
  // bytes of the next request). Bounded: see RequestReader::bufferSize.
  std::unique_ptr<beast::flat_buffer> buffer_;
  std::unique_ptr<RequestReader> reader_;
  std::unique_ptr<Request> request_;
  std::unique_ptr<Response> streamed_;         // a streamed answer, from its handler to its head
  std::unique_ptr<StreamProducer> producer_;   // a streamed answer's, from its head to its end
  std::stop_source cancel_{std::nostopstate};  // the current request's, while it is handled
  Phase phase_ = Phase::waiting;
  unsigned probeRound_ = 0;  // a watch of an earlier round has nothing left to watch
  bool watching_ = false;    // the watch of the current round is pending
  // What the wait for a request read: the first bytes of the request, firstReadSize_ of them,
  // until its coroutine moves them to the read buffer.
  std::array<char, kFirstRead> firstRead_;
  std::size_t firstReadSize_ = 0;
  bool keepAlive_ = true;
  bool headOnly_ = false;
  bool http10_ = false;  // the request was HTTP/1.0: a stream to it is not chunked
  bool clientGone_ = false;
  bool closed_ = false;
  bool streaming_ = false;  // phase 5s began: the stream's turns, not a request, own it
  bool turning_ = false;    // a turn of the producer runs
  bool rewake_ = false;     // a wake came during that turn: one more turn follows
};

void HttpServer::Impl::startAccept() {
  // A connection's executor is its loop's own, not a strand: one thread runs each loop, so
  // the loop already runs its handlers one at a time, and what other threads hand to a
  // connection (the store's answers, an event's wake-up, a stop) is posted to it all the same.
  acceptor.async_accept(nextLoop().get_executor(), [this](beast::error_code ec, tcp::socket socket) {
    onAccept(ec, std::move(socket));
  });
}

void HttpServer::Impl::onAccept(beast::error_code ec, tcp::socket socket) {
  if (stopping.load() || ec == asio::error::operation_aborted) return;
  // Running out of descriptors, buffers or memory passes; wait a moment and accept again.
  auto retry = [this] {
    acceptRetry.expires_after(std::chrono::milliseconds(50));
    acceptRetry.async_wait([this](beast::error_code wec) {
      if (!wec) startAccept();
    });
  };
  if (ec) {
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory || ec == asio::error::connection_aborted) {
      return retry();
    }
    {
      std::lock_guard lock(mu);
      serveError = Error{ErrorKind::internal, "accept tcp: " + describe(ec)};
    }
    stopLoops();
    return;
  }
  bool full = false;
  try {
    socket.set_option(tcp::no_delay(true), ec);
    auto connection = std::make_shared<Connection>(*this, std::move(socket));
    {
      std::lock_guard lock(mu);
      connections.push_front(connection);
      ++active;
      connection->self = connections.begin();
      // At the cap, new connections wait in the listen queue (the kernel holds them, and
      // beyond its backlog the clients' retries do) instead of taking descriptors.
      full = acceptWaits = active >= connectionCap;
    }
    Connection::start(connection);
  } catch (...) {
    logThrown("连接异常", std::current_exception());
  }
  if (full) return;  // connectionEnded starts the next accept
  try {
    startAccept();
  } catch (...) {
    logThrown("连接异常", std::current_exception());
    retry();
  }
}

void HttpServer::Impl::run(asio::io_context& loop) {
  while (true) {
    try {
      loop.run();
      return;
    } catch (...) {
      // A handler outside any connection's guard; the loop goes on for everyone else.
      logThrown("连接异常", std::current_exception());
    }
  }
}

void HttpServer::Impl::connectionEnded(std::list<std::weak_ptr<Connection>>::iterator self) {
  std::lock_guard lock(mu);
  connections.erase(self);
  if (--active == 0) drained.notify_all();
  // Once stopping, the acceptor is closed, or already gone with the server.
  if (acceptWaits && active < connectionCap && !stopping.load()) {
    try {
      asio::post(acceptor.get_executor(), [this] {
        if (!stopping.load()) startAccept();
      });
      acceptWaits = false;
    } catch (...) {
      // Still waiting: the next connection to end tries again.
    }
  }
}

HttpServer::HttpServer(Handle handle, BodyLimit bodyLimit, HttpServerOptions options, Admit admit)
    : impl_(std::make_unique<Impl>(std::move(handle), std::move(bodyLimit), options,
                                   std::move(admit))) {}

HttpServer::~HttpServer() {
  impl_->stopping.store(true);  // connections that end as the loops go start no accept
  impl_->stopLoops();
}

Status HttpServer::listen(const std::string& address) {
  std::string host;
  std::string port;
  if (address.starts_with('[')) {
    const std::size_t close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return fail(ErrorKind::invalid, "listen tcp " + address + ": address " + address + ": missing port in address");
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string::npos) {
      return fail(ErrorKind::invalid, "listen tcp " + address + ": address " + address + ": missing port in address");
    }
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  if (host.empty()) host = "0.0.0.0";
  beast::error_code ec;
  tcp::resolver resolver(*impl_->loops.front());
  const auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return fail(ErrorKind::internal, "listen tcp " + address + ": lookup " + host + ": " + describe(ec));
  }
  const tcp::endpoint endpoint = results.begin()->endpoint();
  auto& acceptor = impl_->acceptor;
  auto check = [&](const char* step) -> Status {
    if (!ec) return {};
    beast::error_code ignored;
    acceptor.close(ignored);
    return fail(ErrorKind::internal, "listen tcp " + address + ": " + step + ": " + describe(ec));
  };
  acceptor.open(endpoint.protocol(), ec);
  if (auto s = check("socket"); !s) return s;
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (auto s = check("setsockopt"); !s) return s;
  acceptor.bind(endpoint, ec);
  if (auto s = check("bind"); !s) return s;
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (auto s = check("listen"); !s) return s;
  impl_->boundPort.store(acceptor.local_endpoint(ec).port());
  return {};
}

std::uint16_t HttpServer::port() const { return impl_->boundPort.load(); }

Status HttpServer::serve() {
  if (!impl_->acceptor.is_open()) return fail(ErrorKind::internal, "http: server is not listening");
  // A loop opens its descriptors (its epoll set, its wake-up, its timer) when first used: a
  // timer on each opens them now, for the count of those already open to see them.
  for (auto& loop : impl_->loops) asio::steady_timer opened(*loop);
  impl_->connectionCap = std::min(impl_->options.maxConnections, descriptorRoom());
  asio::post(impl_->acceptor.get_executor(), [this] { impl_->startAccept(); });
  impl_->serving.store(true);
  std::vector<std::thread> threads;
  auto& loops = impl_->loops;
  for (std::size_t i = 1; i < loops.size(); ++i) {
    try {
      threads.emplace_back([this, &loop = *loops[i]] { impl_->run(loop); });
    } catch (...) {
      // Fewer I/O threads serve all the same, this one always running the first loop. No
      // connection exists yet (accepting begins on the first loop), so the loops left without
      // a thread can go.
      logThrown("无法启动 I/O 线程", std::current_exception());
      auto& guards = impl_->keepRunning;
      guards.erase(guards.begin() + static_cast<std::ptrdiff_t>(i), guards.end());
      loops.erase(loops.begin() + static_cast<std::ptrdiff_t>(i), loops.end());
      break;
    }
  }
  impl_->run(*loops.front());
  for (std::thread& t : threads) t.join();
  impl_->serving.store(false);
  std::lock_guard lock(impl_->mu);
  if (impl_->serveError) return std::unexpected(*impl_->serveError);
  return {};
}

void HttpServer::shutdown(std::chrono::milliseconds grace) {
  const auto deadline = Clock::now() + grace;
  impl_->stopping.store(true);
  // The listener is closed before anything else, so a client that saw its idle connection
  // closed also finds new connections refused.
  auto listenerClosed = std::make_shared<std::promise<void>>();
  std::future<void> closed = listenerClosed->get_future();
  asio::post(impl_->acceptor.get_executor(), [this, listenerClosed] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
    impl_->acceptRetry.cancel();
    listenerClosed->set_value();
  });
  if (impl_->serving.load()) closed.wait_until(deadline);
  std::vector<std::shared_ptr<Impl::Connection>> live;
  {
    std::lock_guard lock(impl_->mu);
    for (const auto& weak : impl_->connections) {
      if (auto connection = weak.lock()) live.push_back(std::move(connection));
    }
  }
  for (const auto& connection : live) connection->closeIfIdle();
  live.clear();
  {
    std::unique_lock lock(impl_->mu);
    impl_->drained.wait_until(lock, deadline, [this] { return impl_->active == 0; });
  }
  impl_->stopLoops();
}

}  // namespace vantrelle
