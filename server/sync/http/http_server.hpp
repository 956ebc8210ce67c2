// Accepts HTTP/1.1 connections on Boost.Beast and serves each on one I/O thread's event loop, its
// requests as a coroutine that awaits the service's handler there. Enforces the read-header, whole-request,
// write and idle limits, caps the request head and the chunked framing (see
// request_reader.hpp), lets the service check a head before its body is read, holds at most
// a cap of connections (the rest wait in the listen queue), refuses request-smuggling
// shapes, fires a request's cancellation token
// when its client goes away, and stops gracefully: listener closed at once, idle connections
// closed, requests in progress given until a deadline, streamed answers (http.hpp's
// Response::stream) ended at once. A failure on one connection (even a
// thrown one) ends that connection only, never the process.
//
// This unit keeps the acceptor, the I/O loops, the connection cap and the stop. A connection's
// phases and their limits are connection.hpp's, a streamed answer's turns stream.hpp's, and
// what each I/O thread keeps for its connections io_thread.hpp's.
//
// Why coroutines (`boost::asio::awaitable`, `co_spawn` on the connection's loop): a connection is a
// sequence of phases (head, body, handler, answer, idle) that each wait on the socket or on
// the handler. Written as one coroutine, that sequence reads top to bottom, the handler is
// just another `co_await`, and a handler that waits on the database or on a provider costs a
// suspended frame instead of a thread: no pool, no hand-off, and a request that needs nothing
// but the CPU (health, 404, a refused body) is answered on the thread where it was read.
// Callbacks would give the same costs but scatter each phase over several functions; a thread
// per waiting handler is what this replaces. Between requests no coroutine is kept: an idle
// connection is a socket watched for readability and a timer, and the coroutine starts when
// the next request's first bytes arrive.
//
// Threads and guards. The I/O threads (`ioThreads`, started by serve()) run every completion
// of the server, each its own event loop; a connection belongs to one loop, taken in turn as
// it is accepted, for its whole life. No other thread runs server code except listen(),
// port() and shutdown().
//  - Each connection's state (socket, deadline timer, buffers, parser, the request and its
//    cancellation source) is touched only on that connection's loop: one thread runs each
//    loop, so nothing there runs at once, and other threads post to it. The handler is
//    awaited there too, so it sees the Request and Response it was given without a lock. The handler
//    must not block that thread: anything that waits must be awaited.
//  - The acceptor and its retry timer are touched only on the acceptor's strand (shutdown()
//    posts its close there).
//  - The list of live connections, their count, whether accepting waits for one to end (the
//    cap reached) and the error that ended serving are guarded by one mutex (GUARDED_BY, which
//    the thread-safety build checks); shutdown() takes it to find the connections to close
//    and to wait for the count to drain.
//  - The stopping flag and the bound port are atomics, read on any thread.
//  - Handle, BodyLimit, Admit and the options are constant after construction and read
//    without a lock; the functions are called on connections' loops, any number at once, each
//    at most once per request, with the same Request.
//  - The Metrics, when given, is called from any I/O thread at once (it is made for that) and
//    must outlive the server: a connection still queued when serve() returns reports its end
//    as the server is destroyed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "http/http.hpp"

namespace vantrelle {

class Metrics;

inline constexpr std::size_t kDefaultMaxConnections = 100'000;

struct HttpServerOptions {
  std::chrono::milliseconds readHeaderTimeout{10'000};  // request line and headers
  std::chrono::milliseconds readTimeout{30'000};        // the whole request, body included
  // From the end of the head to the end of writing the answer; an answer the handler finishes
  // after it is dropped with the connection. For a streamed answer, the head's limit; then
  // each piece of its body has this long from the start of its own write.
  std::chrono::milliseconds writeTimeout{30'000};
  std::chrono::milliseconds idleTimeout{60'000};   // kept-alive, waiting for the next request
  std::size_t headerLimit = 1024 * 1024;  // bytes of request line plus headers; also the trailer
  // Connections open at once; beyond it new ones wait in the listen queue until one ends.
  // serve() lowers it to what the descriptor limit leaves after those already open and a
  // reserve for the rest of the process, so that connections never take the last descriptor.
  std::size_t maxConnections = kDefaultMaxConnections;
  unsigned ioThreads = 2;
  // Counts connections open and the requests the server refuses itself before any handler
  // runs (route "unmatched"); none counted when null.
  Metrics* metrics = nullptr;
};

class HttpServer {
 public:
  // Awaited on the connection's event loop; fills in the Response. A throw becomes a plain 500.
  using Handle = std::function<boost::asio::awaitable<void>(Request&, Response&)>;
  // The most body bytes the request's route reads, called once the head is read and Admit
  // has run, with the same Request: what the two find of the route (Request::route) they may
  // keep there for each other and for Handle.
  using BodyLimit = std::function<std::size_t(Request&)>;
  // Awaited on the connection's event loop once the head is read, before any of the body,
  // with the Request as far as the head fills it (it may leave what it found in
  // Request::admitted for the handler). False when the handler's answer will not depend on
  // the body: the body is then not read, and the connection ends after the answer if a body
  // was coming. A throw becomes a plain 500, the body unread.
  using Admit = std::function<boost::asio::awaitable<bool>(Request&)>;

  HttpServer(Handle handle, BodyLimit bodyLimit, HttpServerOptions options = {},
             Admit admit = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on "host:port" ("[::1]:port" for IPv6; port 0 picks a free one).
  [[nodiscard]] Status listen(const std::string& address);
  // The bound port, after listen.
  [[nodiscard]] std::uint16_t port() const;

  // Serves until shutdown. Returns success after a shutdown, or the error that ended it.
  [[nodiscard]] Status serve();

  // Closes the listener and idle connections, waits until requests in progress finish or
  // `grace` has passed, and makes serve() return. Callable from any thread, once.
  void shutdown(std::chrono::milliseconds grace);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrelle
