// The per-client rate limiter of the sign-in routes: at most `limit` hits per sliding window
// on a monotonic clock, per client key. One mutex guards the map; refused hits are not
// recorded; the map is emptied when it would hold more than 10000 keys.
//
// A key is whatever the client put in its forwarded-address header, up to the whole head, so
// the map never holds a key as sent: a key of up to kVerbatimKey bytes is held as it is, a
// longer one as its SHA-256 digest behind a marker byte. A held key is therefore at most
// kHeldKey bytes, and the two forms cannot meet, their lengths differing: the limiter's memory
// is bounded by kMaxKeys and the limit, whatever the clients send.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/mutex.hpp"
#include "http/http.hpp"

namespace vantrelle {

// The sign-in routes' budget per client: hits within one sliding window.
inline constexpr std::size_t kSignInHits = 30;
inline constexpr std::chrono::seconds kSignInWindow{60};

class Limiter {
 public:
  using Clock = std::chrono::steady_clock;

  // Beyond this many keys the map is emptied, so a flood of addresses cannot grow it.
  static constexpr std::size_t kMaxKeys = 10000;
  // Keys up to this length are held verbatim; a real client address is never longer.
  static constexpr std::size_t kVerbatimKey = 32;
  // The length of the digest form, which no verbatim key has.
  static constexpr std::size_t kHeldKey = kVerbatimKey + 1;

  Limiter(std::size_t limit, Clock::duration window);

  // The answer to one hit: admitted, or refused and how long the client has to wait.
  struct Decision {
    bool allowed = false;
    // Refused: the whole seconds, rounded up and at least 1, until the oldest hit of that
    // client leaves the window and a hit would be admitted again. Zero when admitted.
    std::chrono::seconds retryAfter{0};
  };

  // As allow, and when refusing says when to come back, read under the same lock as the
  // refusal so it agrees with it.
  [[nodiscard]] Decision admit(std::string_view key);
  [[nodiscard]] Decision admit(std::string_view key, Clock::time_point now) EXCLUDES(mu_);

  // Records a hit for `key` and says whether it is admitted.
  [[nodiscard]] bool allow(std::string_view key);
  // The same at a given instant (tests drive the clock through this).
  [[nodiscard]] bool allow(std::string_view key, Clock::time_point now);

  // Bytes of key text held now: at most kHeldKey per key.
  [[nodiscard]] std::size_t heldKeyBytes() EXCLUDES(mu_);

  // The form in which a client key is held, here and in the store's shared limiter: the key
  // itself up to kVerbatimKey bytes, else a marker byte and its SHA-256 digest.
  [[nodiscard]] static std::string heldKey(std::string_view key);

 private:
  // Lets a refused hit look its key up without building a std::string.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept {
      return std::hash<std::string_view>{}(key);
    }
  };

  // Constant after construction.
  const std::size_t limit_;
  const Clock::duration window_;
  // Each list holds at most limit_ times, oldest first.
  Mutex mu_;
  std::unordered_map<std::string, std::vector<Clock::time_point>, KeyHash, std::equal_to<>> hits_
      GUARDED_BY(mu_);
};

// The client key of a request: "CF-Connecting-IP", else the first element of
// "X-Forwarded-For", else the peer's host.
[[nodiscard]] std::string clientKey(const Request& r);

}  // namespace vantrelle
