#include "http/http_server.hpp"

#include <sys/resource.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "core/mutex.hpp"
#include "http/connection.hpp"
#include "http/io_thread.hpp"

namespace vantrelle {

using httpd::Clock;
using httpd::Connection;
using httpd::ConnectionList;
using httpd::logThrown;
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// Descriptors kept from connections for the rest of the process (a quarter of what is free
// when that is less).
constexpr std::size_t kDescriptorReserve = 256;

// The system's description of a failure, in the lower-case style of the service's texts.
std::string describe(const beast::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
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

}  // namespace

struct HttpServer::Impl final : httpd::ConnectionHost {
  Impl(Handle h, BodyLimit b, HttpServerOptions o, Admit a)
      : ConnectionHost(std::move(h), std::move(b), o, std::move(a)) {}

  void startAccept();
  // Runs one I/O loop on this thread until the server stops.
  void run(asio::io_context& loop);
  // The loop the next accepted connection lives on: each in turn.
  asio::io_context& nextLoop() { return *loops[nextLoop_++ % loops.size()]; }
  void stopLoops() {
    for (auto& loop : loops) loop->stop();
  }
  void onAccept(beast::error_code ec, tcp::socket socket) EXCLUDES(mu);
  void connectionEnded(ConnectionList::iterator self) override EXCLUDES(mu);

  // A wait on `drained`, which is tied to mu.
  std::cv_status waitDrained(Clock::time_point deadline) REQUIRES(mu) {
    return drained.waitUntil(mu, deadline);
  }

  // Constant from the start of serve(), before any connection.
  std::size_t connectionCap = 0;

  // Declared before the I/O objects: connections still queued in the io_context when it is
  // destroyed report their end here.
  Mutex mu;
  CondVar drained{mu};  // active fell to 0
  ConnectionList connections GUARDED_BY(mu);
  std::size_t active GUARDED_BY(mu) = 0;
  // The cap was reached: the next accept starts when one ends.
  bool acceptWaits GUARDED_BY(mu) = false;
  std::optional<Error> serveError GUARDED_BY(mu);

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
      MutexLock lock(mu);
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
      MutexLock lock(mu);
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

void HttpServer::Impl::connectionEnded(ConnectionList::iterator self) {
  MutexLock lock(mu);
  connections.erase(self);
  if (--active == 0) drained.notifyAll();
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
      pthread_setname_np(threads.back().native_handle(), "io");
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
  MutexLock lock(impl_->mu);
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
  std::vector<std::shared_ptr<Connection>> live;
  {
    MutexLock lock(impl_->mu);
    for (const auto& weak : impl_->connections) {
      if (auto connection = weak.lock()) live.push_back(std::move(connection));
    }
  }
  for (const auto& connection : live) connection->closeIfIdle();
  live.clear();
  {
    MutexLock lock(impl_->mu);
    while (impl_->active != 0 && impl_->waitDrained(deadline) != std::cv_status::timeout) {
    }
  }
  impl_->stopLoops();
}

}  // namespace vantrelle
