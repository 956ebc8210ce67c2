#include "http/http_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <exception>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/log.hpp"
#include "http/request_reader.hpp"

namespace vantrelle {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A connection moves through these phases; the comment on each says which limit runs.
//  1. head:    reading the request line and headers (read-header limit, and the whole-request
//              limit from the same start: the accept for a first request, the first byte of
//              the request on a kept-alive connection)
//  2. body:    reading the body (whole-request limit)
//  3. handler: the handler runs on the worker pool; a read stays pending on the socket to see
//              the client leave (no limit)
//  4. write:   writing the answer (write limit, from the end of the head)
//  5. idle:    kept alive, waiting for the first byte of the next request (idle limit)
//  6. linger:  an answer was sent and the connection ends: the sending side is shut, and what
//              the client still sends is read and dropped (linger limit, in time and bytes),
//              since closing with unread bytes makes the kernel reset the connection and
//              discard the answer still on its way
// A stop closes connections in phase 5, and in phase 1 before any byte arrived; the others
// finish their current request and then close.
//
// Nothing thrown on an I/O thread may end the process: every completion handler runs inside
// Session::guard, which logs what was thrown and closes that one connection, and the run loop
// catches whatever still gets through.
namespace {

enum class Phase { head, body, handler, write, idle, linger };

constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::chrono::milliseconds kLingerTime{2000};
constexpr std::size_t kLingerBytes = 1024 * 1024;

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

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

// Runs handlers on threads of their own. A task that finds every thread busy starts one more,
// up to the maximum, so a slow handler never makes a fast one wait. When the system refuses a
// thread (the task limit), the task waits for a busy thread instead.
class WorkerPool {
 public:
  WorkerPool(unsigned minimum, unsigned maximum) : max_(std::max(1u, maximum)) {
    std::lock_guard lock(mu_);
    for (unsigned i = 0; i < std::max(1u, minimum) && startLocked(); ++i) {
    }
  }
  ~WorkerPool() { join(); }

  // False when there is no thread to run the task and none could be started.
  bool post(std::function<void()> task) {
    std::lock_guard lock(mu_);
    if (queue_.size() >= idle_ && threads_.size() < max_) startLocked();
    if (threads_.empty()) return false;
    queue_.push_back(std::move(task));
    ready_.notify_one();
    return true;
  }

  // Runs what is queued, then ends every thread.
  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      threads.swap(threads_);
    }
    ready_.notify_all();
    for (std::thread& t : threads) t.join();
  }

 private:
  bool startLocked() {
    try {
      threads_.emplace_back([this] { work(); });
      refused_ = false;
      return true;
    } catch (...) {
      // Once per run of refusals: the log would otherwise get a line per request.
      if (!refused_) logThrown("无法启动处理线程", std::current_exception());
      refused_ = true;
      return false;
    }
  }

  void work() {
    std::unique_lock lock(mu_);
    while (true) {
      ++idle_;
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;  // stopping, and nothing left
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        task();
      } catch (...) {
        logThrown("处理线程异常", std::current_exception());
      }
      task = nullptr;
      lock.lock();
    }
  }

  const unsigned max_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_, as are the members below
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  bool refused_ = false;
};

}  // namespace

struct HttpServer::Impl {
  Impl(Handle h, BodyLimit b, HttpServerOptions o)
      : handle(std::move(h)),
        bodyLimit(std::move(b)),
        options(o),
        limits{.head = o.headerLimit},
        workers(o.minWorkers, std::max(o.minWorkers, o.maxWorkers)) {}

  class Session;

  void startAccept();
  // Runs the I/O loop on this thread until the server stops.
  void run();
  void onAccept(beast::error_code ec, tcp::socket socket);
  void sessionEnded(std::list<std::weak_ptr<Session>>::iterator self);

  // Constant after construction.
  Handle handle;
  BodyLimit bodyLimit;
  HttpServerOptions options;
  RequestLimits limits;

  // Guarded by mu. Declared before the I/O objects: sessions still queued in the io_context
  // when it is destroyed report their end here.
  std::mutex mu;
  std::condition_variable drained;
  std::list<std::weak_ptr<Session>> sessions;
  std::size_t active = 0;
  std::optional<Error> serveError;

  std::atomic<bool> stopping{false};
  std::atomic<bool> serving{false};  // serve() runs the I/O loop
  std::atomic<std::uint16_t> boundPort{0};
  asio::io_context ioc{static_cast<int>(options.ioThreads)};
  WorkerPool workers;
  tcp::acceptor acceptor{asio::make_strand(ioc)};
  asio::steady_timer acceptRetry{acceptor.get_executor()};
};

