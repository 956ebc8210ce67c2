// Accepts HTTP/1.1 connections on Boost.Beast and hands each request to the service's
// handler on a worker pool, so the I/O threads never block. Enforces the read-header,
// whole-request, write and idle limits, caps the request head and the chunked framing (see
// request_reader.hpp), refuses request-smuggling shapes, fires a request's cancellation token
// when its client goes away, and stops gracefully: listener closed at once, idle connections
// closed, requests in progress given until a deadline. A failure on one connection (even a
// thrown one) ends that connection only, never the process.
#pragma once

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

struct HttpServerOptions {
  std::chrono::milliseconds readHeaderTimeout{10'000};  // request line and headers
  std::chrono::milliseconds readTimeout{30'000};        // the whole request, body included
  std::chrono::milliseconds writeTimeout{30'000};  // from the end of the head to the answer
  std::chrono::milliseconds idleTimeout{60'000};   // kept-alive, waiting for the next request
  std::size_t headerLimit = 1024 * 1024;  // bytes of request line plus headers; also the trailer
  unsigned ioThreads = 2;
  unsigned minWorkers = 64;    // handler threads started with the server
  unsigned maxWorkers = 1024;  // the pool grows to this while every worker is busy
};

class HttpServer {
 public:
  using Handle = std::function<void(Request&, Response&)>;
  // The most body bytes the route of (method, path) reads.
  using BodyLimit = std::function<std::size_t(std::string_view method, std::string_view path)>;

  HttpServer(Handle handle, BodyLimit bodyLimit, HttpServerOptions options = {});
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
