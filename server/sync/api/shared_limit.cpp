// The sign-in limiter of a fleet: with SharedLimiter on, each hit is counted in the store,
// where every instance on the database counts into the same window, instead of in the
// Server's own Limiter. The key goes to the store in its held form, so the store never keeps
// more than Limiter::kHeldKey bytes of it whatever the client sent.
#include "api/server.hpp"

namespace vantrelle {

boost::asio::awaitable<Result<Limiter::Decision>> Server::admitShared(const Request& r) const {
  const std::string key = Limiter::heldKey(clientKey(r));
  // A write: it records the hit. The queue resumes this coroutine on its own executor.
  Result<HitDecision> hit = co_await store_.write(
      [&key](Store& store) { return store.AdmitHit(key, kSignInHits, kSignInWindow); });
  if (!hit) co_return std::unexpected(hit.error());
  co_return Limiter::Decision{.allowed = hit->allowed, .retryAfter = hit->retryAfter};
}

}  // namespace vantrelle