class HttpServer::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Impl& server, tcp::socket socket)
      : server_(server),
        stream_(std::move(socket)),
        buffer_(RequestReader::bufferSize(server.limits)) {
    beast::error_code ec;
    const tcp::endpoint endpoint = stream_.socket().remote_endpoint(ec);
    peer_ = ec ? std::string() : peerText(endpoint);
  }
  ~Session() { server_.sessionEnded(self); }

  std::list<std::weak_ptr<Session>>::iterator self;

  void start() {
    asio::dispatch(stream_.get_executor(),
                   [me = shared_from_this()] { me->guard([&] { me->readHead(); }); });
  }

  // Called through the strand when the server stops.
  void closeIfIdle() {
    asio::dispatch(stream_.get_executor(), [me = shared_from_this()] {
      me->guard([&] {
        const bool waiting =
            me->phase_ == Phase::idle ||
            (me->phase_ == Phase::head && (!me->reader_ || !me->reader_->started()) &&
             me->buffer_.size() == 0);
        if (waiting) me->close();
      });
    });
  }

 private:
  using Outcome = RequestReader::Outcome;

  // Every completion handler of the connection runs in here.
  template <class F>
  void guard(F&& step) noexcept {
    try {
      step();
    } catch (...) {
      logThrown("连接异常", std::current_exception());
      close();
    }
  }

  void readHead() {
    phase_ = Phase::head;
    requestStart_ = Clock::now();
    reader_.emplace(server_.limits);
    stream_.expires_at(requestStart_ + std::min(server_.options.readHeaderTimeout,
                                                server_.options.readTimeout));
    takeHead();
  }

  void takeHead() {
    const RequestReader::Step step = reader_->readHead(buffer_);
    switch (step.outcome) {
      case Outcome::more:
        return readMore(&Session::takeHead);
      case Outcome::done:
        return onHead();
      case Outcome::refused:
        return refuse(static_cast<bhttp::status>(step.status));
      case Outcome::bodyTooLarge:
      case Outcome::broken:
        return close();
    }
  }

  // Reads what the socket has into the buffer, then goes on with `next`. A time-out, a stop
  // or a client that left end the connection unanswered.
  void readMore(void (Session::*next)()) {
    const std::size_t room = buffer_.max_size() - buffer_.size();
    if (room == 0) return refuse(bhttp::status::bad_request);
    stream_.async_read_some(buffer_.prepare(std::min(room, kReadSize)),
                            [me = shared_from_this(), next](beast::error_code ec, std::size_t n) {
                              me->guard([&] {
                                me->buffer_.commit(n);
                                if (ec) return me->close();
                                (me.get()->*next)();
                              });
                            });
  }

  void onHead() {
    headEnd_ = Clock::now();
    RequestReader::Parser& parser = reader_->parser();
    auto& head = parser.get();
    request_ = Request{};
    request_.method = std::string(head.method_string());
    request_.target = std::string(head.target());
    splitTarget(request_.target);
    for (const auto& field : head) {
      request_.headers.push_back(Header{std::string(field.name_string()), std::string(field.value())});
    }
    request_.peer = peer_;
    keepAlive_ = reader_->keepAlive();

    const std::size_t limit = server_.bodyLimit(request_.method, request_.path);
    const auto length = parser.content_length();
    if (parser.is_done()) return dispatchHandler();
    if (length && *length > limit) {
      request_.bodyTooLarge = true;
      keepAlive_ = false;  // the unread body would be taken for the next request
      return dispatchHandler();
    }
    reader_->limitBody(limit);
    if (bhttp::field expect = bhttp::field::expect; head.count(expect) > 0) {
      std::string value(head[expect]);
      for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (value == "100-continue") {
        stream_.expires_at(headEnd_ + server_.options.writeTimeout);
        asio::async_write(stream_, asio::buffer(kContinue),
                          [me = shared_from_this()](beast::error_code wec, std::size_t) {
                            me->guard([&] {
                              if (wec) return me->close();
                              me->readBody();
                            });
                          });
        return;
      }
    }
    readBody();
  }

  void readBody() {
    phase_ = Phase::body;
    stream_.expires_at(requestStart_ + server_.options.readTimeout);
    takeBody();
  }

  void takeBody() {
    const RequestReader::Step step = reader_->readBody(buffer_);
    switch (step.outcome) {
      case Outcome::more:
        return readMore(&Session::takeBody);
      case Outcome::done:
        return dispatchHandler();
      case Outcome::bodyTooLarge:
        request_.bodyTooLarge = true;
        keepAlive_ = false;
        return dispatchHandler();
      case Outcome::refused:
        return refuse(static_cast<bhttp::status>(step.status));
      case Outcome::broken:
        return close();
    }
  }

  void dispatchHandler() {
    phase_ = Phase::handler;
    request_.body = std::move(reader_->parser().get().body());
    cancel_ = std::stop_source{};
    request_.cancel = cancel_.get_token();
    headOnly_ = request_.method == "HEAD";
    probe();
    const bool taken = server_.workers.post([me = shared_from_this()] {
      Response w;
      try {
        me->server_.handle(me->request_, w);
      } catch (...) {
        logThrown("内部错误", std::current_exception());
        w = internalError();
      }
      asio::post(me->stream_.get_executor(), [me, w = std::move(w)]() mutable {
        me->guard([&] { me->write(std::move(w)); });
      });
    });
    if (!taken) {
      keepAlive_ = false;
      refuse(bhttp::status::service_unavailable);
    }
  }

  // Keeps a read pending while the handler runs (to see the client leave) and while idle (to
  // see the next request start). Bytes it receives belong to the next request.
  void probe() {
    // With bytes of a pipelined request already buffered, the next read is that request's.
    if (probing_ || clientGone_ || buffer_.size() > 0) return;
    probing_ = true;
    stream_.expires_never();
    stream_.async_read_some(asio::buffer(probeBuffer_),
                            [me = shared_from_this()](beast::error_code ec, std::size_t n) {
                              me->guard([&] { me->onProbe(ec, n); });
                            });
  }

  void onProbe(beast::error_code ec, std::size_t n) {
    probing_ = false;
    if (phase_ == Phase::linger) {
      if (ec || n >= lingerLeft_) return close();
      lingerLeft_ -= n;
      return drain();
    }
    if (ec) {
      clientGone_ = true;
      cancel_.request_stop();
      if (phase_ == Phase::idle) close();
      return;
    }
    auto space = buffer_.prepare(n);
    asio::buffer_copy(space, asio::buffer(probeBuffer_.data(), n));
    buffer_.commit(n);
    if (phase_ == Phase::idle) {
      idleTimer_.cancel();
      return readHead();
    }
  }

  void write(Response w) {
    if (closed_) return;
    phase_ = Phase::write;
    // A client that half-closed may still read the answer; it is sent, then the connection ends.
    const bool closeAfter = !keepAlive_ || server_.stopping.load() || clientGone_;
    try {
      response_.emplace();
      build(*response_, std::move(w), closeAfter);
    } catch (...) {
      // A header Beast will not hold (a field of 64 KiB or more), or a status it rejects.
      logThrown("无法写出响应", std::current_exception());
      response_.emplace();
      build(*response_, internalError(), closeAfter);
    }
    stream_.expires_at(headEnd_ + server_.options.writeTimeout);
    bhttp::async_write(stream_, *response_,
                       [me = shared_from_this(), closeAfter](beast::error_code ec, std::size_t) {
                         me->guard([&] {
                           me->response_.reset();
                           if (ec) return me->close();
                           if (closeAfter) return me->finish();
                           me->idle();
                         });
                       });
  }

  void build(bhttp::response<bhttp::string_body>& res, Response w, bool closeAfter) const {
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

  void idle() {
    if (server_.stopping.load() || clientGone_) return finish();
    phase_ = Phase::idle;
    if (buffer_.size() > 0) return readHead();  // a pipelined request is already here
    buffer_.shrink_to_fit();  // a large head once is no reason to hold its memory while idle
    idleTimer_.expires_after(server_.options.idleTimeout);
    idleTimer_.async_wait([me = shared_from_this()](beast::error_code ec) {
      me->guard([&] {
        if (!ec && me->phase_ == Phase::idle) me->close();
      });
    });
    probe();
  }

  void refuse(bhttp::status status) {
    phase_ = Phase::write;
    response_.emplace();
    auto& res = *response_;
    res.version(11);
    res.result(status);
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.set(bhttp::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.set(bhttp::field::date, httpDate());
    res.body() = std::to_string(static_cast<unsigned>(status)) + " " +
                 std::string(bhttp::obsolete_reason(status)) + "\n";
    res.prepare_payload();
    res.keep_alive(false);
    stream_.expires_after(server_.options.writeTimeout);
    bhttp::async_write(stream_, res,
                       [me = shared_from_this()](beast::error_code ec, std::size_t) {
                         me->guard([&] {
                           me->response_.reset();
                           if (ec) return me->close();
                           me->finish();
                         });
                       });
  }

  // Ends the connection after an answer: the sending side is shut at once, so the client sees
  // the end of the answer; what it still sends is dropped until it closes too, or the linger
  // limit passes.
  void finish() {
    if (closed_) return;
    phase_ = Phase::linger;
    cancel_.request_stop();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    buffer_.clear();
    lingerLeft_ = kLingerBytes;
    idleTimer_.expires_after(kLingerTime);
    idleTimer_.async_wait([me = shared_from_this()](beast::error_code tec) {
      me->guard([&] {
        if (!tec) me->close();
      });
    });
    if (!probing_) drain();  // else the pending probe goes on draining
  }

  void drain() {
    probing_ = true;
    stream_.expires_never();
    stream_.async_read_some(asio::buffer(probeBuffer_),
                            [me = shared_from_this()](beast::error_code ec, std::size_t n) {
                              me->guard([&] { me->onProbe(ec, n); });
                            });
  }

  void close() noexcept {
    if (closed_) return;
    closed_ = true;
    cancel_.request_stop();
    beast::error_code ec;
    try {
      idleTimer_.cancel();
    } catch (...) {
      // The timer's handler then finds the connection closed.
    }
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  void splitTarget(std::string_view target) {
    if (!target.starts_with('/') && target.find("://") != std::string_view::npos) {
      // Absolute form: keep only the path and query.
      const std::size_t scheme = target.find("://");
      const std::size_t slash = target.find('/', scheme + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    const std::size_t mark = target.find('?');
    request_.path = std::string(target.substr(0, mark));
    request_.query = mark == std::string_view::npos ? std::string() : std::string(target.substr(mark + 1));
  }

  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

  Impl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;  // bounded: see RequestReader::bufferSize
  std::array<char, 4096> probeBuffer_{};
  asio::steady_timer idleTimer_{stream_.get_executor()};  // the idle limit, then the linger limit
  std::optional<RequestReader> reader_;
  std::optional<bhttp::response<bhttp::string_body>> response_;
  Request request_;
  std::stop_source cancel_;
  std::string peer_;
  Phase phase_ = Phase::head;
  Clock::time_point requestStart_{};
  Clock::time_point headEnd_{};
  std::size_t lingerLeft_ = 0;
  bool keepAlive_ = true;
  bool headOnly_ = false;
  bool probing_ = false;
  bool clientGone_ = false;
  bool closed_ = false;
};

void HttpServer::Impl::startAccept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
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
    ioc.stop();
    return;
  }
  try {
    socket.set_option(tcp::no_delay(true), ec);
    auto session = std::make_shared<Session>(*this, std::move(socket));
    {
      std::lock_guard lock(mu);
      sessions.push_front(session);
      ++active;
      session->self = sessions.begin();
    }
    session->start();
  } catch (...) {
    logThrown("连接异常", std::current_exception());
  }
  try {
    startAccept();
  } catch (...) {
    logThrown("连接异常", std::current_exception());
    retry();
  }
}

void HttpServer::Impl::run() {
  while (true) {
    try {
      ioc.run();
      return;
    } catch (...) {
      // A handler outside any connection's guard; the loop goes on for everyone else.
      logThrown("连接异常", std::current_exception());
    }
  }
}

void HttpServer::Impl::sessionEnded(std::list<std::weak_ptr<Session>>::iterator self) {
  std::lock_guard lock(mu);
  sessions.erase(self);
  if (--active == 0) drained.notify_all();
}

HttpServer::HttpServer(Handle handle, BodyLimit bodyLimit, HttpServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handle), std::move(bodyLimit), options)) {}

HttpServer::~HttpServer() {
  impl_->ioc.stop();
  impl_->workers.join();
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
  tcp::resolver resolver(impl_->ioc);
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
  asio::post(impl_->acceptor.get_executor(), [this] { impl_->startAccept(); });
  impl_->serving.store(true);
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < std::max(1u, impl_->options.ioThreads); ++i) {
    try {
      threads.emplace_back([this] { impl_->run(); });
    } catch (...) {
      // Fewer I/O threads serve all the same; this one always runs.
      logThrown("无法启动 I/O 线程", std::current_exception());
      break;
    }
  }
  impl_->run();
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
  std::vector<std::shared_ptr<Impl::Session>> live;
  {
    std::lock_guard lock(impl_->mu);
    for (const auto& weak : impl_->sessions) {
      if (auto session = weak.lock()) live.push_back(std::move(session));
    }
  }
  for (const auto& session : live) session->closeIfIdle();
  live.clear();
  {
    std::unique_lock lock(impl_->mu);
    impl_->drained.wait_until(lock, deadline, [this] { return impl_->active == 0; });
  }
  impl_->ioc.stop();
}

}  // namespace vantrelle
