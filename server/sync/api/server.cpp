#include "api/server.hpp"

#include <chrono>

#include "api/answers.hpp"
#include "core/log.hpp"
#include "api/respond.hpp"

namespace vantrelle {
Server::Server(ServerOptions options, Store& store)
    : options_(std::move(options)), store_(store), limiter_(30, std::chrono::seconds(60)) {
  auto plain = [this](void (Server::*h)(const Request&, Response&) const) -> Handler {
    return [this, h](const Request& r, Response& w) { (this->*h)(r, w); };
  };
  mux_.handle("GET /api/v1/health", plain(&Server::health));
  mux_.handle("GET /api/v1/auth/providers", plain(&Server::providers));
  mux_.handle("GET /api/v1/auth/{provider}/start", limited(plain(&Server::start)));
  mux_.handle("GET /api/v1/auth/{provider}/callback", limited(plain(&Server::callback)));
  mux_.handle("POST /api/v1/auth/{provider}/callback", limited(plain(&Server::callback)),
              kCallbackFormLimit);
  mux_.handle("POST /api/v1/auth/exchange", limited(plain(&Server::exchange)),
              kExchangeBodyLimit);
  mux_.handle("POST /api/v1/auth/logout", authed(&Server::logout));
  mux_.handle("GET /api/v1/me", authed(&Server::me));
  mux_.handle("GET /api/v1/settings", authed(&Server::getSettings));
  mux_.handle("PUT /api/v1/settings", authed(&Server::putSettings), kSettingsBodyLimit);
  mux_.handle("DELETE /api/v1/account", authed(&Server::deleteAccount));
}

void Server::ServeHTTP(Request& r, Response& w) const {
  w.set("Cache-Control", "no-store");
  w.set("X-Content-Type-Options", "nosniff");
  mux_.serve(r, w);
}

Handler Server::limited(Handler next) const {
  return [this, next = std::move(next)](const Request& r, Response& w) {
    if (!limiter_.allow(clientIP(r))) {
      writeError(w, kTooManyRequests);
      return;
    }
    next(r, w);
  };
}

void Server::fail(Response& w, const Error& error) const {
  logf(kLogInternalError, error.message);
  writeError(w, kInternalError);
}

void Server::health(const Request&, Response& w) const {
  json::Writer out;
  out.beginObject().key("status").string("ok").endObject();
  writeJSON(w, 200, out.take());
}

}  // namespace vantrelle
