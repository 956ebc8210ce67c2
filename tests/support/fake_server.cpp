// Synchronous Beast/Asio with a thread per connection: plain to read, and a test fake never
// carries enough connections for that to matter. Stopping must not depend on clients: blocked
// reads are woken by shutting their sockets down, scripted waits by a condition variable, and
// the blocked accept by one connection of our own.
#include "fake_server.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace vantrelle::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Folds only A to Z, independent of locale, so "content-TYPE" matches "Content-Type" while bytes
// outside ASCII must be equal.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A number Beast does not know, such as 299, maps to unknown and gets the placeholder "Status", so
// the status line still carries a reason; 404 gives "Not Found".
std::string reasonFor(int status) {
  http::status known = http::int_to_status(static_cast<unsigned>(status));
  if (known == http::status::unknown) return "Status";
  return std::string(http::obsolete_reason(known));
}

}  // namespace

Answer redirectTo(std::string location, int status) {
  Answer answer;
  answer.status = status;
  answer.headers.emplace_back("Location", std::move(location));
  return answer;
}

// Without a "?" find gives npos, and substr(0, npos) is the whole target.
std::string Received::path() const { return target.substr(0, target.find('?')); }

// "/user?x=1" gives "x=1"; "/user?" and "/user" both give an empty string.
std::string Received::query() const {
  auto mark = target.find('?');
  return mark == std::string::npos ? std::string() : target.substr(mark + 1);
}

std::vector<std::string> Received::headerValues(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [n, v] : headers) {
    if (equalsIgnoringCase(n, name)) values.push_back(v);
  }
  return values;
}

std::string Received::header(std::string_view name) const {
  auto values = headerValues(name);
  return values.empty() ? std::string() : values.front();
}

struct FakeServer::Impl {
  // Constant after construction.
  Tls tls;
  asio::io_context io;  // never run: every operation here is synchronous
  tcp::acceptor acceptor{io};
  std::unique_ptr<asio::ssl::context> ssl;

  // Guarded by mu.
  mutable std::mutex mu;
  mutable std::condition_variable changed;  // a request arrived, or stopping was set
  bool stopping = false;
  std::map<std::string, Script> routes;
  std::vector<Received> seen;
  std::set<int> openSockets;  // descriptors of live connections, shut down on stop
  std::vector<std::thread> connections;
  std::size_t connectionCount = 0;

  std::thread acceptLoop;

  explicit Impl(Tls mode) : tls(mode) {}

  // Waits `span` unless the server stops first; false when it stopped.
  bool pause(std::chrono::milliseconds span) {
    // wait_for returns the predicate's value, hence the negation. Arriving requests notify the
    // same condition variable, and the predicate sends those wakeups back to waiting for the rest
    // of the span.
    std::unique_lock lock(mu);
    return !changed.wait_for(lock, span, [this] { return stopping; });
  }

