#include "http_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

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
// A stop closes connections in phase 5, and in phase 1 before any byte arrived; the others
// finish their current request and then close.
namespace {

enum class Phase { head, body, handler, write, idle };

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

}  // namespace

struct HttpServer::Impl {
  Impl(Handle h, BodyLimit b, HttpServerOptions o)
      : handle(std::move(h)),
        bodyLimit(std::move(b)),
        options(o),
        workers(std::max(1u, o.minWorkers)),
        workerCount(std::max(1u, o.minWorkers)) {}

  class Session;

  // Runs a handler on the worker pool. When there are more handlers queued or running than
  // workers (handlers waiting on a provider or on the database), one more thread joins the
  // pool, up to maxWorkers, so a slow handler never makes a fast one wait for a thread.
  void runOnWorker(std::function<void()> task) {
    if (++outstanding > workerCount.load()) {
      std::lock_guard lock(growMu);
      if (workerCount.load() < options.maxWorkers && outstanding.load() > workerCount.load()) {
        ++workerCount;
        extraWorkers.emplace_back([this] { workers.attach(); });
      }
    }
    asio::post(workers, [this, task = std::move(task)] {
      task();
      --outstanding;
    });
  }
  void stopWorkers() {
    workers.join();
    std::lock_guard lock(growMu);
    for (std::thread& t : extraWorkers) t.join();
    extraWorkers.clear();
  }

  void startAccept();
  void onAccept(beast::error_code ec, tcp::socket socket);
  void sessionEnded(std::list<std::weak_ptr<Session>>::iterator self);

  // Constant after construction.
  Handle handle;
  BodyLimit bodyLimit;
  HttpServerOptions options;

  // Guarded by mu. Declared before the I/O objects: sessions still queued in the io_context
  // when it is destroyed report their end here.
  std::mutex mu;
  std::condition_variable drained;
  std::list<std::weak_ptr<Session>> sessions;
  std::size_t active = 0;
  std::optional<Error> serveError;

  std::atomic<bool> stopping{false};
  asio::io_context ioc{static_cast<int>(options.ioThreads)};
  asio::thread_pool workers;
  std::atomic<unsigned> workerCount;
  std::atomic<unsigned> outstanding{0};  // handlers queued or running
  std::mutex growMu;
  std::vector<std::thread> extraWorkers;  // guarded by growMu
  tcp::acceptor acceptor{asio::make_strand(ioc)};
  asio::steady_timer acceptRetry{acceptor.get_executor()};
};

