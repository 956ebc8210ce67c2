#include "api/limiter.hpp"

#include <algorithm>
#include <array>

#include "core/crypto.hpp"

namespace vantrelle {

namespace {

// The form in which `key` is held: a view of `key` itself when short, else the marker byte and
// the SHA-256 digest, written into `digestForm`.
std::string_view heldForm(std::string_view key, std::array<char, Limiter::kHeldKey>& digestForm) {
  if (key.size() <= Limiter::kVerbatimKey) return key;
  static_assert(Limiter::kHeldKey == 1 + std::tuple_size_v<Sha256Digest>);
  const Sha256Digest digest = sha256(key);
  digestForm[0] = '#';
  std::copy(digest.begin(), digest.end(), digestForm.begin() + 1);
  return {digestForm.data(), digestForm.size()};
}

}  // namespace

Limiter::Limiter(std::size_t limit, Clock::duration window) : limit_(limit), window_(window) {}

bool Limiter::allow(std::string_view key) { return admit(key, Clock::now()).allowed; }

bool Limiter::allow(std::string_view key, Clock::time_point now) {
  return admit(key, now).allowed;
}

Limiter::Decision Limiter::admit(std::string_view key) { return admit(key, Clock::now()); }

Limiter::Decision Limiter::admit(std::string_view clientKey, Clock::time_point now) {
  std::array<char, kHeldKey> digestForm;
  const std::string_view key = heldForm(clientKey, digestForm);
  MutexLock lock(mu_);
  auto it = hits_.find(key);
  if (it == hits_.end()) {
    it = hits_.emplace(std::string(key), std::vector<Clock::time_point>{}).first;
    it->second.reserve(limit_);
  }
  std::vector<Clock::time_point>& times = it->second;
  // In place, so the list keeps its storage.
  std::erase_if(times, [&](Clock::time_point t) { return now - t >= window_; });
  if (times.size() >= limit_) {
    // The oldest kept hit is less than a window old, so the wait is positive; with a limit of
    // 0 there is none, and no wait would help: a whole window is as good an answer as any.
    const Clock::duration wait = times.empty() ? window_ : times.front() + window_ - now;
    return Decision{.allowed = false,
                    .retryAfter = std::max(std::chrono::ceil<std::chrono::seconds>(wait),
                                           std::chrono::seconds(1))};
  }
  times.push_back(now);
  if (hits_.size() > kMaxKeys) hits_.clear();
  return Decision{.allowed = true};
}

std::string Limiter::heldKey(std::string_view key) {
  std::array<char, kHeldKey> digestForm;
  return std::string(heldForm(key, digestForm));
}

std::size_t Limiter::heldKeyBytes() {
  MutexLock lock(mu_);
  std::size_t bytes = 0;
  for (const auto& entry : hits_) bytes += entry.first.size();
  return bytes;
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

std::string clientKey(const Request& r) {
  if (const auto cf = r.header("CF-Connecting-IP"); cf && !cf->empty()) {
    return std::string(*cf);
  }
  if (const auto xff = r.header("X-Forwarded-For"); xff && !xff->empty()) {
    return std::string(trimBlanks(xff->substr(0, xff->find(','))));
  }
  return std::string(peerHost(r.peer));
}

}  // namespace vantrelle
