// Server: the one HTTP handler of the service. It owns the route table and the rate limiter,
// reaches the store through its queue, sets the two common headers on every answer, and holds
// the endpoint handlers and their guards, all coroutines.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/answers.hpp"
#include "api/events.hpp"
#include "api/limiter.hpp"
#include "api/relying_party.hpp"
#include "core/error.hpp"
#include "core/metrics.hpp"
#include "core/records.hpp"
#include "http/http.hpp"
#include "http/router.hpp"
#include "providers/providers.hpp"
#include "store/store_queue.hpp"

namespace vantrelle {

// The most body bytes the routes that read a body accept.
inline constexpr std::size_t kRedeemBodyLimit = 4096;
inline constexpr std::size_t kSettingsBodyLimit = 65536;
// Apple's form post carries a code, a state and a small "user" object; a form anywhere near
// this size is not a callback.
inline constexpr std::size_t kCallbackFormLimit = 65536;

// What the Server reads of the process's settings; the entry point fills it in from its own
// configuration, so the API does not depend on how that is read.
// The whole provider exchange of a callback: five seconds inside the write limit leave room for
// the store steps that follow and the answer itself.
inline constexpr std::chrono::milliseconds kProviderDeadline{25'000};

struct ServerOptions {
  std::string BaseURL;  // the public origin callback URLs are built from
  // Only the configured providers, by key. Shared read-only by every request.
  std::map<std::string, std::shared_ptr<const Provider>> Providers;
  // The relying party of passkey sign-in and registration; none: passkeys are off and their
  // routes are not in the table.
  std::optional<RelyingParty> Passkeys;
  // Where requests, limiter refusals and event streams are counted; null when metrics are
  // off. Not owned.
  Metrics* Meter = nullptr;
  // Event streams open at once in the whole process (each user has kMaxEventStreamsPerUser).
  std::size_t MaxEventStreams = kDefaultEventStreams;
  // The quiet time after which a stream sends a comment line.
  std::chrono::milliseconds EventHeartbeat = kEventHeartbeat;
  // Where the event hub's news also goes, for the streams of other instances (EventRelay);
  // null with one instance. Not owned; outlives the Server.
  EventHub::Outlet* EventOutlet = nullptr;
  // All of a callback's requests to its provider together, so that its answer is written
  // within the 30 s write limit whatever the provider does (kProviderDeadline).
  std::chrono::milliseconds ProviderDeadline = kProviderDeadline;
  // Whether the sign-in limiter's window is kept in the store (Store::AdmitHit), one budget
  // per client for every instance on the database, rather than in this process's memory.
  // Only the PostgreSQL store keeps it.
  bool SharedLimiter = false;
};

// Threads: built, its routes registered, on the entry point's thread before serving starts.
// Afterwards admit and ServeHTTP are awaited on the I/O threads' connections and bodyLimit called there,
// any number at once, with no lock of the Server's own: only the limiter and the event hub
// change, each under its own mutex.
// A handler runs on its connection's executor from start to end: a store operation is awaited
// through the queue (it runs on the store thread, and the handler resumes on its executor with
// the result) and a provider exchange is awaited on the outbound thread's multi handle, so no
// handler ever blocks the I/O thread it runs on. A request that needs neither (health, the
// router's answers, the in-memory limiter's 429, the guard's 401 for an unusable header,
// every refused body) completes without leaving its I/O thread; the shared limiter's check is
// a store write like any other. The store operations capture the handler's locals by
// reference: they stay alive in the suspended coroutine frame until the answer.
class Server {
 public:
  // Registers the route table; the limiter admits 30 hits per 60 s per client.
  // `store` is the queue in front of the service's one connection.
  Server(ServerOptions options, StoreQueue& store);
  // The routes hold `this`: a Server stays where it was built.
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Sets "Cache-Control: no-store" and "X-Content-Type-Options: nosniff", then routes.
  [[nodiscard]] boost::asio::awaitable<void> ServeHTTP(Request& r, Response& w) const;

  // Once a request's head is read, before its body (HttpServer::Admit): the bearer guard of
  // a route that needs a session looks the token up now and leaves what it found in the
  // Request for ServeHTTP. False when that route will answer 401 (or 500) whatever the body,
  // so an upload without a session costs no read of its body.
  [[nodiscard]] boost::asio::awaitable<bool> admit(Request& r) const { return mux_.admit(r); }

  // Ends every event stream and refuses new ones: the first step of the stop, since a stream
  // never ends by itself.
  void closeEventStreams() const { events_.closeAll(); }
  // Event streams open now.
  [[nodiscard]] std::size_t eventStreams() const { return events_.streams(); }
  // The hub, for the relay that brings it other instances' news.
  [[nodiscard]] EventHub& events() const { return events_; }
  [[nodiscard]] bool waitForEventStreams(std::size_t count, std::chrono::milliseconds limit) const {
    return events_.waitForStreams(count, limit);
  }

  // The most body bytes the route for this request reads (HttpServer::BodyLimit).
  [[nodiscard]] std::size_t bodyLimit(Request& r) const { return mux_.bodyLimit(r); }

  // How many times a request has been looked up in the route table: once per request.
  [[nodiscard]] std::uint64_t routeSearches() const { return mux_.searches(); }

 private:
  using SignedIn = boost::asio::awaitable<void> (Server::*)(const Request&, Response&,
                                                             const User&,
                                                             const std::string& token) const;
  // A signed-in handler that reads the user's settings document: the guard reads it in the
  // same store operation as the token look-up, so the request takes one trip to the store.
  using SignedInWithSettings = boost::asio::awaitable<void> (Server::*)(
      const Request&, Response&, const User&, const Result<Settings>& settings) const;

  // A guarded route: its handler, and the check of its head that the handler relies on.
  struct Guarded {
    Handler handler;
    HeadCheck check;
  };
  // What the bearer guard found: kept in Request::admitted between the head and the handler.
  struct SessionCheck {
    std::optional<std::string> token;  // none: the Authorization header is not usable
    Result<User> user = std::unexpected(errNotFound());
    Result<Settings> settings = std::unexpected(errNotFound());  // read with the user when asked
  };
  enum class Reads { user, userAndSettings };

  // Registers the route; with metrics on, its answers are counted under its pattern.
  void handle(std::string_view pattern, Handler handler,
              std::size_t bodyLimit = kDefaultBodyLimit, HeadCheck check = {});
  void handle(std::string_view pattern, Guarded guarded,
              std::size_t bodyLimit = kDefaultBodyLimit) {
    handle(pattern, std::move(guarded.handler), bodyLimit, std::move(guarded.check));
  }

  // Guards.
  [[nodiscard]] Handler limited(Handler next) const;
  // The limiter's decision for the request's client from the store's shared window
  // (SharedLimiter), awaited like any store write; an error when the store could not tell.
  [[nodiscard]] boost::asio::awaitable<Result<Limiter::Decision>> admitShared(
      const Request& r) const;
  [[nodiscard]] Guarded authed(SignedIn next) const;
  [[nodiscard]] Guarded authed(SignedInWithSettings next) const;
  // The guard's parts: the bearer token of the request, or none for an unusable
  // Authorization header; the look-up of its session; and the head check that runs it.
  [[nodiscard]] static std::optional<std::string> bearerToken(const Request& r);
  [[nodiscard]] boost::asio::awaitable<SessionCheck> checkSession(const Request& r,
                                                                  Reads reads) const;
  [[nodiscard]] HeadCheck sessionCheck(Reads reads) const;
  // The check the head's guard left in the request, else one made now into `made` (for a
  // request that did not come through admit).
  [[nodiscard]] boost::asio::awaitable<const SessionCheck*> sessionOf(const Request& r,
                                                                      Reads reads,
                                                                      SessionCheck& made) const;
  // Writes the guard's 401 (or the 500 of a failed look-up) unless the check found a user.
  [[nodiscard]] bool signedIn(const SessionCheck& check, Response& w) const;

  // Logs kLogInternalError and answers kInternalError: the detail reaches the log only.
  void fail(Response& w, const Error& error) const;
  // The same, except that errNotFound() (the row the request is about is not there) is answered
  // with `notFound`.
  void fail(Response& w, const Error& error, const Answer& notFound) const;

  boost::asio::awaitable<void> health(const Request& r, Response& w) const;

  // Sign-in endpoints.
  boost::asio::awaitable<void> providers(const Request& r, Response& w) const;
  boost::asio::awaitable<void> start(const Request& r, Response& w) const;
  boost::asio::awaitable<void> callback(const Request& r, Response& w) const;
  // The code exchange endpoint: a one-time code and its verifier redeemed for a session.
  boost::asio::awaitable<void> redeemCode(const Request& r, Response& w) const;
  // The end of every sign-in that hands the device its session directly (the code exchange,
  // a passkey verified for an app): a new session for `userID` with the device label cut as
  // stored, answered 200 {"token","user"}.
  boost::asio::awaitable<void> answerNewSession(Response& w, const std::string& userID,
                                                std::string_view device) const;
  // The configured adapter named by the {provider} segment, exactly as written; or null.
  [[nodiscard]] const Provider* findProvider(const Request& r) const;
  [[nodiscard]] std::string redirectURI(std::string_view provider) const;
  void backToApp(Response& w, std::string_view code, std::string_view errorText) const;

  // Passkeys: the routes, registered (before the provider routes, whose {provider} would take
  // "passkey") only when passkeys are on.
  void passkeyRoutes();
  // Adding, listing and removing the signed-in user's passkeys.
  boost::asio::awaitable<void> passkeyCreationOptions(const Request& r, Response& w,
                                                      const User& user,
                                                      const std::string& token) const;
  boost::asio::awaitable<void> addPasskey(const Request& r, Response& w, const User& user,
                                          const std::string& token) const;
  boost::asio::awaitable<void> listPasskeys(const Request& r, Response& w, const User& user,
                                            const std::string& token) const;
  boost::asio::awaitable<void> deletePasskey(const Request& r, Response& w, const User& user,
                                             const std::string& token) const;
  // Signing in: an app's own prompt (options, verify) and the service's page (start, callback).
  boost::asio::awaitable<void> passkeyRequestOptions(const Request& r, Response& w) const;
  boost::asio::awaitable<void> passkeyVerify(const Request& r, Response& w) const;
  boost::asio::awaitable<void> passkeyStart(const Request& r, Response& w) const;
  boost::asio::awaitable<void> passkeyCallback(const Request& r, Response& w) const;
  // Both roads' steps after the request is read: the sign-in record taken, the assertion
  // verified against the stored passkey, its use recorded.
  struct PasskeySignIn {
    PasskeyOutcome outcome = PasskeyOutcome::expired;
    std::optional<Error> failure;  // a store failure: the answer is the 500
    std::string userID;            // the user signed in, when the outcome is ok
    std::string challenge;         // the record's app challenge (the browser road's)
  };
  boost::asio::awaitable<PasskeySignIn> signInWithPasskey(std::string state,
                                                          std::string_view road,
                                                          std::string credentialJSON) const;

  // Account endpoints.
  boost::asio::awaitable<void> me(const Request& r, Response& w, const User& user,
                                  const std::string& token) const;
  boost::asio::awaitable<void> logout(const Request& r, Response& w, const User& user,
                                      const std::string& token) const;
  boost::asio::awaitable<void> deleteAccount(const Request& r, Response& w, const User& user,
                                             const std::string& token) const;
  boost::asio::awaitable<void> getSettings(const Request& r, Response& w, const User& user,
                                           const Result<Settings>& settings) const;
  boost::asio::awaitable<void> putSettings(const Request& r, Response& w, const User& user,
                                           const std::string& token) const;
  boost::asio::awaitable<void> patchSettings(const Request& r, Response& w, const User& user,
                                             const Result<Settings>& settings) const;
  // The user's live change events, as a stream of Server-Sent Events.
  boost::asio::awaitable<void> settingsEvents(const Request& r, Response& w, const User& user,
                                              const std::string& token) const;

  // The user's signed-in devices, signing one out, and the export of everything stored.
  boost::asio::awaitable<void> listDevices(const Request& r, Response& w, const User& user,
                                           const std::string& token) const;
  boost::asio::awaitable<void> deleteDevice(const Request& r, Response& w, const User& user,
                                            const std::string& token) const;
  boost::asio::awaitable<void> exportAccount(const Request& r, Response& w, const User& user,
                                             const std::string& token) const;

  // Constant after construction; read by every request without a lock.
  ServerOptions options_;
  StoreQueue& store_;  // not owned; outlives the Server and is safe from any thread
  Router mux_;
  // Guarded by the limiter's own mutex; a request changes it.
  mutable Limiter limiter_;
  // Guarded by its own mutex; the streams a request opens, and what writes and sign-outs
  // tell them.
  mutable EventHub events_;
};

}  // namespace vantrelle
