// The route table: exact method-and-path patterns with "{name}" wildcards for one segment,
// GET routes also answering HEAD, 301 for non-canonical paths, plain-text 404 and 405. A
// request is matched once (match()); its route, kept in the Request, gives its body limit,
// its head check and its handler.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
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

// One entry of the table, as handle() registered it.
struct Route {
  std::string pattern;  // as registered: "METHOD /path/{wildcard}/..."
  std::string method;
  std::vector<std::string> segments;  // "{name}" marks a wildcard
  Handler handler;
  std::size_t bodyLimit;
  HeadCheck check;
};

class Router {
 public:
  Router() = default;
  // Only before serving: a move leaves the routes where they are in memory.
  Router(Router&& other) noexcept
      : routes_(std::move(other.routes_)), searches_(other.searches()) {}

  // `pattern` is "METHOD /path/{wildcard}/...". `bodyLimit` is the most body bytes the route
  // reads; a longer body reaches the handler cut, with Request::bodyTooLarge set.
  void handle(std::string_view pattern, Handler handler,
              std::size_t bodyLimit = kDefaultBodyLimit, HeadCheck check = {});

  // The route that serves this request, or null when the router answers it itself (a path
  // not in canonical form, no route for the path or for its method). The first call searches
  // the table, fills r.params and keeps the result in r.route; later calls, and the three
  // below, use what it kept. The table must not change once requests are matched.
  const Route* match(Request& r) const;

  // Runs the head check of the request's route; true when it has none, as for the router's
  // own answers.
  [[nodiscard]] boost::asio::awaitable<bool> admit(Request& r) const;

  // Answers the request: through its route's handler, or with the router's own 301, 404 or
  // 405, which complete without suspending.
  [[nodiscard]] boost::asio::awaitable<void> serve(Request& r, Response& w) const;

  // The body limit of the request's route; kDefaultBodyLimit for the router's own answers.
  [[nodiscard]] std::size_t bodyLimit(Request& r) const;

  // How many times a request has been looked up in the table, over the router's life.
  [[nodiscard]] std::uint64_t searches() const { return searches_.load(std::memory_order_relaxed); }

 private:
  // A request path's segments, each percent-decoded once for the whole search.
  struct Segments {
    // No route has more segments; a path with more matches none.
    static constexpr std::size_t kMost = 16;
    explicit Segments(std::string_view path);
    std::array<std::string_view, kMost> raw{};
    std::array<std::string_view, kMost> decoded{};
    std::vector<std::string> escaped;  // the decodings of the segments with escapes
    std::size_t count = 0;
    bool fits = true;  // false: too many segments, or a broken escape; no route matches
  };

  [[nodiscard]] bool matches(const Route& route, std::string_view method,
                             const Segments& segments) const;
  std::vector<Route> routes_;
  mutable std::atomic<std::uint64_t> searches_{0};
};

// The path with repeated slashes and "." and ".." segments resolved, as a 301 would send.
[[nodiscard]] std::string cleanPath(std::string_view path);

// Whether cleanPath(path) == path, without building it.
[[nodiscard]] bool isCleanPath(std::string_view path);

}  // namespace vantrelle
