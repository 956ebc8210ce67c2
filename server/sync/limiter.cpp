/*
 * Counts accepted calls per key over a sliding window, and derives a client address from a request
 * as text. Each count keeps the times of its accepted calls, and the lookup, ageing, test and
 * insert run under one lock, so two threads cannot both take the last free place.
 */
#include "limiter.hpp"

#include <algorithm>

namespace vantrelle {

Limiter::Limiter(std::size_t limit, Clock::duration window) : limit_(limit), window_(window) {}

bool Limiter::allow(std::string_view key) { return allow(key, Clock::now()); }

bool Limiter::allow(std::string_view key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = hits_.find(key);
  if (it == hits_.end()) {
    it = hits_.emplace(std::string(key), std::vector<Clock::time_point>{}).first;
    it->second.reserve(limit_);
  }
  std::vector<Clock::time_point>& times = it->second;
  // In place, so the list keeps its storage.
  std::erase_if(times, [&](Clock::time_point t) { return now - t >= window_; });
  // A refused call is not recorded, so retrying does not prolong the wait. With limit 2 and a
  // window of 10 s, calls at 0 and 4 pass, 9 is refused, and 10 passes because the call at 0 has
  // just aged out.
  if (times.size() >= limit_) return false;
  times.push_back(now);
  // Clearing destroys the list `times` refers to, so nothing may use it after this.
  if (hits_.size() > kMaxKeys) hits_.clear();
  return true;
}

namespace {

constexpr std::string_view kBlanks = " \t\r\n\v\f";

std::string_view trimBlanks(std::string_view s) {
  const std::size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const std::size_t last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

// The host of "host:port" or "[v6]:port"; the whole text when it does not split that way.
std::string_view peerHost(std::string_view peer) {
  if (!peer.empty() && peer.front() == '[') {
    const std::size_t close = peer.find(']');
    if (close == std::string_view::npos || close + 1 >= peer.size() || peer[close + 1] != ':' ||
        peer.find_first_of("[]", close + 1) != std::string_view::npos) {
      return peer;
    }
    // For "[::1]:80" `close` is 4, so three characters from index 1 give "::1".
    return peer.substr(1, close - 1);
  }
  const std::size_t colon = peer.rfind(':');
  if (colon == std::string_view::npos) return peer;
  const std::string_view host = peer.substr(0, colon);
  // An unbracketed IPv6 address has no port to split off.
  if (host.find(':') != std::string_view::npos) return peer;
  return host;
}

}  // namespace

std::string clientIP(const Request& r) {
  if (const auto cf = r.header("CF-Connecting-IP"); cf && !cf->empty()) {
    return std::string(*cf);
  }
  if (const auto xff = r.header("X-Forwarded-For"); xff && !xff->empty()) {
    return std::string(trimBlanks(xff->substr(0, xff->find(','))));
  }
  return std::string(peerHost(r.peer));
}

}  // namespace vantrelle