class HttpServer::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Impl& server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {
    beast::error_code ec;
    const tcp::endpoint endpoint = stream_.socket().remote_endpoint(ec);
    peer_ = ec ? std::string() : peerText(endpoint);
  }
  ~Session() { server_.sessionEnded(self); }

  std::list<std::weak_ptr<Session>>::iterator self;

  void start() {
    asio::dispatch(stream_.get_executor(), [me = shared_from_this()] { me->readHead(); });
  }

  // Called through the strand when the server stops.
  void closeIfIdle() {
    asio::dispatch(stream_.get_executor(), [me = shared_from_this()] {
      const bool waiting =
          me->phase_ == Phase::idle ||
          (me->phase_ == Phase::head && (!me->parser_ || !me->parser_->got_some()) &&
           me->buffer_.size() == 0);
      if (waiting) me->close();
    });
  }

 private:
  void readHead() {
    phase_ = Phase::head;
    requestStart_ = Clock::now();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.options.headerLimit));
    parser_->body_limit(boost::none);  // checked per route once the head is known
    stream_.expires_at(requestStart_ + std::min(server_.options.readHeaderTimeout,
                                                server_.options.readTimeout));
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [me = shared_from_this()](beast::error_code ec, std::size_t) {
                               me->onHead(ec);
                             });
  }

  void onHead(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) {
      return refuse(bhttp::status::request_header_fields_too_large,
                    "431 Request Header Fields Too Large");
    }
    if (ec) {
      // A parse failure gets an answer; a time-out or a client that left does not.
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
          ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        return refuse(bhttp::status::bad_request, "400 Bad Request");
      }
      return close();
    }
    headEnd_ = Clock::now();
    auto& head = parser_->get();

    // Request-smuggling shapes: a body framed two ways, or by a coding other than chunked.
    const bool hasTE = head.count(bhttp::field::transfer_encoding) > 0;
    const bool hasCL = head.count(bhttp::field::content_length) > 0;
    if (hasTE) {
      if (hasCL || head.count(bhttp::field::transfer_encoding) > 1) {
        return refuse(bhttp::status::bad_request, "400 Bad Request");
      }
      std::string coding(head[bhttp::field::transfer_encoding]);
      for (char& c : coding) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (coding != "chunked") return refuse(bhttp::status::bad_request, "400 Bad Request");
    }

    request_ = Request{};
    request_.method = std::string(head.method_string());
    request_.target = std::string(head.target());
    splitTarget(request_.target);
    for (const auto& field : head) {
      request_.headers.push_back(Header{std::string(field.name_string()), std::string(field.value())});
    }
    request_.peer = peer_;
    keepAlive_ = head.keep_alive();

    const std::size_t limit = server_.bodyLimit(request_.method, request_.path);
    const auto length = parser_->content_length();
    if (parser_->is_done()) return dispatchHandler();
    if (length && *length > limit) {
      request_.bodyTooLarge = true;
      keepAlive_ = false;  // the unread body would be taken for the next request
      return dispatchHandler();
    }
    parser_->body_limit(limit);
    if (bhttp::field expect = bhttp::field::expect; head.count(expect) > 0) {
      std::string value(head[expect]);
      for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (value == "100-continue") {
        stream_.expires_at(headEnd_ + server_.options.writeTimeout);
        asio::async_write(stream_, asio::buffer(kContinue),
                          [me = shared_from_this()](beast::error_code wec, std::size_t) {
                            if (wec) return me->close();
                            me->readBody();
                          });
        return;
      }
    }
    readBody();
  }

  void readBody() {
    phase_ = Phase::body;
    stream_.expires_at(requestStart_ + server_.options.readTimeout);
    bhttp::async_read(stream_, buffer_, *parser_,
                      [me = shared_from_this()](beast::error_code ec, std::size_t) {
                        me->onBody(ec);
                      });
  }

  void onBody(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) {
      request_.bodyTooLarge = true;
      keepAlive_ = false;
    } else if (ec == beast::error::timeout || ec == bhttp::error::end_of_stream ||
               ec == bhttp::error::partial_message || ec == asio::error::operation_aborted) {
      return close();
    } else if (ec) {
      return refuse(bhttp::status::bad_request, "400 Bad Request");
    }
    dispatchHandler();
  }

  void dispatchHandler() {
    phase_ = Phase::handler;
    request_.body = std::move(parser_->get().body());
    cancel_ = std::stop_source{};
    request_.cancel = cancel_.get_token();
    headOnly_ = request_.method == "HEAD";
    probe();
    server_.runOnWorker([me = shared_from_this()] {
      Response w;
      try {
        me->server_.handle(me->request_, w);
      } catch (...) {
        w = Response{};
        w.status = 500;
        w.set("Content-Type", "text/plain; charset=utf-8");
        w.body = "500 Internal Server Error\n";
      }
      asio::post(me->stream_.get_executor(),
                 [me, w = std::move(w)]() mutable { me->write(std::move(w)); });
    });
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
                              me->onProbe(ec, n);
                            });
  }

  void onProbe(beast::error_code ec, std::size_t n) {
    probing_ = false;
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
    response_.emplace();
    auto& res = *response_;
    res.version(11);
    res.result(static_cast<unsigned>(w.status));
    for (const Header& h : w.headers) res.insert(h.name, h.value);
    if (res.count(bhttp::field::date) == 0) res.set(bhttp::field::date, httpDate());
    const std::size_t length = w.body.size();
    res.body() = std::move(w.body);
    res.prepare_payload();
    if (headOnly_) {
      res.body().clear();
      if (length > 0) res.content_length(length);
    }
    res.keep_alive(!closeAfter);
    stream_.expires_at(headEnd_ + server_.options.writeTimeout);
    bhttp::async_write(stream_, res,
                       [me = shared_from_this(), closeAfter](beast::error_code ec, std::size_t) {
                         me->response_.reset();
                         if (ec || closeAfter) return me->close();
                         me->idle();
                       });
  }

  void idle() {
    if (server_.stopping.load() || clientGone_) return close();
    phase_ = Phase::idle;
    if (buffer_.size() > 0) return readHead();  // a pipelined request is already here
    idleTimer_.expires_after(server_.options.idleTimeout);
    idleTimer_.async_wait([me = shared_from_this()](beast::error_code ec) {
      if (!ec && me->phase_ == Phase::idle) me->close();
    });
    probe();
  }

  void refuse(bhttp::status status, std::string_view text) {
    phase_ = Phase::write;
    response_.emplace();
    auto& res = *response_;
    res.version(11);
    res.result(status);
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.set(bhttp::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.set(bhttp::field::date, httpDate());
    res.body() = std::string(text) + "\n";
    res.prepare_payload();
    res.keep_alive(false);
    stream_.expires_after(server_.options.writeTimeout);
    bhttp::async_write(stream_, res, [me = shared_from_this()](beast::error_code, std::size_t) {
      me->response_.reset();
      me->close();
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    cancel_.request_stop();
    idleTimer_.cancel();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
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
  beast::flat_buffer buffer_;
  std::array<char, 4096> probeBuffer_{};
  asio::steady_timer idleTimer_{stream_.get_executor()};
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::optional<bhttp::response<bhttp::string_body>> response_;
  Request request_;
  std::stop_source cancel_;
  std::string peer_;
  Phase phase_ = Phase::head;
  Clock::time_point requestStart_{};
  Clock::time_point headEnd_{};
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
  if (ec) {
    // Running out of descriptors or buffers passes; wait a moment and accept again.
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory || ec == asio::error::connection_aborted) {
      acceptRetry.expires_after(std::chrono::milliseconds(50));
      acceptRetry.async_wait([this](beast::error_code wec) {
        if (!wec) startAccept();
      });
      return;
    }
    {
      std::lock_guard lock(mu);
      serveError = Error{ErrorKind::internal, "accept tcp: " + describe(ec)};
    }
    ioc.stop();
    return;
  }
  socket.set_option(tcp::no_delay(true), ec);
  auto session = std::make_shared<Session>(*this, std::move(socket));
  {
    std::lock_guard lock(mu);
    ++active;
    sessions.push_front(session);
    session->self = sessions.begin();
  }
  session->start();
  startAccept();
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
  impl_->stopWorkers();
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
  return {};
}

std::uint16_t HttpServer::port() const {
  beast::error_code ec;
  const auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

Status HttpServer::serve() {
  if (!impl_->acceptor.is_open()) return fail(ErrorKind::internal, "http: server is not listening");
  asio::post(impl_->acceptor.get_executor(), [this] { impl_->startAccept(); });
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < std::max(1u, impl_->options.ioThreads); ++i) {
    threads.emplace_back([this] { impl_->ioc.run(); });
  }
  impl_->ioc.run();
  for (std::thread& t : threads) t.join();
  std::lock_guard lock(impl_->mu);
  if (impl_->serveError) return std::unexpected(*impl_->serveError);
  return {};
}

void HttpServer::shutdown(std::chrono::milliseconds grace) {
  const auto deadline = Clock::now() + grace;
  impl_->stopping.store(true);
  asio::post(impl_->acceptor.get_executor(), [this] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
    impl_->acceptRetry.cancel();
  });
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
