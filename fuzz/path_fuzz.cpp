// The path rules of the router: cleanPath against a cleaning written as plain rewriting
// ("//" to "/", "/./" to "/", "/seg/../" to "/" until nothing changes), the canonical form
// and idempotence of the result, the router's 301 exactly for non-canonical paths with the
// query kept, wildcard parameters as the percent-decoded segment; and percentDecode against
// a direct reading of the escape rule, never longer than its input, inverting an encoding of
// every byte.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/url_codec.hpp"
#include "fuzz_check.hpp"
#include "http/http.hpp"
#include "http/router.hpp"

namespace {

using vantrelle::Request;
using vantrelle::Response;

// Applies one rewrite per round until none fits. Every branch shortens the string, so the loop
// ends, and the string keeps its leading slash throughout, which the ".." step relies on.
std::string referenceClean(std::string_view path) {
  if (path.empty()) return "/";
  std::string s = path.front() == '/' ? std::string(path) : "/" + std::string(path);
  // Read before any rewriting, because only a slash written in the input survives: "/a/" stays
  // "/a/", while "/a/." passes through "/a/" and ends as "/a".
  const bool trailingSlash = s.back() == '/';
  for (bool changed = true; changed;) {
    changed = true;
    if (const auto k = s.find("//"); k != std::string::npos) {
      s.erase(k, 1);
    } else if (const auto k2 = s.find("/./"); k2 != std::string::npos) {
      s.erase(k2, 2);
    } else if (s.size() >= 2 && s.ends_with("/.")) {
      s.pop_back();
    } else if (s.starts_with("/../")) {
      // A ".." at the root has nothing to remove, so it is dropped: "/../a" becomes "/a". Taking
      // this case and "/.." first means k3 is at least 1 below, so k3 - 1 cannot wrap.
      s.erase(0, 3);
    } else if (s == "/..") {
      s = "/";
    } else if (auto k3 = s.find("/../"); k3 != std::string::npos || s.ends_with("/..")) {
      // No "/../" was found, so the match is the "/.." at the very end.
      if (k3 == std::string::npos) k3 = s.size() - 3;
      const std::size_t j = s.rfind('/', k3 - 1);  // start of the segment that ".." removes
      // For "/a/b/../c", k3 is 4 and j is 2, so five characters go and "/a/c" is left. For "/a/.."
      // everything goes, hence the empty case next.
      s.erase(j, k3 + 3 - j);
      if (s.empty()) s = "/";
    } else {
      changed = false;
    }
  }
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  if (trailingSlash && s != "/") s += '/';
  return s;
}

// Judges the form without cleaning anything, so it does not share a mistake with either cleaning.
// A trailing slash is accepted.
bool canonical(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  if (p.find("//") != std::string_view::npos) return false;
  std::size_t start = 1;
  // Equality is allowed so that the empty segment after a trailing slash is still visited; substr
  // accepts a start equal to the size.
  while (start <= p.size()) {
    const std::size_t slash = p.find('/', start);
    const std::string_view seg = p.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> referenceDecode(std::string_view t, bool plusIsSpace) {
  std::string out;
  for (std::size_t i = 0; i < t.size();) {
    if (t[i] == '%') {
      // The length test comes first, so a cut-off escape such as "%4" is refused before the
      // missing digit is read.
      if (t.size() - i < 3 || hexValue(t[i + 1]) < 0 || hexValue(t[i + 2]) < 0) return std::nullopt;
      out += static_cast<char>(hexValue(t[i + 1]) * 16 + hexValue(t[i + 2]));
      // Skipping the whole escape keeps its result from being read again: "%2B" gives '+' even
      // when a plus means space, and "%2541" gives "%41".
      i += 3;
    } else {
      out += plusIsSpace && t[i] == '+' ? ' ' : t[i];
      ++i;
    }
  }
  return out;
}

std::string encodeEveryByte(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    // Where char is signed, a byte from 0x80 up would be negative and index outside kHex; as
    // unsigned, 0xE4 gives "%E4".
    const auto b = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

// Refusals must agree before the values are compared, since a refused text has no value to read.
void checkDecode(std::string_view text, bool plusIsSpace) {
  const auto got = vantrelle::percentDecode(text, plusIsSpace);
  const auto want = referenceDecode(text, plusIsSpace);
  CHECK(got.has_value() == want.has_value(), "percentDecode accepts differently: " + std::string(text));
  if (!got) return;
  CHECK(*got == *want, "percentDecode decodes differently: " + std::string(text));
  CHECK(got->size() <= text.size(), "percentDecode grew: " + std::string(text));
  // Escaping every byte, '+' and '%' included, makes the round trip hold in both plus modes.
  const auto back = vantrelle::percentDecode(encodeEveryByte(*got), plusIsSpace);
  CHECK(back && *back == *got, "percentDecode does not invert encoding: " + *got);
}

// The route table of the API, with handlers that only show they ran.
const vantrelle::Router& router() {
  // Built on the first call and shared by all later inputs, so handlers must keep no state between
  // requests.
  static const vantrelle::Router r = [] {
    vantrelle::Router r;
    const auto ran = [](const Request&, Response& w) -> boost::asio::awaitable<void> {
      // A status of its own lets checkRouting tell a handler that ran from the router's own 301,
      // 404 or 405.
      w.status = 299;
      co_return;
    };
    for (const char* pattern :
         {"GET /api/v1/health", "GET /api/v1/auth/providers", "GET /api/v1/auth/{provider}/start",
          "GET /api/v1/auth/{provider}/callback", "POST /api/v1/auth/{provider}/callback",
          "POST /api/v1/auth/exchange", "POST /api/v1/auth/logout", "GET /api/v1/me",
          "GET /api/v1/settings", "PUT /api/v1/settings", "DELETE /api/v1/account"}) {
      r.handle(pattern, ran);
    }
    return r;
  }();
  return r;
}

// Splits the target at its first '?', serves it to completion and then judges the response by
// whether the path was already clean.
void checkRouting(std::string_view target, std::string_view method) {
  Request r;
  r.method = std::string(method);
  r.target = std::string(target);
  const std::size_t q = target.find('?');
  // Without a '?', q is npos and substr takes the whole target.
  r.path = std::string(target.substr(0, q));
  r.query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  Response w;
  boost::asio::io_context loop;
  boost::asio::co_spawn(loop, router().serve(r, w), boost::asio::detached);
  // Runs the coroutine on this thread until no work is left, so w is filled before the checks and
  // both locals outlive the coroutine's references to them.
  loop.run();
  const std::string clean = vantrelle::cleanPath(r.path);
  if (clean != r.path) {
    CHECK(w.status == 301, "a non-canonical path was not redirected: " + r.path);
    const auto location = w.header("Location");
    // "/a//b?x=1" must lead to "/a/b?x=1". A bare '?' leaves an empty query, and the expected
    // location then has no '?'.
    CHECK(location && *location == (r.query.empty() ? clean : clean + "?" + r.query),
          "the redirect lost the path or query: " + std::string(target));
    return;
  }
  CHECK(w.status == 299 || w.status == 404 || w.status == 405,
        "a canonical path got status " + std::to_string(w.status) + ": " + r.path);
  // Routes such as "/api/v1/auth/exchange" share the prefix but have no such parameter, so its
  // presence is tested too.
  if (w.status == 299 && r.path.starts_with("/api/v1/auth/") && r.params.contains("provider")) {
    // 13 is the length of "/api/v1/auth/". For "/api/v1/auth/a%2Fb/start" the raw segment is
    // "a%2Fb" and the parameter must be "a/b"; cutting before decoding keeps the escaped slash
    // inside the segment.
    const std::string_view rest = std::string_view(r.path).substr(13);
    const auto decoded = vantrelle::percentDecode(rest.substr(0, rest.find('/')), false);
    CHECK(decoded && *decoded == r.params.at("provider") && !decoded->empty(),
          "the provider parameter is not the decoded segment: " + r.path);
  }
  if (w.status == 405) CHECK(w.header("Allow").has_value(), "a 405 without Allow: " + r.path);
}

}  // namespace

// The fuzzer's entry point, run once per input. The bytes carry no terminator, so the view takes
// its length from size.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string clean = vantrelle::cleanPath(text);
  CHECK(clean == referenceClean(text), "cleanPath gave \"" + clean + "\" for: " + std::string(text));
  CHECK(canonical(clean), "cleanPath is not canonical: " + clean);
  CHECK(vantrelle::cleanPath(clean) == clean, "cleanPath is not idempotent: " + clean);
  // The one extra byte is the slash put before a relative path: "a" becomes "/a", and an empty
  // input becomes "/".
  CHECK(clean.size() <= text.size() + 1 && (text.empty() || clean.size() <= text.size() + 1),
        "cleanPath grew by more than the leading slash: " + std::string(text));
  if (canonical(text)) CHECK(clean == text, "cleanPath changed a canonical path: " + std::string(text));

  checkDecode(text, false);
  checkDecode(text, true);

  static constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE"};
  // The method follows from the input's length, so a saved input replays the same way: 7 bytes
  // give 7 % 5 = 2, POST. The divisor must stay equal to the number of methods.
  checkRouting(text, kMethods[size % 5]);
  return 0;
}