  void accepting() {
    for (;;) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      // Blocks without holding mu, so connection threads and the destructor can take the lock
      // meanwhile.
      acceptor.accept(socket, ec);
      std::lock_guard lock(mu);
      // The destructor sets stopping under the same lock. A new connection is therefore either in
      // openSockets before the shutdown pass or dropped here, and no thread is added once stopping
      // is set.
      if (stopping) return;
      if (ec) continue;
      // The head and the body go out in separate writes; Nagle would hold the body back.
      socket.set_option(tcp::no_delay(true), ec);
      // Must come before the move below, after which this socket no longer has the descriptor.
      openSockets.insert(socket.native_handle());
      // The counter is raised under mu and copied into the lambda, so serials follow accept order
      // from 1. The lambda is mutable because it moves its socket on into serveConnection.
      connections.emplace_back([this, s = std::move(socket), serial = ++connectionCount]() mutable {
        serveConnection(std::move(s), serial);
      });
    }
  }

  void serveConnection(tcp::socket socket, std::size_t serial) {
    // Kept from the start as the key for openSockets, since the closed socket could no longer
    // supply it.
    const int fd = socket.native_handle();
    if (tls == Tls::none) {
      serve(socket, serial, false);
    } else {
      // Layered over the socket by reference: the socket stays owned by this function, outlives
      // the stream and is closed below for both modes.
      asio::ssl::stream<tcp::socket&> stream(socket, *ssl);
      boost::system::error_code ec;
      stream.handshake(asio::ssl::stream_base::server, ec);
      // A failed handshake skips serve, so the connection uses up a serial number but records no
      // request.
      if (!ec) serve(stream, serial, SSL_session_reused(stream.native_handle()) == 1);
    }
    {
      // Forgotten before it is closed, so a stop never shuts down a reused descriptor.
      std::lock_guard lock(mu);
      openSockets.erase(fd);
    }
    boost::system::error_code ignored;
    socket.close(ignored);
  }

  template <class Stream>
  void serve(Stream& stream, std::size_t serial, bool resumedTls) {
    // Lives across requests because a read may take in bytes of the next one; a buffer per request
    // would lose them.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser handles one message, so each turn of the loop needs a fresh one.
      http::request_parser<http::string_body> parser;
      // 67108864 bytes; a larger body makes the read fail, which ends the connection with no
      // answer and no record.
      parser.body_limit(64 * 1024 * 1024);
      boost::system::error_code ec;
      http::read(stream, buffer, parser, ec);
      // Also the normal way out: the client closed a kept-alive connection, or a stop shut the
      // socket down.
      if (ec) return;
      const auto& request = parser.get();
      Received received;
      received.method = std::string(request.method_string());
      received.target = std::string(request.target());
      for (const auto& field : request) {
        received.headers.emplace_back(std::string(field.name_string()),
                                      std::string(field.value()));
      }
      received.body = request.body();
      received.connection = serial;
      received.resumedTls = resumedTls;

      // Copied out under the lock and called after it is released, so a script can itself call
      // on() or requests(), which lock mu, and a slow one does not hold up other connections.
      Script script;
      {
        std::lock_guard lock(mu);
        // Recorded before the route lookup and the answer, so unscripted requests count too, and a
        // client that has its answer will find its request in requests().
        seen.push_back(received);
        changed.notify_all();
        // "GET /user?x=1" is looked up as "GET /user"; the match is exact, including case.
        auto found = routes.find(received.method + " " + received.path());
        if (found != routes.end()) script = found->second;
      }
      Answer answer;
      if (script) {
        answer = script(received);
      } else {
        answer.status = 404;
        answer.headers.emplace_back("Content-Type", "text/plain");
        answer.body = "not scripted";
      }
      // False means a write failed or the server is stopping; either way the connection ends here.
      if (!send(stream, answer, request.method() == http::verb::head)) return;
      if (!request.keep_alive()) return;
    }
  }

  template <class Stream>
  bool write(Stream& stream, std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(stream, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  template <class Stream>
  bool send(Stream& stream, const Answer& answer, bool headOnly) {
    if (answer.beforeHead.count() > 0 && !pause(answer.beforeHead)) return false;
    const bool bodyless = answer.status < 200 || answer.status == 204 || answer.status == 304;
    bool hasLength = false;
    bool hasType = false;
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", answer.status, reasonFor(answer.status));
    for (const auto& [name, value] : answer.headers) {
      // A scripted Content-Length goes out as given, even when it differs from the size of the
      // body.
      hasLength = hasLength || equalsIgnoringCase(name, "Content-Length");
      hasType = hasType || equalsIgnoringCase(name, "Content-Type");
      head += fmt::format("{}: {}\r\n", name, value);
    }
    if (!bodyless && !hasType) head += "Content-Type: application/json\r\n";
    // Added for HEAD as well, giving the length of the body that is then left out.
    if (!bodyless && !hasLength) head += fmt::format("Content-Length: {}\r\n", answer.body.size());
    head += "\r\n";
    if (!write(stream, head)) return false;
    if (bodyless || headOnly) return true;
    if (answer.beforeBody.count() > 0 && !pause(answer.beforeBody)) return false;
    if (answer.trickleEvery.count() <= 0) return write(stream, answer.body);
    // A step of 0 would never advance the loop below, so it counts as 1.
    const std::size_t piece = answer.trickleBytes == 0 ? 1 : answer.trickleBytes;
    // A body of 5 bytes with trickleBytes 2 goes out as 2, 2 and 1, substr cutting the last piece
    // short. The first piece is also preceded by a pause, on top of beforeBody.
    for (std::size_t at = 0; at < answer.body.size(); at += piece) {
      if (!pause(answer.trickleEvery)) return false;
      if (!write(stream, std::string_view(answer.body).substr(at, piece))) return false;
    }
    return true;
  }
};

FakeServer::FakeServer(Tls tls) : impl_(std::make_unique<Impl>(tls)) {
  // A client that hangs up mid-answer must end the write with an error, not the test process.
  std::signal(SIGPIPE, SIG_IGN);
  if (tls != Tls::none) {
    ServerCert cert = issueServerCert(tls == Tls::trusted);
    impl_->ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl_->ssl->use_certificate_chain(asio::buffer(cert.certPem));
    impl_->ssl->use_private_key(asio::buffer(cert.keyPem), asio::ssl::context::pem);
  }
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // The kernel chose the port at bind, so it can only be read back after that.
  port_ = impl_->acceptor.local_endpoint().port();
  // Started last, because the thread uses the acceptor and ssl without a lock. Clients may connect
  // as soon as the constructor returns, since the socket is already listening.
  impl_->acceptLoop = std::thread([this] { impl_->accepting(); });
}

FakeServer::~FakeServer() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    // Shutdown wakes a blocked read or write but leaves the descriptor open; closing it stays with
    // the connection's own thread.
    for (int fd : impl_->openSockets) ::shutdown(fd, SHUT_RDWR);
    impl_->changed.notify_all();
  }
  {
    tcp::socket poke(impl_->io);
    boost::system::error_code ignored;
    // Makes the blocked accept return; the loop then sees stopping, which must already be set.
    poke.connect(impl_->acceptor.local_endpoint(ignored), ignored);
  }
  // Joined before the connection threads, so that the list of them can no longer grow.
  impl_->acceptLoop.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(impl_->mu);
    // Taken out under the lock but joined without it, because each connection thread needs mu to
    // remove its descriptor before it ends.
    connections.swap(impl_->connections);
  }
  for (auto& t : connections) t.join();
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
}

void FakeServer::on(std::string route, Answer answer) {
  // The explicit Script selects the other overload; each request then gets its own copy of the
  // answer.
  on(std::move(route), Script([answer = std::move(answer)](const Received&) { return answer; }));
}

void FakeServer::on(std::string route, Script script) {
  std::lock_guard lock(impl_->mu);
  // A request that has already copied the earlier script still finishes with it.
  impl_->routes[std::move(route)] = std::move(script);
}

std::string FakeServer::url() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->tls == Tls::none ? "http" : "https", port_);
}

std::string FakeServer::url(std::string_view path) const { return url() + std::string(path); }

std::vector<Received> FakeServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

bool FakeServer::waitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  // Counts from the server's start, not from this call: with two requests already seen, a count of
  // 2 returns at once. Arrival does not mean the answer has been sent.
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->seen.size() >= count; });
}

}  // namespace vantrelle::test
