// The account endpoints behind the bearer guard: the user, sign-out and account deletion.
#include "api/answers.hpp"
#include "api/respond.hpp"
#include "api/server.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"

namespace vantrelle {

boost::asio::awaitable<void> Server::me(const Request&, Response& w, const User& user,
                                        const TokenHash&) const {
  json::Writer out;
  writeUser(out, user);
  writeJSON(w, 200, out.take());
  // Nothing is awaited here, so this statement is what makes the function a coroutine.
  co_return;
}

boost::asio::awaitable<void> Server::logout(const Request&, Response& w, const User& user,
                                            const TokenHash& session) const {
  // The lambda may capture by reference because the coroutine's frame stays alive while the write
  // is awaited.
  if (Status done = co_await store_.write([&](Store& s) { return s.DeleteSession(session); });
      !done) {
    fail(w, done.error());
    co_return;
  }
  // Reached only once the session is deleted; a failed write returns earlier and leaves its events
  // alone.
  events_.endSession(user.ID, devicePublicID(session.view()));
  noContent(w);
}

boost::asio::awaitable<void> Server::deleteAccount(const Request&, Response& w, const User& user,
                                                   const TokenHash&) const {
  if (Status done = co_await store_.write([&](Store& s) { return s.DeleteUser(user.ID); });
      !done) {
    fail(w, done.error());
    co_return;
  }
  // Ends events for the whole user, not one session, and again only after the deletion succeeded.
  events_.endUser(user.ID);
  noContent(w);
}

}  // namespace vantrelle
