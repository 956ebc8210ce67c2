// The sign-in endpoints: provider list, start, callback and the code-for-token exchange.
#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <stop_token>

#include "api/answers.hpp"
#include "core/crypto.hpp"
#include "api/pkce.hpp"
#include "api/server.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/metrics.hpp"
#include "providers/outbound.hpp"
#include "api/request.hpp"
#include "api/respond.hpp"

// GCC 12 sees Asio's coroutine-frame operator delete paired with the allocation it inlined
// for these frames and reports a mismatch that is not there (the frame is allocated by the
// same class's operator new).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vantrelle {
namespace {

// The order in which the app lists sign-in buttons, whatever the configuration's order.
constexpr std::array<std::string_view, 3> kProviderOrder = {"github", "google", "apple"};

// How an exchange ended, for the outbound metrics: as the outbound client (or the deadline
// below) told it. A failure that is not the exchange's (the answer's claims refused after a
// good answer, the client unable to set a request up) counts as a bad answer, or as
// cancelled when the token fired.
OutboundOutcome outboundOutcome(const Result<Identity>& identity) {
  if (identity) return OutboundOutcome::ok;
  const Error& error = identity.error();
  switch (error.outbound) {
    case OutboundFailure::timeout:
      return OutboundOutcome::timeout;
    case OutboundFailure::httpError:
      return OutboundOutcome::httpError;
    case OutboundFailure::badAnswer:
      return OutboundOutcome::badAnswer;
    case OutboundFailure::transportError:
      return OutboundOutcome::transportError;
    case OutboundFailure::cancelled:
      return OutboundOutcome::cancelled;
    case OutboundFailure::none:
      break;
  }
  return error.kind == ErrorKind::cancelled ? OutboundOutcome::cancelled
                                            : OutboundOutcome::badAnswer;
}

bool isFormBody(const Request& r) { return hasMediaType(r, "application/x-www-form-urlencoded"); }

// The callback's whole form: body values (of a form POST) before query values.
std::optional<Form> callbackForm(const Request& r) {
  Form form;
  if (r.method == "POST" && isFormBody(r)) {
    if (r.bodyTooLarge || !parsePairs(r.body, form, true)) return std::nullopt;
  }
  if (!parsePairs(r.query, form, true)) return std::nullopt;
  return form;
}

bool isCancel(std::string_view reason) {
  return reason == "user_cancelled_authorize" || reason == "access_denied";
}

}  // namespace

std::string Server::redirectURI(std::string_view provider) const {
  std::string_view base = options_.BaseURL;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out(base);
  out += "/api/v1/auth/";
  out += provider;
  out += "/callback";
  return out;
}

void Server::backToApp(Response& w, std::string_view code, std::string_view errorText) const {
  std::string location(kHandBackURL);
  if (!code.empty()) {
    location += "code=" + formEscape(code);
  } else {
    location += "error=" + formEscape(errorText);
  }
  w.status = 302;
  w.set("Location", std::move(location));
}

boost::asio::awaitable<void> Server::providers(const Request&, Response& w) const {
  json::Writer out;
  out.beginObject().key("providers").beginArray();
  for (const std::string_view key : kProviderOrder) {
    if (options_.Providers.contains(std::string(key))) out.string(key);
  }
  if (options_.Passkeys) out.string("passkey");
  out.endArray().endObject();
  writeJSON(w, 200, out.take());
  co_return;
}

const Provider* Server::findProvider(const Request& r) const {
  const auto param = r.params.find("provider");
  if (param == r.params.end()) return nullptr;
  const auto found = options_.Providers.find(param->second);
  return found == options_.Providers.end() ? nullptr : found->second.get();
}

boost::asio::awaitable<void> Server::start(const Request& r, Response& w) const {
  const Provider* configured = findProvider(r);
  if (configured == nullptr) {
    writeError(w, kUnknownProvider);
    co_return;
  }
  const Provider& provider = *configured;
  Form query;
  (void)parsePairs(r.query, query, false);
  const std::string challenge = firstValue(query, "challenge");
  if (!validChallenge(challenge)) {
    writeError(w, kMissingChallenge);
    co_return;
  }
  const std::string name = provider.Name();
  Result<std::string> state =
      co_await store_.write([&](Store& s) { return s.CreateLogin(name, challenge); });
  if (!state) {
    fail(w, state.error());
    co_return;
  }
  w.status = 302;
  w.set("Location", provider.AuthURL(*state, redirectURI(name)));
}

