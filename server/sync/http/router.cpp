/*
 * Keeps a table of routes and finds the one for a request by comparing the path segment by
 * segment. Registration splits each pattern once; a lookup splits and decodes the request path
 * once, then tries the routes in the order they were added. The body limit, head check and serving
 * calls all go through the same lookup, so whichever comes first pays for the search and the
 * others reuse the result kept in the request. When no route is found, serving works out afresh
 * whether the answer is a redirect, a 404 or a 405.
 */
#include "http/router.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>

#include "core/url_codec.hpp"

namespace vantrelle {
namespace {

// The views point into the caller's string, so they must be copied to outlive it. "/" gives one
// empty segment and "/a/" gives "a" and an empty one, which keeps "/a" and "/a/" distinct as
// patterns.
std::vector<std::string_view> splitSegments(std::string_view path) {
  // "/a/b" -> {"a", "b"}; the leading slash is implied by the canonical form.
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  while (true) {
    const std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Only a whole segment counts: "{id}" is a wildcard, "a{id}" is literal text. The size test also
// keeps front() and back() off an empty segment.
bool isWildcard(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

void plainText(Response& w, int status, std::string body) {
  w.status = status;
  w.set("Content-Type", "text/plain; charset=utf-8");
  w.body = std::move(body);
}

}  // namespace

bool isCleanPath(std::string_view path) {
  // cleanPath's answer always begins with a slash, and keeps a trailing one: the path is clean
  // when no segment between is empty, "." or "..". The last may be empty (a trailing slash).
  if (path.empty() || path.front() != '/') return false;
  std::string_view rest = path.substr(1);
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment == "." || segment == "..") return false;
    // Tested before the empty check so that "/a/" passes while "/a//b" fails at its middle
    // segment.
    if (slash == std::string_view::npos) return true;
    if (segment.empty()) return false;
    rest.remove_prefix(slash + 1);
  }
}

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> kept;
  std::string_view rest = path;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A ".." with nothing left to remove is dropped, so "/../a" becomes "/a".
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(segment);
  }
  std::string out;
  for (const std::string_view segment : kept) {
    out += '/';
    out += segment;
  }
  // Also covers an empty path, on which back() below would be undefined.
  if (out.empty()) return "/";
  if (path.back() == '/') out += '/';
  return out;
}

void Router::handle(std::string_view pattern, Handler handler, std::size_t bodyLimit,
                    HeadCheck check) {
  const std::size_t blank = pattern.find(' ');
  Route route;
  route.pattern = std::string(pattern);
  route.method = std::string(pattern.substr(0, blank));
  for (const std::string_view segment : splitSegments(pattern.substr(blank + 1))) {
    route.segments.emplace_back(segment);
  }
  // Thrown before the route is stored, so a refused pattern leaves the table as it was.
  if (route.segments.size() > Segments::kMost) {
    throw std::invalid_argument("route pattern with too many segments: " + route.pattern);
  }
  route.handler = std::move(handler);
  route.bodyLimit = bodyLimit;
  route.check = std::move(check);
  routes_.push_back(std::move(route));
}

// Splits before decoding, so an escaped slash stays inside its segment. The views refer to the
// path passed in and to this object's own strings, so the path must outlive it unchanged.
Router::Segments::Segments(std::string_view path) {
  // "/a/b" -> {"a", "b"}; the leading slash is implied by the canonical form.
  if (path.empty() || path.front() != '/') return;
  path.remove_prefix(1);
  std::size_t escapes = 0;
  for (std::size_t at = 0;; ++count) {
    const std::size_t slash = path.find('/', at);
    if (count == kMost) {
      fits = false;
      return;
    }
    raw[count] = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (raw[count].find('%') != std::string_view::npos) ++escapes;
    if (slash == std::string_view::npos) {
      ++count;
      break;
    }
    at = slash + 1;
  }
  // A segment without an escape is its own decoding; only the others are decoded, once.
  escaped.reserve(escapes);
  for (std::size_t i = 0; i < count; ++i) {
    if (raw[i].find('%') == std::string_view::npos) {
      decoded[i] = raw[i];
      continue;
    }
    std::optional<std::string> text = percentDecode(raw[i], false);
    if (!text) {
      fits = false;  // a broken escape matches no route
      return;
    }
    escaped.push_back(std::move(*text));
    decoded[i] = escaped.back();
  }
}

bool Router::matches(const Route& route, std::string_view method, const Segments& segments) const {
  const std::string_view wanted = method == "HEAD" ? std::string_view("GET") : method;
  if (route.method != method && route.method != wanted) return false;
  if (!segments.fits || route.segments.size() != segments.count) return false;
  for (std::size_t i = 0; i < segments.count; ++i) {
    const std::string_view decoded = segments.decoded[i];
    // A wildcard needs some text: "/items/" does not match "/items/{id}".
    if (isWildcard(route.segments[i]) ? decoded.empty() : decoded != route.segments[i]) {
      return false;
    }
  }
  return true;
}

const Route* Router::match(Request& r) const {
  // A kept null counts as an answer too, so a request without a route is not searched for again.
  if (r.route) return *r.route;
  searches_.fetch_add(1, std::memory_order_relaxed);
  const Route* found = nullptr;
  // A path that is not canonical gets the 301, whatever else it carries.
  if (isCleanPath(r.path)) {
    const Segments segments(r.path);
    for (const Route& route : routes_) {
      if (!matches(route, r.method, segments)) continue;
      // Points into routes_, where adding a route could move the elements. The first match wins:
      // "/a/{x}" registered ahead of "/a/b" takes both.
      found = &route;
      r.params.clear();
      for (std::size_t i = 0; i < segments.count; ++i) {
        if (!isWildcard(route.segments[i])) continue;
        const std::string& name = route.segments[i];
        // Strips the braces: "{id}" has size 4, so substr(1, 2) gives "id".
        r.params[name.substr(1, name.size() - 2)] = std::string(segments.decoded[i]);
      }
      break;
    }
  }
  r.route = found;
  return found;
}

boost::asio::awaitable<bool> Router::admit(Request& r) const {
  const Route* route = match(r);
  if (route == nullptr || !route->check) co_return true;
  co_return co_await route->check(r);
}

boost::asio::awaitable<void> Router::serve(Request& r, Response& w) const {
  if (const Route* route = match(r)) {
    co_await route->handler(r, w);
    co_return;
  }
  const std::string clean = cleanPath(r.path);
  // Comes before the 405 search, so "/a//b?x=1" is sent to "/a/b?x=1" whatever its method.
  if (clean != r.path) {
    w.status = 301;
    w.set("Location", r.query.empty() ? clean : clean + "?" + r.query);
    co_return;
  }
  // No route took the request: which methods the path has, for the 405's Allow.
  const Segments segments(r.path);
  std::set<std::string> allowed;
  for (const Route& route : routes_) {
    // Passing the route's own method makes the method test succeed, leaving the path alone to
    // decide.
    if (!matches(route, route.method, segments)) continue;
    allowed.insert(route.method);
    // The set sorts and removes duplicates: GET and POST routes on one path give "GET, HEAD,
    // POST".
    if (route.method == "GET") allowed.insert("HEAD");
  }
  if (allowed.empty()) {
    plainText(w, 404, "404 page not found\n");
    co_return;
  }
  std::string allow;
  for (const std::string& method : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += method;
  }
  w.set("Allow", allow);
  plainText(w, 405, "Method Not Allowed\n");
}

std::size_t Router::bodyLimit(Request& r) const {
  const Route* route = match(r);
  return route != nullptr ? route->bodyLimit : kDefaultBodyLimit;
}

}  // namespace vantrelle
