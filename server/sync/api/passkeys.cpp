// The passkey endpoints: adding, listing and removing a signed-in user's passkeys, and the two
// roads of signing in with one. An app with its own passkey prompt asks for the request options
// and posts the assertion back for a session. Any other app opens the start route in the
// browser, whose page runs the ceremony and posts the assertion as a form to the callback; the
// callback hands back into the app as a provider's callback does, with a code bound to the
// start's challenge that the app redeems at the exchange.
//
// Both sign-in roads keep their WebAuthn challenge as a login record (provider key "passkey"
// for the page, "passkey-app" for an app's prompt): the record's state is the challenge, as
// base64url, so the record is taken (spent) by the very value the assertion signed.
#include <fmt/format.h>

#include <algorithm>

#include "api/answers.hpp"
#include "api/pkce.hpp"
#include "api/request.hpp"
#include "api/respond.hpp"
#include "api/server.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/webauthn.hpp"

// GCC 12 sees Asio's coroutine-frame operator delete paired with the allocation it inlined
// for these frames and reports a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vantrelle {
namespace {

constexpr std::string_view kBrowserRoad = "passkey";
constexpr std::string_view kAppRoad = "passkey-app";

// What the browser is given for a ceremony; the records live longer (5 and 10 minutes).
constexpr std::int64_t kCeremonyTimeoutMs = 300'000;

// The most bytes of a registration (a `none` attestation of a key of up to 8,192 bits and a
// credential id of 1,023 bytes fits several times over) and of a sign-in body.
constexpr std::size_t kRegistrationBodyLimit = 65536;
constexpr std::size_t kAssertionBodyLimit = 16384;

// Transports are hints for the client; a registration keeps a few short ones.
constexpr std::size_t kMostTransports = 8;
constexpr std::size_t kLongestTransport = 32;
constexpr std::size_t kLongestLabel = 80;

constexpr std::array<cose::Algorithm, 3> kAlgorithms = {
    cose::Algorithm::es256, cose::Algorithm::eddsa, cose::Algorithm::rs256};

webauthn::Ceremony ceremonyOf(const RelyingParty& party, std::string_view challenge) {
  return {.challenge = challenge,
          .origins = party.Origins,
          .rpId = party.Id,
          .requireUserVerification = false};
}

// PublicKeyCredentialRequestOptionsJSON of a discoverable sign-in: no allowCredentials, so
// the authenticator offers whichever of its passkeys belong to this relying party.
void writeRequestOptions(json::Writer& out, const RelyingParty& party, std::string_view state) {
  out.beginObject()
      .key("challenge")
      .string(state)
      .key("rpId")
      .string(party.Id)
      .key("timeout")
      .integer(kCeremonyTimeoutMs)
      .key("userVerification")
      .string("preferred")
      .endObject();
}

// A member that holds a credential: its JSON object, or that object written as a JSON string
// (as the page's form sends it).
std::string credentialText(const json::RawJson& raw) {
  const std::string_view text = json::trimmed(raw.text);
  if (text.starts_with('"')) return json::unquote(text);
  return std::string(text);
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The sign-in page: a title, one sentence, a button to try again (some browsers let a
// ceremony start only from a gesture), and the one script, allowed by its nonce. The script
// asks for a discoverable credential with the record's challenge and posts the assertion as
// a form; nothing is loaded from anywhere.
std::string signInPage(std::string_view nonce, std::string_view state, std::string_view rpId,
                       std::string_view callbackURL) {
  return fmt::format(
      R"html(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>用通行密钥登录 vantrelle</title>
<style nonce="{0}">body{{font-family:system-ui,sans-serif;max-width:32rem;margin:4rem auto;padding:0 1rem;line-height:1.5}}button{{font-size:1rem;padding:.5rem 1.25rem}}</style>
</head>
<body>
<h1>用通行密钥登录</h1>
<p id="message">请按浏览器的提示选择你的通行密钥，登录后会自动回到 vantrelle。</p>
<button id="retry" type="button">再试一次</button>
<form id="answer" method="post" action="{3}">
<input type="hidden" name="state" value="{1}">
<input type="hidden" name="credential" id="credential" value="">
</form>
<script nonce="{0}">
(function () {{
  var state = {4}, rpId = {5};
  function bytes(text) {{
    var b = atob(text.replace(/-/g, "+").replace(/_/g, "/") + "===".slice((text.length + 3) % 4));
    var out = new Uint8Array(b.length);
    for (var i = 0; i < b.length; i++) out[i] = b.charCodeAt(i);
    return out;
  }}
  function text(buffer) {{
    if (!buffer) return null;
    var u = new Uint8Array(buffer), s = "";
    for (var i = 0; i < u.length; i++) s += String.fromCharCode(u[i]);
    return btoa(s).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
  }}
  var button = document.getElementById("retry");
  var message = document.getElementById("message");
  function signIn() {{
    button.disabled = true;
    navigator.credentials.get({{publicKey: {{challenge: bytes(state), rpId: rpId,
        timeout: {2}, userVerification: "preferred"}}}}).then(function (c) {{
      var r = c.response;
      document.getElementById("credential").value = JSON.stringify({{
        id: c.id, rawId: text(c.rawId), type: c.type,
        authenticatorAttachment: c.authenticatorAttachment || null,
        clientExtensionResults: c.getClientExtensionResults ? c.getClientExtensionResults() : {{}},
        response: {{clientDataJSON: text(r.clientDataJSON),
          authenticatorData: text(r.authenticatorData), signature: text(r.signature),
          userHandle: text(r.userHandle)}}}});
      message.textContent = "正在登录……";
      document.getElementById("answer").submit();
    }}, function () {{
      message.textContent = "没有完成通行密钥登录。准备好后请点“再试一次”。";
      button.disabled = false;
    }});
  }}
  button.addEventListener("click", signIn);
  signIn();
}})();
</script>
</body>
</html>
)html",
      nonce, state, kCeremonyTimeoutMs, htmlEscape(callbackURL), json::quote(state),
      json::quote(rpId));
}

}  // namespace

void Server::passkeyRoutes() {
  using Plain = boost::asio::awaitable<void> (Server::*)(const Request&, Response&) const;
  auto plain = [this](Plain h) -> Handler {
    return [this, h](const Request& r, Response& w) { return (this->*h)(r, w); };
  };
  handle("POST /api/v1/auth/passkey/options", limited(plain(&Server::passkeyRequestOptions)));
  handle("POST /api/v1/auth/passkey/verify", limited(plain(&Server::passkeyVerify)),
         kAssertionBodyLimit);
  handle("GET /api/v1/auth/passkey/start", limited(plain(&Server::passkeyStart)));
  handle("POST /api/v1/auth/passkey/callback", limited(plain(&Server::passkeyCallback)),
         kCallbackFormLimit);
  handle("POST /api/v1/passkeys/options", authed(&Server::passkeyCreationOptions));
  handle("POST /api/v1/passkeys", authed(&Server::addPasskey), kRegistrationBodyLimit);
  handle("GET /api/v1/passkeys", authed(&Server::listPasskeys));
  handle("DELETE /api/v1/passkeys/{id}", authed(&Server::deletePasskey));
}

boost::asio::awaitable<void> Server::passkeyCreationOptions(const Request&, Response& w,
                                                            const User& user,
                                                            const TokenHash& session) const {
  struct Made {
    std::string handle;
    std::vector<Passkey> existing;
    std::string challenge;
  };
  // One store trip: the handle (made on the first registration), the passkeys to exclude and
  // the challenge of this session.
  Result<Made> made = co_await store_.write([&](Store& s) -> Result<Made> {
    Result<std::string> handle = s.PasskeyUserHandle(user.ID);
    if (!handle) return std::unexpected(handle.error());
    Result<std::vector<Passkey>> existing = s.ListPasskeys(user.ID);
    if (!existing) return std::unexpected(existing.error());
    Result<std::string> challenge = s.CreatePasskeyChallenge(session);
    if (!challenge) return std::unexpected(challenge.error());
    return Made{std::move(*handle), std::move(*existing), std::move(*challenge)};
  });
  if (!made) {
    // The user or the session went away after the guard let the request in.
    fail(w, made.error(), kSessionEnded);
    co_return;
  }
  const RelyingParty& party = *options_.Passkeys;
  // What the authenticator shows as the account: the e-mail address or the name, never used
  // to tell accounts apart (the handle does that).
  const std::string shown = !user.Email.empty()  ? user.Email
                            : !user.Name.empty() ? user.Name
                                                 : std::string("vantrelle");
  json::Writer out;
  out.beginObject()
      .key("attestation")
      .string("none")
      .key("authenticatorSelection")
      .beginObject()
      .key("requireResidentKey")
      .boolean(true)
      .key("residentKey")
      .string("required")
      .key("userVerification")
      .string("preferred")
      .endObject()
      .key("challenge")
      .string(made->challenge)
      .key("excludeCredentials")
      .beginArray();
  for (const Passkey& passkey : made->existing) {
    out.beginObject().key("id").string(base64url(passkey.CredentialID));
    if (!passkey.Transports.empty()) {
      out.key("transports").beginArray();
      for (const std::string& transport : passkey.Transports) out.string(transport);
      out.endArray();
    }
    out.key("type").string("public-key").endObject();
  }
  out.endArray().key("pubKeyCredParams").beginArray();
  for (const cose::Algorithm alg : kAlgorithms) {
    out.beginObject()
        .key("alg")
        .integer(static_cast<std::int64_t>(alg))
        .key("type")
        .string("public-key")
        .endObject();
  }
  out.endArray()
      .key("rp")
      .beginObject()
      .key("id")
      .string(party.Id)
      .key("name")
      .string("vantrelle")
      .endObject()
      .key("timeout")
      .integer(kCeremonyTimeoutMs)
      .key("user")
      .beginObject()
      .key("displayName")
      .string(!user.Name.empty() ? user.Name : shown)
      .key("id")
      .string(made->handle)
      .key("name")
      .string(shown)
      .endObject()
      .endObject();
  writeJSON(w, 200, out.take());
}

boost::asio::awaitable<void> Server::addPasskey(const Request& r, Response& w, const User& user,
                                                const TokenHash& session) const {
  // {"credential": RegistrationResponseJSON, "label": ...}; a RegistrationResponseJSON with a
  // "label" member of its own is taken too.
  json::RawJson credential;
  std::string label;
  if (!readJSON(r, {{"credential", &credential}, {"label", &label}}, kRegistrationBodyLimit)) {
    writeError(w, kBadParameters);
    co_return;
  }
  const std::string credentialJSON = credential.present ? credentialText(credential) : r.body;
  webauthn::Checked<webauthn::RegistrationCredential> sent =
      webauthn::parseRegistrationResponse(credentialJSON);
  if (!sent) {
    writeError(w, kBadParameters);
    co_return;
  }
  webauthn::Checked<webauthn::ClientData> client = webauthn::parseClientData(sent->clientDataJSON);
  if (!client) {
    writeError(w, kPasskeyRefused);
    co_return;
  }
  // Taken before any other check: a challenge answers one registration at most, good or bad.
  const std::string challenge = base64url(client->challenge);
  Result<PasskeyChallenge> taken =
      co_await store_.write([&](Store& s) { return s.TakePasskeyChallenge(session, challenge); });
  if (!taken) {
    if (taken.error().isNotFound()) {
      writeError(w, kPasskeyExpired);
    } else {
      fail(w, taken.error());
    }
    co_return;
  }
  webauthn::Checked<webauthn::NewCredential> verified = webauthn::verifyRegistration(
      ceremonyOf(*options_.Passkeys, client->challenge),
      {.clientDataJSON = sent->clientDataJSON, .attestationObject = sent->attestationObject});
  if (!verified) {
    writeError(w, kPasskeyRefused);
    co_return;
  }
  Passkey passkey;
  passkey.UserID = user.ID;
  passkey.CredentialID = std::move(verified->credentialId);
  passkey.PublicKey = std::move(verified->publicKey);
  passkey.SignCount = verified->signCount;
  passkey.BackupEligible = verified->backupEligible;
  passkey.BackedUp = verified->backedUp;
  for (std::string& transport : sent->transports) {
    if (passkey.Transports.size() == kMostTransports) break;
    if (!transport.empty() && transport.size() <= kLongestTransport) {
      passkey.Transports.push_back(std::move(transport));
    }
  }
  passkey.Label = text::clip(label, kLongestLabel);
  Result<std::optional<Passkey>> added =
      co_await store_.write([&](Store& s) { return s.AddPasskey(passkey); });
  if (!added) {
    fail(w, added.error(), kSessionEnded);
    co_return;
  }
  if (!*added) {
    writeError(w, kPasskeyTaken);
    co_return;
  }
  json::Writer out;
  writePasskey(out, **added);
  writeJSON(w, 201, out.take());
}

boost::asio::awaitable<void> Server::listPasskeys(const Request&, Response& w, const User& user,
                                                  const TokenHash&) const {
  Result<std::vector<Passkey>> passkeys =
      co_await store_.read([&](Store& s) { return s.ListPasskeys(user.ID); });
  if (!passkeys) {
    fail(w, passkeys.error());
    co_return;
  }
  json::Writer out;
  out.beginObject().key("passkeys").beginArray();
  for (const Passkey& passkey : *passkeys) writePasskey(out, passkey);
  out.endArray().endObject();
  writeJSON(w, 200, out.take());
}

boost::asio::awaitable<void> Server::deletePasskey(const Request& r, Response& w, const User& user,
                                                   const TokenHash&) const {
  const auto param = r.params.find("id");
  const std::string id = param == r.params.end() ? std::string() : param->second;
  Status deleted = co_await store_.write([&](Store& s) { return s.DeletePasskey(user.ID, id); });
  if (!deleted) {
    fail(w, deleted.error(), kUnknownPasskey);
    co_return;
  }
  noContent(w);
}

boost::asio::awaitable<void> Server::passkeyRequestOptions(const Request&, Response& w) const {
  const std::string road(kAppRoad);
  Result<std::string> state =
      co_await store_.write([&](Store& s) { return s.CreateLogin(road, ""); });
  if (!state) {
    fail(w, state.error());
    co_return;
  }
  json::Writer out;
  out.beginObject().key("id").string(*state).key("publicKey");
  writeRequestOptions(out, *options_.Passkeys, *state);
  out.endObject();
  writeJSON(w, 200, out.take());
}

boost::asio::awaitable<Server::PasskeySignIn> Server::signInWithPasskey(
    std::string state, std::string_view road, std::string credentialJSON) const {
  const PasskeyRoad counted = road == kAppRoad ? PasskeyRoad::app : PasskeyRoad::browser;
  PasskeySignIn outcome;
  // A store failure is the 500's, not an outcome of the sign-in: it is not counted.
  auto ended = [&](PasskeyOutcome how) -> PasskeySignIn {
    outcome.outcome = how;
    if (options_.Meter != nullptr && !outcome.failure) options_.Meter->passkeySignIn(counted, how);
    return std::move(outcome);
  };
  // The record is spent before anything else is looked at, so a challenge works at most once.
  Result<Login> login = co_await store_.write([&](Store& s) { return s.TakeLogin(state); });
  if (!login || login->Provider != road) co_return ended(PasskeyOutcome::expired);
  outcome.challenge = login->Challenge;
  webauthn::Checked<webauthn::AuthenticationCredential> sent =
      webauthn::parseAuthenticationResponse(credentialJSON);
  if (!sent) co_return ended(PasskeyOutcome::malformed);
  Result<Passkey> stored =
      co_await store_.read([&](Store& s) { return s.FindPasskey(sent->credentialId); });
  if (!stored) {
    if (!stored.error().isNotFound()) outcome.failure = stored.error();
    co_return ended(PasskeyOutcome::unknown_credential);
  }
  // A discoverable credential names its user: that must be the user it is registered to.
  if (!sent->userHandle || base64url(*sent->userHandle) != stored->UserHandle) {
    co_return ended(PasskeyOutcome::refused);
  }
  const Result<std::string> challenge = base64urlDecode(state);
  if (!challenge) co_return ended(PasskeyOutcome::refused);
  webauthn::Checked<webauthn::VerifiedAssertion> verified =
      webauthn::verifyAssertion(ceremonyOf(*options_.Passkeys, *challenge),
                                {.clientDataJSON = sent->clientDataJSON,
                                 .authenticatorData = sent->authenticatorData,
                                 .signature = sent->signature},
                                {.publicKey = stored->PublicKey, .signCount = stored->SignCount});
  if (!verified) {
    if (verified.error().fault == webauthn::Fault::sign_count_regressed) {
      logf(kLogPasskeyCloned, stored->UserID, stored->ID, verified.error().detail);
      co_return ended(PasskeyOutcome::cloned);
    }
    co_return ended(PasskeyOutcome::refused);
  }
  // From the count this sign-in read: of two sign-ins with one count, one passes.
  Status used = co_await store_.write([&](Store& s) {
    return s.RecordPasskeyUse(stored->CredentialID, stored->SignCount, verified->signCount,
                              verified->backedUp);
  });
  if (!used) {
    if (!used.error().isNotFound()) outcome.failure = used.error();
    co_return ended(PasskeyOutcome::refused);
  }
  outcome.userID = stored->UserID;
  co_return ended(PasskeyOutcome::ok);
}

boost::asio::awaitable<void> Server::passkeyVerify(const Request& r, Response& w) const {
  std::string id, device;
  json::RawJson credential;
  if (!readJSON(r, {{"id", &id}, {"credential", &credential}, {"device", &device}},
                kAssertionBodyLimit)) {
    writeError(w, kBadParameters);
    co_return;
  }
  PasskeySignIn signedIn = co_await signInWithPasskey(id, kAppRoad, credentialText(credential));
  if (signedIn.failure) {
    fail(w, *signedIn.failure);
    co_return;
  }
  switch (signedIn.outcome) {
    case PasskeyOutcome::ok:
      break;
    case PasskeyOutcome::expired:
      writeError(w, kPasskeyExpired);
      co_return;
    case PasskeyOutcome::malformed:
      writeError(w, kBadParameters);
      co_return;
    case PasskeyOutcome::unknown_credential:
      writeError(w, kPasskeyUnknown);
      co_return;
    case PasskeyOutcome::refused:
    case PasskeyOutcome::cloned:
      writeError(w, kPasskeyRefused);
      co_return;
  }
  co_await answerNewSession(w, signedIn.userID, device);
}

boost::asio::awaitable<void> Server::passkeyStart(const Request& r, Response& w) const {
  Form query;
  (void)parsePairs(r.query, query, false);
  const std::string challenge = firstValue(query, "challenge");
  if (!validChallenge(challenge)) {
    writeError(w, kMissingChallenge);
    co_return;
  }
  const std::string road(kBrowserRoad);
  Result<std::string> state =
      co_await store_.write([&](Store& s) { return s.CreateLogin(road, challenge); });
  if (!state) {
    fail(w, state.error());
    co_return;
  }
  const std::string nonce = randomToken(18);
  std::string_view base = options_.BaseURL;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  const std::string callbackURL = std::string(base) + "/api/v1/auth/passkey/callback";
  // The page's script runs by its nonce alone. Its form posts to this service, and the answer
  // to that post is the redirect into the app, which Chromium holds to form-action as well:
  // hence vantrelle: beside 'self'.
  w.set("Content-Security-Policy",
        "default-src 'none'; script-src 'nonce-" + nonce + "'; style-src 'nonce-" + nonce +
            "'; img-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
            "form-action 'self' vantrelle:");
  w.set("Referrer-Policy", "no-referrer");
  w.set("Content-Type", "text/html; charset=utf-8");
  w.status = 200;
  w.body = signInPage(nonce, *state, options_.Passkeys->Id, callbackURL);
}

boost::asio::awaitable<void> Server::passkeyCallback(const Request& r, Response& w) const {
  Form form;
  if (r.bodyTooLarge || !hasMediaType(r, "application/x-www-form-urlencoded") ||
      !parsePairs(r.body, form, true) || !parsePairs(r.query, form, true)) {
    writeError(w, kBadParameters);
    co_return;
  }
  PasskeySignIn signedIn = co_await signInWithPasskey(firstValue(form, "state"), kBrowserRoad,
                                                      firstValue(form, "credential"));
  if (signedIn.failure) {
    fail(w, *signedIn.failure);
    co_return;
  }
  if (signedIn.outcome != PasskeyOutcome::ok) {
    backToApp(w, "",
              signedIn.outcome == PasskeyOutcome::expired ? kHandBackExpired : kHandBackFailed);
    w.status = 303;
    co_return;
  }
  Result<std::string> handoff = co_await store_.write(
      [&](Store& s) { return s.CreateExchange(signedIn.userID, signedIn.challenge); });
  if (!handoff) {
    fail(w, handoff.error());
    co_return;
  }
  // 303: the browser follows the answer to its form post with a GET of the app's URL.
  backToApp(w, *handoff, "");
  w.status = 303;
}

}  // namespace vantrelle