boost::asio::awaitable<void> Server::callback(const Request& r, Response& w) const {
  const Provider* configured = findProvider(r);
  if (configured == nullptr) {
    writeError(w, kUnknownProvider);
    co_return;
  }
  const Provider& provider = *configured;
  const std::optional<Form> form = callbackForm(r);
  if (!form) {
    writeError(w, kBadParameters);
    co_return;
  }
  // The login is spent before anything else is looked at, so a state works at most once.
  const std::string state = firstValue(*form, "state");
  Result<Login> login = co_await store_.write([&](Store& s) { return s.TakeLogin(state); });
  const std::string name = provider.Name();
  if (!login || login->Provider != name) {
    backToApp(w, "", kHandBackExpired);
    co_return;
  }
  if (const std::string reason = firstValue(*form, "error"); !reason.empty()) {
    backToApp(w, "", isCancel(reason) ? std::string(kHandBackCancelled) : reason);
    co_return;
  }
  const std::string code = firstValue(*form, "code");
  if (code.empty()) {
    backToApp(w, "", kHandBackNoCode);
    co_return;
  }
  // No store operation is in progress while the provider answers: the exchange suspends
  // this coroutine only. It ends when the browser leaves or when its deadline passes, whichever
  // comes first; the deadline covers all of its requests together, since each has a limit of
  // its own that alone would let the whole outlast the answer's write limit.
  struct Deadline {
    std::stop_source stop;
    bool passed = false;
  };
  // Shared with the timer's handler, which may run after this frame is gone.
  const auto deadline = std::make_shared<Deadline>();
  const std::stop_callback browserLeft(r.cancel, [deadline] { deadline->stop.request_stop(); });
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                  options_.ProviderDeadline);
  timer.async_wait([deadline](const boost::system::error_code& ec) {
    if (ec) return;
    deadline->passed = true;
    deadline->stop.request_stop();
  });
  const auto began = std::chrono::steady_clock::now();
  Result<Identity> identity =
      co_await provider.Exchange(deadline->stop.get_token(), code, redirectURI(name), *form);
  timer.cancel();
  // The timer's handler runs on this executor too, so `passed` is settled by now.
  if (!identity && deadline->passed && !r.cancel.stop_requested()) {
    identity = std::unexpected(Error{
        ErrorKind::unavailable,
        fmt::format("Timeout was reached: the exchange took longer than {} ms ({})",
                    options_.ProviderDeadline.count(), identity.error().message),
        OutboundFailure::timeout});
  }
  if (options_.Meter != nullptr) {
    options_.Meter->outbound(name, outboundOutcome(identity),
                             std::chrono::steady_clock::now() - began);
  }
  if (!identity) {
    logf(kLogExchangeFailed, name, identity.error().message);
    backToApp(w, "", kHandBackFailed);
    co_return;
  }
  Result<User> user = co_await store_.write([&](Store& s) { return s.UpsertUser(*identity); });
  if (!user) {
    fail(w, user.error());
    co_return;
  }
  Result<std::string> handoff = co_await store_.write(
      [&](Store& s) { return s.CreateExchange(user->ID, login->Challenge); });
  if (!handoff) {
    fail(w, handoff.error());
    co_return;
  }
  backToApp(w, *handoff, "");
}

boost::asio::awaitable<void> Server::redeemCode(const Request& r, Response& w) const {
  std::string code, verifier, device;
  if (!readJSON(r, {{"code", &code}, {"verifier", &verifier}, {"device", &device}}, kRedeemBodyLimit)) {
    writeError(w, kBadParameters);
    co_return;
  }
  // Taking the record spends it: a wrong verifier cannot be retried with the same code.
  Result<Exchange> record = co_await store_.write([&](Store& s) { return s.TakeExchange(code); });
  if (!record) {
    writeError(w, kBadExchangeCode);
    co_return;
  }
  if (pkceChallenge(verifier) != record->Challenge) {
    writeError(w, kVerifierMismatch);
    co_return;
  }
  co_await answerNewSession(w, record->UserID, device);
}

boost::asio::awaitable<void> Server::answerNewSession(Response& w, const std::string& userID,
                                                      std::string_view device) const {
  const std::string label = text::clip(device, 80);
  Result<std::string> token =
      co_await store_.write([&](Store& s) { return s.CreateSession(userID, label); });
  if (!token) {
    fail(w, token.error());
    co_return;
  }
  Result<User> user = co_await store_.read([&](Store& s) { return s.GetUser(userID); });
  if (!user) {
    fail(w, user.error());
    co_return;
  }
  json::Writer out;
  out.beginObject().key("token").string(*token).key("user");
  writeUser(out, *user);
  out.endObject();
  writeJSON(w, 200, out.take());
}

}  // namespace vantrelle
