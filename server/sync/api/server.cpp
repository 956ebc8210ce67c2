#include "api/server.hpp"

#include <chrono>

#include "api/answers.hpp"
#include "core/log.hpp"
#include "api/respond.hpp"

namespace vantrelle {
namespace {

constexpr std::string_view kHealthJSON = R"({"status":"ok"})";

}  // namespace

Server::Server(ServerOptions options, StoreQueue& store)
    : options_(std::move(options)),
      store_(store),
      limiter_(kSignInHits, kSignInWindow),
      events_({.perUser = kMaxEventStreamsPerUser, .total = options_.MaxEventStreams},
              options_.Meter, options_.EventOutlet) {
  using Plain = boost::asio::awaitable<void> (Server::*)(const Request&, Response&) const;
  auto plain = [this](Plain h) -> Handler {
    return [this, h](const Request& r, Response& w) { return (this->*h)(r, w); };
  };
  handle("GET /api/v1/health", plain(&Server::health));
  handle("GET /api/v1/auth/providers", plain(&Server::providers));
  if (options_.Passkeys) passkeyRoutes();
  handle("GET /api/v1/auth/{provider}/start", limited(plain(&Server::start)));
  handle("GET /api/v1/auth/{provider}/callback", limited(plain(&Server::callback)));
  handle("POST /api/v1/auth/{provider}/callback", limited(plain(&Server::callback)),
         kCallbackFormLimit);
  handle("POST /api/v1/auth/exchange", limited(plain(&Server::redeemCode)),
         kRedeemBodyLimit);
  handle("POST /api/v1/auth/logout", authed(&Server::logout));
  handle("GET /api/v1/me", authed(&Server::me));
  handle("GET /api/v1/settings", authed(&Server::getSettings));
  handle("PUT /api/v1/settings", authed(&Server::putSettings), kSettingsBodyLimit);
  handle("PATCH /api/v1/settings", authed(&Server::patchSettings), kSettingsBodyLimit);
  handle("DELETE /api/v1/account", authed(&Server::deleteAccount));
  handle("GET /api/v1/settings/events", authed(&Server::settingsEvents));
  handle("GET /api/v1/devices", authed(&Server::listDevices));
  handle("DELETE /api/v1/devices/{id}", authed(&Server::deleteDevice));
  handle("GET /api/v1/account/export", authed(&Server::exportAccount));
}

boost::asio::awaitable<void> Server::ServeHTTP(Request& r, Response& w) const {
  // On every answer. An answer begins with no fields, so these go in without a look for
  // earlier values of them.
  if (w.headers.empty()) {
    w.headers.reserve(8);
    w.headers.push_back(Header{"Cache-Control", "no-store"});
    w.headers.push_back(Header{"X-Content-Type-Options", "nosniff"});
  } else {
    w.set("Cache-Control", "no-store");
    w.set("X-Content-Type-Options", "nosniff");
  }
  // The settings take partial writes (RFC 5789): every answer there says in what form.
  if (r.path == "/api/v1/settings") w.set("Accept-Patch", std::string(kMergePatchType));
  // Counts the whole answer, however long its awaits take.
  const RequestInFlight inFlight(options_.Meter);
  co_await mux_.serve(r, w);
  // A route's answer was counted under its pattern; the router's own (301, 404, 405) here.
  if (options_.Meter != nullptr && mux_.match(r) == nullptr) {
    options_.Meter->request(options_.Meter->unmatched(), r.method, w.status, inFlight.elapsed());
  }
}

void Server::handle(std::string_view pattern, Handler handler, std::size_t bodyLimit,
                    HeadCheck check) {
  if (Metrics* meter = options_.Meter) {
    // The route's std::function keeps this lambda, and so its captures, for every request.
    handler = [meter, &route = meter->route(pattern), next = std::move(handler)](
                  const Request& r, Response& w) -> boost::asio::awaitable<void> {
      const auto began = std::chrono::steady_clock::now();
      co_await next(r, w);
      meter->request(route, r.method, w.status, std::chrono::steady_clock::now() - began);
    };
  }
  mux_.handle(pattern, std::move(handler), bodyLimit, std::move(check));
}

Handler Server::limited(Handler next) const {
  // The route's std::function keeps `next` alive for as long as any request awaits it.
  return [this, next = std::move(next)](const Request& r,
                                        Response& w) -> boost::asio::awaitable<void> {
    Limiter::Decision decision;
    if (options_.SharedLimiter) {
      Result<Limiter::Decision> shared = co_await admitShared(r);
      if (!shared) {
        fail(w, shared.error());
        co_return;
      }
      decision = *shared;
    } else {
      decision = limiter_.admit(clientKey(r));
    }
    if (!decision.allowed) {
      if (options_.Meter != nullptr) options_.Meter->limiterRefused();
      w.set("Retry-After", std::to_string(decision.retryAfter.count()));
      writeError(w, kTooManyRequests);
      co_return;
    }
    co_await next(r, w);
  };
}

void Server::fail(Response& w, const Error& error) const {
  logf(kLogInternalError, error.message);
  writeError(w, kInternalError);
}

// A missing row is an expected outcome and is not logged; any other error takes the logging
// overload.
void Server::fail(Response& w, const Error& error, const Answer& notFound) const {
  if (error.isNotFound()) {
    writeError(w, notFound);
  } else {
    fail(w, error);
  }
}

boost::asio::awaitable<void> Server::health(const Request&, Response& w) const {
  // Always the same text: made at once with room for the line feed the answer adds, which
  // takes it past a short string's room (one allocation, not a second to regrow).
  std::string body;
  body.reserve(kHealthJSON.size() + 1);
  body.append(kHealthJSON);
  writeJSON(w, 200, std::move(body));
  co_return;
}

}  // namespace vantrelle
