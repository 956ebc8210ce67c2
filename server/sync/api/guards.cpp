// The bearer guard: the session of a request's token, looked up once its head is read, and the
// 401 of a request without a usable one.
#include "api/answers.hpp"
#include "api/respond.hpp"
#include "api/server.hpp"

namespace vantrelle {

std::optional<std::string_view> Server::bearerToken(const Request& r) {
  constexpr std::string_view kScheme = "Bearer ";
  const std::string_view header = r.header("Authorization").value_or("");
  if (!header.starts_with(kScheme) || header.size() == kScheme.size()) return std::nullopt;
  return header.substr(kScheme.size());
}

boost::asio::awaitable<Server::SessionCheck> Server::checkSession(const Request& r,
                                                                   Reads reads) const {
  SessionCheck check;
  const std::optional<std::string_view> token = bearerToken(r);
  if (!token) co_return check;
  // Hashed here, so the store thread only looks the hash up.
  check.session = TokenHash::of(*token);
  // One store trip for the session and, when asked, the document. `settings` is set by the
  // operation on the store thread and read here once its answer is in.
  check.user = co_await store_.read([&](Store& s) {
    Result<User> found = s.UserForToken(*check.session);
    if (found && reads == Reads::userAndSettings) check.settings = s.GetSettings(found->ID);
    return found;
  });
  co_return check;
}

HeadCheck Server::sessionCheck(Reads reads) const {
  return [this, reads](Request& r) -> boost::asio::awaitable<bool> {
    SessionCheck check = co_await checkSession(r, reads);
    const bool found = check.user.has_value();
    r.admitted = std::move(check);
    co_return found;
  };
}

boost::asio::awaitable<const Server::SessionCheck*> Server::sessionOf(const Request& r,
                                                                       Reads reads,
                                                                       SessionCheck& made) const {
  if (const auto* found = std::any_cast<SessionCheck>(&r.admitted)) co_return found;
  made = co_await checkSession(r, reads);
  co_return &made;
}

bool Server::signedIn(const SessionCheck& check, Response& w) const {
  if (!check.session) {
    writeError(w, kNeedSignIn);
    return false;
  }
  if (!check.user) {
    fail(w, check.user.error(), kSessionEnded);
    return false;
  }
  return true;
}

Server::Guarded Server::authed(SignedIn next) const {
  return {
      .handler = [this, next](const Request& r, Response& w) -> boost::asio::awaitable<void> {
        SessionCheck made;
        const SessionCheck& check = *co_await sessionOf(r, Reads::user, made);
        if (!signedIn(check, w)) co_return;
        co_await (this->*next)(r, w, *check.user, *check.session);
      },
      .check = sessionCheck(Reads::user),
  };
}

Server::Guarded Server::authed(SignedInWithSettings next) const {
  return {
      .handler = [this, next](const Request& r, Response& w) -> boost::asio::awaitable<void> {
        SessionCheck made;
        const SessionCheck& check = *co_await sessionOf(r, Reads::userAndSettings, made);
        if (!signedIn(check, w)) co_return;
        co_await (this->*next)(r, w, *check.user, check.settings);
      },
      .check = sessionCheck(Reads::userAndSettings),
  };
}

}  // namespace vantrelle
