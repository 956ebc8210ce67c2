// The route table: exact method-and-path patterns with "{name}" wildcards for one segment,
// GET routes also answering HEAD, 301 for non-canonical paths, plain-text 404 and 405.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.hpp"

namespace vantrelle {

// A route's handler: a coroutine awaited on the connection's event loop, as the HTTP server awaits
// the router. What it waits for it awaits, so it never holds the thread.
using Handler = std::function<boost::asio::awaitable<void>(const Request&, Response&)>;

// A route's check of a request's head, awaited before any of its body is read (see
// HttpServer::Admit): false when the handler will answer without the body.
using HeadCheck = std::function<boost::asio::awaitable<bool>(Request&)>;

// Body size used for routes that do not read a body.
inline constexpr std::size_t kDefaultBodyLimit = 64 * 1024;

class Router {
 public:
  // `pattern` is "METHOD /path/{wildcard}/...". `bodyLimit` is the most body bytes the route
  // reads; a longer body reaches the handler cut, with Request::bodyTooLarge set.
  void handle(std::string_view pattern, Handler handler,
              std::size_t bodyLimit = kDefaultBodyLimit, HeadCheck check = {});

  // Runs the head check of the route that would serve this request (with r.params filled);
  // true when it has none, as for the router's own answers.
  [[nodiscard]] boost::asio::awaitable<bool> admit(Request& r) const;

  // Answers the request: through its route's handler (with r.params filled), or with the
  // router's own 301, 404 or 405, which complete without suspending.
  [[nodiscard]] boost::asio::awaitable<void> serve(Request& r, Response& w) const;

  // The body limit of the route that would serve this request.
  [[nodiscard]] std::size_t bodyLimit(std::string_view method, std::string_view path) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{name}" marks a wildcard
    Handler handler;
    std::size_t bodyLimit;
    HeadCheck check;
  };
  [[nodiscard]] const Route* find(std::string_view method, std::string_view path,
                                  Request* r) const;
  std::vector<Route> routes_;
};

// The path with repeated slashes and "." and ".." segments resolved, as a 301 would send.
[[nodiscard]] std::string cleanPath(std::string_view path);

}  // namespace vantrelle
