// The passkey routes driven by a software authenticator: adding, listing and removing, both
// sign-in roads, and what the routes add to the ceremonies' own checks (whose fault table is
// the core's): challenges of the right session taken once, records spent once, the stored
// credential and its user, the sign count, and every passkey route gone when passkeys are off.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "api_fixture.hpp"
#include "core/cbor.hpp"
#include "scrape.hpp"
#include "soft_authenticator.hpp"

namespace vantrelle::api_test {
namespace {

using test::AuthDataParts;
using test::PasskeyKind;
using test::SoftAuthenticator;
using webauthn::kAttestedData;
using webauthn::kUserPresent;
using webauthn::kUserVerified;

constexpr std::string_view kRpId = "vantrelle.example";
constexpr std::string_view kOrigin = "https://vantrelle.example";
// The form in which an Android app names its origin. SetUp lists it beside the web origin, so
// assertions from either are accepted.
constexpr std::string_view kAppOrigin = "android:apk-key-hash:pkUOd0ATpLRzJY2HTtqWkjP2lvrYk";

// A JSON member's text of an answer, unquoted when it is a string.
std::string member(std::string_view body, std::string_view name) {
  // The raw text is kept undecoded, so a nested object comes out as it stands in the body. It can
  // be compared as text, or given to member() again, as in member(member(body, "user"), "id").
  json::RawJson raw;
  // A marker naming the member comes back instead of an empty string, so a failed comparison
  // prints what was not there.
  if (!json::decodeObject(body, {{name, &raw}}) || !raw.present)
    return "<absent " + std::string(name) + ">";
  const std::string_view text = json::trimmed(raw.text);
  return text.starts_with('"') ? json::unquote(text) : std::string(text);
}

std::string bytesOf(std::string_view text) {
  // The marker is 15 characters long, so a bad value also fails the checks for 24 or 32 bytes
  // instead of passing as empty.
  return base64urlDecode(text).value_or("<not base64url>");
}

// Everything a browser sends for a registration, right by default; a test changes one thing.
struct Registration {
  // Takes the challenge as raw bytes, not as the base64url text of the options. The credential id
  // is kept twice: once for the JSON's id and rawId, once inside the authenticator data, so a test
  // can alter either alone.
  Registration(const SoftAuthenticator& a, std::string challengeBytes)
      : challenge(std::move(challengeBytes)), credentialId(a.credentialId()) {
    data.flags = kUserPresent | kUserVerified | kAttestedData;
    data.coseKey = a.coseKey();
    data.credentialId = a.credentialId();
  }
  std::string type = "webauthn.create";
  std::string challenge;
  std::string origin{kOrigin};
  std::string credentialId;
  AuthDataParts data;
  std::string label = "Phone";

  // The body is built from the fields at the time of the call, so changes must come before it. The
  // label sits beside the "credential" object, not inside it.
  std::string json() const {
    const std::string id = base64url(credentialId);
    return R"({"credential":{"id":")" + id + R"(","rawId":")" + id +
           R"(","type":"public-key","response":{"clientDataJSON":")" +
           base64url(test::clientDataJSON(type, challenge, origin)) + R"(","attestationObject":")" +
           base64url(test::attestationObject(test::authenticatorData(data))) +
           R"(","transports":["internal","hybrid"]}},"label":)" + json::quote(label) + "}";
  }
};

// An assertion as a browser sends it, right by default.
struct Assertion {
  Assertion(const SoftAuthenticator& a, std::string challengeBytes, std::string handleBytes)
      : authenticator(a),
        challenge(std::move(challengeBytes)),
        userHandle(std::move(handleBytes)),
        credentialId(a.credentialId()) {}
  // Held by reference, so the authenticator must outlive the assertion; it is needed again when
  // json() signs.
  const SoftAuthenticator& authenticator;
  std::string type = "webauthn.get";
  std::string challenge;
  // Without a value, json() writes null for the handle rather than an empty string.
  std::optional<std::string> userHandle;
  std::string credentialId;
  std::string origin{kOrigin};
  AuthDataParts data;
  bool breakSignature = false;

  // The AuthenticationResponseJSON.
  std::string json() const {
    const std::string client = test::clientDataJSON(type, challenge, origin, false);
    const std::string authData = test::authenticatorData(data);
    // The signature is made here, over the fields as they now stand. A changed origin, challenge
    // or count is therefore still correctly signed, and a refusal comes from the change itself and
    // not from a signature that no longer fits.
    std::string signature = authenticator.signAssertion(authData, client);
    // Flips one bit in the middle byte and keeps the length, so the signature differs only in its
    // content.
    if (breakSignature) signature[signature.size() / 2] ^= 1;
    const std::string id = base64url(credentialId);
    // Unlike Registration::json(), this gives the bare credential: verify() wraps it with the
    // record's id and the device, while the page road posts it as a form field.
    return R"({"id":")" + id + R"(","rawId":")" + id +
           R"(","type":"public-key","response":{"clientDataJSON":")" + base64url(client) +
           R"(","authenticatorData":")" + base64url(authData) + R"(","signature":")" +
           base64url(signature) + R"(","userHandle":)" +
           (userHandle ? "\"" + base64url(*userHandle) + "\"" : std::string("null")) + "}}";
  }
};

class PasskeyTest : public ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    // The relying party is set before configure(), and this is what turns the passkey routes on;
    // PasskeysOffTest leaves it unset and finds none of them.
    passkeys_ = RelyingParty{std::string(kRpId), {std::string(kOrigin), std::string(kAppOrigin)}};
    configure({"github"}, std::string(kOrigin));
    ada_ = signInAs("github", "ada");
  }

  // The creation options for this session.
  Response creationOptions(const std::string& token) {
    // Each call also issues a new challenge, even when the caller only wants the handle. Earlier
    // ones stay usable: two challenges drawn in a row can both be outstanding.
    return authed("POST", "/api/v1/passkeys/options", token);
  }
  // A fresh registration challenge's bytes.
  std::string registrationChallenge(const std::string& token) {
    // The status is checked with EXPECT because gtest's ASSERT cannot be used in a function that
    // returns a value; the body is printed to show why the options failed.
    Response w = creationOptions(token);
    EXPECT_EQ(w.status, 200) << w.body;
    return bytesOf(member(w.body, "challenge"));
  }
  // The user handle's bytes of the session's user.
  std::string userHandle(const std::string& token) {
    const std::string user = member(creationOptions(token).body, "user");
    return bytesOf(member(user, "id"));
  }
  Response add(const std::string& token, const Registration& r) {
    return authed("POST", "/api/v1/passkeys", token, r.json());
  }
  // Registers `a` for the session's user; gives the passkey's public id.
  std::string registered(const std::string& token, const SoftAuthenticator& a,
                         std::uint32_t signCount = 0) {
    // Draws its own challenge each time, so it can be called repeatedly for one session. The sign
    // count given here is the one later sign-ins are compared with; 0 stands for a key that does
    // not count.
    Registration r(a, registrationChallenge(token));
    r.data.signCount = signCount;
    Response w = add(token, r);
    EXPECT_EQ(w.status, 201) << w.body;
    return member(w.body, "id");
  }

  // An app's sign-in: the record's id (its challenge as base64url).
  std::string signInRecord() {
    // Sent without a token, since the caller has no session yet. The id returned does two jobs: it
    // names the record for verify(), and its decoded bytes are the challenge to be signed.
    Response w = serve({.method = "POST", .target = "/api/v1/auth/passkey/options"});
    EXPECT_EQ(w.status, 200) << w.body;
    return member(w.body, "id");
  }
  Response verify(const std::string& id, const std::string& credential,
                  const std::string& device = "phone") {
    // The credential goes in as raw JSON, so a test can send a malformed one. The id and device
    // are put between quotes without escaping and must hold no quotes or backslashes.
    return serve({.method = "POST",
                  .target = "/api/v1/auth/passkey/verify",
                  .body = R"({"id":")" + id + R"(","credential":)" + credential + R"(,"device":")" +
                          device + "\"}"});
  }
  // An assertion for a fresh app record, with `change` applied; the verify's answer.
  Response signInWith(
      const SoftAuthenticator& a, const std::string& handle,
      const std::function<void(Assertion&)>& change = [](Assertion&) {}) {
    // A fresh record for each call keeps one attempt from failing because an earlier one spent its
    // record. The change is applied before json(), so the signature covers it.
    const std::string id = signInRecord();
    Assertion s(a, bytesOf(id), handle);
    change(s);
    return verify(id, s.json());
  }

  // The id of the user a token signs in.
  std::string userOf(const std::string& token) {
    return member(authed("GET", "/api/v1/me", token).body, "id");
  }

  std::string ada_;  // a signed-in user's token
};

TEST_F(PasskeyTest, ProvidersListPasskeyAfterTheProviders) {
  EXPECT_EQ(get("/api/v1/auth/providers").body, "{\"providers\":[\"github\",\"passkey\"]}\n");
  // With no provider configured, passkeys still stand as a way to sign in on their own.
  configure({}, std::string(kOrigin));
  EXPECT_EQ(get("/api/v1/auth/providers").body, "{\"providers\":[\"passkey\"]}\n");
}

TEST_F(PasskeyTest, CreationOptionsAskForADiscoverableKeyOfTheThreeAlgorithms) {
  Response w = creationOptions(ada_);
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(member(w.body, "attestation"), "none");
  // These are comparisons of raw text, so the order of the members and the lack of spaces count
  // too, not only the values.
  EXPECT_EQ(
      member(w.body, "authenticatorSelection"),
      R"({"requireResidentKey":true,"residentKey":"required","userVerification":"preferred"})");
  EXPECT_EQ(member(w.body, "pubKeyCredParams"),
            R"([{"alg":-7,"type":"public-key"},{"alg":-8,"type":"public-key"},)"
            R"({"alg":-257,"type":"public-key"}])");
  EXPECT_EQ(member(w.body, "rp"), R"({"id":"vantrelle.example","name":"vantrelle"})");
  // Nothing is registered yet, so there is nothing to exclude; after the registration below, the
  // same member must name that one credential with the transports it was sent with.
  EXPECT_EQ(member(w.body, "excludeCredentials"), "[]");
  const std::string challenge = member(w.body, "challenge");
  EXPECT_EQ(bytesOf(challenge).size(), 32u);
  // The handle: random, neither the user id nor the e-mail, and kept.
  const std::string user = member(w.body, "user");
  const std::string handle = member(user, "id");
  EXPECT_EQ(bytesOf(handle).size(), 32u);
  EXPECT_NE(handle, userOf(ada_));
  EXPECT_EQ(member(user, "name"), "ada");

  const SoftAuthenticator a(PasskeyKind::p256);
  // Registering asks for options of its own, so the handle compared below has lasted through
  // another request and a stored passkey, while the challenge is new each time.
  registered(ada_, a);
  Response again = creationOptions(ada_);
  EXPECT_NE(member(again.body, "challenge"), challenge);
  EXPECT_EQ(member(member(again.body, "user"), "id"), handle);
  EXPECT_EQ(member(again.body, "excludeCredentials"),
            R"([{"id":")" + base64url(a.credentialId()) +
                R"(","transports":["internal","hybrid"],"type":"public-key"}])");
  // Another user has a handle of its own.
  EXPECT_NE(userHandle(signInAs("github", "bob")), bytesOf(handle));
}

// Joins the passkey fixture with gtest's parameter, so the whole journey of the test below runs
// once for each key kind, with a new fixture each time.
class PasskeyAlgorithmTest : public PasskeyTest,
                             public ::testing::WithParamInterface<PasskeyKind> {};

TEST_P(PasskeyAlgorithmTest, RegistersListsAndSignsInThroughTheApp) {
  const SoftAuthenticator a(GetParam());
  Registration r(a, registrationChallenge(ada_));
  // The backup flags are what turns "backedUp" to true in the answer. The count starts at 3, so
  // the sign-in below with 4 is the first that may pass.
  r.data.flags |= webauthn::kBackupEligible | webauthn::kBackedUp;
  r.data.signCount = 3;
  Response created = add(ada_, r);
  ASSERT_EQ(created.status, 201) << created.body;
  // The public id is computed from the credential id, so the test knows what to expect without
  // taking it from the answer it is checking.
  const std::string id = passkeyPublicID(a.credentialId());
  EXPECT_EQ(id.size(), kPasskeyIDLength);
  EXPECT_EQ(created.body, R"({"backedUp":true,"createdAt":"2023-11-14T22:13:20Z","id":")" + id +
                              R"(","label":"Phone","lastUsedAt":null})"
                              "\n");

  // One minute separates creation from use: createdAt is 22:13:20, and lastUsedAt must become
  // 22:14:20.
  unixNow_ += 60;
  const std::string handle = userHandle(ada_);
  Response w = signInWith(a, handle, [](Assertion& s) {
    s.data.signCount = 4;
    // The flags are replaced as a whole, which drops kUserVerified. The sign-in must still pass,
    // in line with the "preferred" verification that the creation options ask for.
    s.data.flags = kUserPresent | webauthn::kBackupEligible | webauthn::kBackedUp;
  });
  ASSERT_EQ(w.status, 200) << w.body;
  const std::string token = member(w.body, "token");
  EXPECT_EQ(member(member(w.body, "user"), "id"), userOf(ada_));
  EXPECT_EQ(userOf(token), userOf(ada_));
  // Read with the token the passkey gave, not ada_, which shows that it opens a session able to
  // use the account's routes.
  Response listed = authed("GET", "/api/v1/passkeys", token);
  EXPECT_EQ(listed.body,
            R"({"passkeys":[{"backedUp":true,"createdAt":"2023-11-14T22:13:20Z","id":")" + id +
                R"(","label":"Phone","lastUsedAt":"2023-11-14T22:14:20Z"}]})"
                "\n");
  // The stored count is now 4: the same count again is refused.
  EXPECT_EQ(signInWith(a, handle, [](Assertion& s) { s.data.signCount = 4; }).body,
            errorBody(kPasskeyRefused.text));
  // The refused attempt left the stored count at 4, so 5 is still higher and passes.
  EXPECT_EQ(signInWith(a, handle, [](Assertion& s) { s.data.signCount = 5; }).status, 200);
}

INSTANTIATE_TEST_SUITE_P(Algorithms, PasskeyAlgorithmTest,
                         ::testing::Values(PasskeyKind::p256, PasskeyKind::ed25519,
                                           PasskeyKind::rsa2048),
                         [](const auto& info) {
                           // Names the test instances, so a failure reads "ES256" instead of an
                           // index. gtest requires these names to be unique and made of letters,
                           // digits or underscores.
                           return info.param == PasskeyKind::p256      ? "ES256"
                                  : info.param == PasskeyKind::ed25519 ? "Ed25519"
                                                                       : "RS256";
                         });

TEST_F(PasskeyTest, RegistrationChallengesAreTheSessionsOwnAndTakenOnce) {
  const SoftAuthenticator a(PasskeyKind::p256);
  const std::string bob = signInAs("github", "bob");
  // A challenge belongs to the session and not to the user: this second session of ada's is
  // refused just as bob's is.
  const std::string adasOther = signInAs("github", "ada");  // the same user, another session
  ASSERT_EQ(userOf(adasOther), userOf(ada_));
  const std::string mine = registrationChallenge(ada_);
  // Another session's take neither registers nor spends the challenge.
  EXPECT_EQ(add(bob, Registration(a, mine)).body, errorBody(kPasskeyExpired.text));
  EXPECT_EQ(add(adasOther, Registration(a, mine)).body, errorBody(kPasskeyExpired.text));
  // The text is exactly 32 bytes, the size of a real challenge, so it is refused for never having
  // been issued and not for its length.
  EXPECT_EQ(add(ada_, Registration(a, "never issued, 32 bytes long ....")).body,
            errorBody(kPasskeyExpired.text));
  // That this passes after two foreign attempts proves they did not use the challenge up.
  ASSERT_EQ(add(ada_, Registration(a, mine)).status, 201);
  // Used once, whatever came of the use.
  EXPECT_EQ(add(ada_, Registration(a, mine)).body, errorBody(kPasskeyExpired.text));

  // A refused ceremony spends its challenge too.
  const SoftAuthenticator b(PasskeyKind::ed25519);
  // The foreign origin is answered with "refused", but the correct registration that follows on
  // the same challenge gets "expired": the challenge is gone even though nothing was stored.
  const std::string spent = registrationChallenge(ada_);
  Registration foreign(b, spent);
  foreign.origin = "https://evil.example";
  EXPECT_EQ(add(ada_, foreign).body, errorBody(kPasskeyRefused.text));
  EXPECT_EQ(add(ada_, Registration(b, spent)).body, errorBody(kPasskeyExpired.text));

  // Five minutes, to the second.
  const std::string onTime = registrationChallenge(ada_);
  // Both challenges are drawn at the same clock time. At 300 seconds the first is accepted, one
  // second later, at 301, the second is refused, so the limit itself still counts as in time.
  const std::string late = registrationChallenge(ada_);
  unixNow_ += 300;
  EXPECT_EQ(add(ada_, Registration(b, onTime)).status, 201);
  unixNow_ += 1;
  // By now b is registered and could be refused as already taken. A third authenticator leaves the
  // expired challenge as the reason.
  const SoftAuthenticator c(PasskeyKind::p256, SoftAuthenticator::Key::own);
  EXPECT_EQ(add(ada_, Registration(c, late)).body, errorBody(kPasskeyExpired.text));
}

TEST_F(PasskeyTest, RegistrationRefusals) {
  const SoftAuthenticator a(PasskeyKind::p256);
  registered(ada_, a);
  const std::string bob = signInAs("github", "bob");
  struct Case {
    const char* name;
    std::string token;
    // Returns the whole body instead of only changing the registration, so a case can also send
    // text that no Registration could produce.
    std::function<std::string(Registration&)> body;
    Answer answer;
  };
  const SoftAuthenticator small(PasskeyKind::rsa1024);
  const SoftAuthenticator fresh(PasskeyKind::ed25519);
  const Case cases[] = {
      {"the same credential again", ada_, [](Registration& r) { return r.json(); }, kPasskeyTaken},
      {"the same credential for another user", bob, [](Registration& r) { return r.json(); },
       kPasskeyTaken},
      {"an RSA key under 2,048 bits", ada_,
       [&](Registration& r) {
         // Only the key is swapped, to a 1,024-bit one; the credential id stays that of the fresh
         // authenticator, so this is not a repeated credential.
         r.data.coseKey = small.coseKey();
         return r.json();
       },
       kPasskeyRefused},
      {"a sign-in's type", ada_,
       [](Registration& r) {
         r.type = "webauthn.get";
         return r.json();
       },
       kPasskeyRefused},
      {"attestation with trailing bytes", ada_,
       [](Registration& r) {
         // The attestation object is already encoded inside the body, so its base64url text is
         // looked up and replaced by that of the same bytes plus one zero byte. This relies on the
         // helpers giving the same bytes for the same data.
         std::string body = r.json();
         const std::string object =
             base64url(test::attestationObject(test::authenticatorData(r.data)));
         body.replace(body.find(object), object.size(),
                      base64url(test::attestationObject(test::authenticatorData(r.data)) +
                                std::string(1, '\0')));
         return body;
       },
       kPasskeyRefused},
      {"not a credential", ada_,
       [](Registration&) { return std::string(R"({"credential":{"id":1}})"); }, kBadParameters},
      {"not JSON", ada_, [](Registration&) { return std::string("{"); }, kBadParameters},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's name picks the authenticator: names that begin with "the same" use a, which is
    // already registered, and the others use one that is not. Renaming a case can therefore change
    // what it tests.
    Registration r(std::string(c.name).starts_with("the same") ? a : fresh,
                   registrationChallenge(c.token));
    Response w = authed("POST", "/api/v1/passkeys", c.token, c.body(r));
    EXPECT_EQ(w.status, c.answer.status);
    EXPECT_EQ(w.body, errorBody(c.answer.text));
  }
  // Nothing of that was stored: ada has her one passkey, bob none.
  EXPECT_EQ(member(authed("GET", "/api/v1/passkeys", bob).body, "passkeys"), "[]");
  // The session is checked before the body: an unknown token gets 401 here, even though "{}" holds
  // no credential.
  EXPECT_EQ(authed("POST", "/api/v1/passkeys", "no-such-token", "{}").status, 401);
  EXPECT_EQ(creationOptions("no-such-token").status, 401);
}

TEST_F(PasskeyTest, ARegistrationResponseWithItsOwnLabelIsTakenToo) {
  const SoftAuthenticator a(PasskeyKind::p256);
  Registration r(a, registrationChallenge(ada_));
  std::string body = r.json();
  // {"credential":{...},"label":"Phone"} → {...,"label":"Laptop"}
  const std::size_t inner = body.find('{', 1);
  // Points at the credential's own closing brace, which the cut below leaves out. The object is
  // thus still open when the label is appended, and the appended text closes it.
  const std::size_t end = body.rfind(R"(},"label")");
  body = body.substr(inner, end - inner) + R"(,"label":"Laptop"})";
  Response w = authed("POST", "/api/v1/passkeys", ada_, body);
  ASSERT_EQ(w.status, 201) << w.body;
  EXPECT_EQ(member(w.body, "label"), "Laptop");
}

TEST_F(PasskeyTest, SignInRefusals) {
  const SoftAuthenticator a(PasskeyKind::p256);
  const SoftAuthenticator b(PasskeyKind::ed25519);
  // The stored count is 10, which sets the numbers of the cases: 9 went back, 10 stood still, 11
  // would be accepted.
  registered(ada_, a, 10);
  const std::string bob = signInAs("github", "bob");
  registered(bob, b);
  const std::string adaHandle = userHandle(ada_);
  const std::string bobHandle = userHandle(bob);
  const SoftAuthenticator unknown(PasskeyKind::p256);
  struct Case {
    const char* name;
    // A reference to one of the authenticators declared above, which must outlive the table.
    const SoftAuthenticator& authenticator;
    std::string handle;
    std::function<void(Assertion&)> change;
    Answer answer;
  };
  // Where ada's key is used for something other than the count, the count is set to 11. It would
  // pass, so the refusal must come from what the case's name says.
  const Case cases[] = {
      {"an unknown credential", unknown, adaHandle, [](Assertion&) {}, kPasskeyUnknown},
      {"the user handle of another user", a, bobHandle, [](Assertion& s) { s.data.signCount = 11; },
       kPasskeyRefused},
      {"no user handle", a, adaHandle,
       [](Assertion& s) {
         s.userHandle.reset();
         s.data.signCount = 11;
       },
       kPasskeyRefused},
      {"a sign count that went back", a, adaHandle, [](Assertion& s) { s.data.signCount = 9; },
       kPasskeyRefused},
      {"a sign count that stood still", a, adaHandle, [](Assertion& s) { s.data.signCount = 10; },
       kPasskeyRefused},
      {"a bad signature", a, adaHandle,
       [](Assertion& s) {
         s.data.signCount = 11;
         s.breakSignature = true;
       },
       kPasskeyRefused},
      {"another user's key under this user's handle", b, adaHandle, [](Assertion&) {},
       kPasskeyRefused},
      {"the challenge of another record", a, adaHandle,
       [](Assertion& s) {
         // Changes the signed challenge only; the record's id is sent unchanged, so the record is
         // found and then does not match.
         s.challenge[0] ^= 1;
         s.data.signCount = 11;
       },
       kPasskeyRefused},
      {"an origin of no one's", a, adaHandle,
       [](Assertion& s) {
         s.origin = "https://evil.example";
         s.data.signCount = 11;
       },
       kPasskeyRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log lines written during the sign-in are collected, because the answer alone cannot tell
    // a stale count from the other refusals: both give kPasskeyRefused.
    const std::vector<std::string> lines = logLinesOf([&] {
      Response w = signInWith(c.authenticator, c.handle, c.change);
      EXPECT_EQ(w.status, c.answer.status);
      EXPECT_EQ(w.body, errorBody(c.answer.text));
    });
    // Chosen by the case's name again: the two cases that begin with "a sign count" must log one
    // line each, and the others none.
    const bool cloned = std::string_view(c.name).starts_with("a sign count");
    EXPECT_EQ(lines.size(), cloned ? 1u : 0u);
    if (cloned && !lines.empty()) {
      // The line says that the sign count did not increase, that the authenticator may have been
      // cloned, and which user it concerns. Only the start is compared, so text may follow the
      // user's id.
      EXPECT_TRUE(lines[0].starts_with("通行密钥的签名计数没有增加，可能是被复制的认证器：用户 " +
                                       userOf(ada_)))
          << lines[0];
    }
  }
  // None of them moved the count: 11 still signs in, from the app's origin too.
  EXPECT_EQ(signInWith(a, adaHandle,
                       [](Assertion& s) {
                         // 11 is accepted only if the stored count is still 10; had one of the
                         // refused attempts with 11 been saved, this would fail as standing still.
                         s.data.signCount = 11;
                         s.origin = kAppOrigin;
                       })
                .status,
            200);
  // A passkey that does not count signs in again and again.
  EXPECT_EQ(signInWith(b, bobHandle).status, 200);
  // bob's key was registered with a count of 0, so the rule that the count must grow does not stop
  // it, unlike ada's, which may not repeat 10.
  EXPECT_EQ(signInWith(b, bobHandle).status, 200);
}

TEST_F(PasskeyTest, SignInRecordsAreTakenOnceAndOnlyByTheirRoad) {
  const SoftAuthenticator a(PasskeyKind::ed25519);
  registered(ada_, a);
  const std::string handle = userHandle(ada_);
  const std::string id = signInRecord();
  Assertion s(a, bytesOf(id), handle);
  s.breakSignature = true;
  EXPECT_EQ(verify(id, s.json()).body, errorBody(kPasskeyRefused.text));
  // The refused attempt spent the record.
  s.breakSignature = false;
  // The same assertion, now correctly signed, gets "expired" and not "refused", so the spent
  // record is what stops it.
  EXPECT_EQ(verify(id, s.json()).body, errorBody(kPasskeyExpired.text));

  const std::string used = signInRecord();
  const Assertion good(a, bytesOf(used), handle);
  EXPECT_EQ(verify(used, good.json()).status, 200);
  EXPECT_EQ(verify(used, good.json()).body, errorBody(kPasskeyExpired.text));

  // Ten minutes, to the second.
  const std::string onTime = signInRecord();
  const std::string late = signInRecord();
  // 600 seconds is still in time and 601 is not, the same inclusive limit as for registration but
  // twice as long.
  unixNow_ += 600;
  EXPECT_EQ(verify(onTime, Assertion(a, bytesOf(onTime), handle).json()).status, 200);
  unixNow_ += 1;
  EXPECT_EQ(verify(late, Assertion(a, bytesOf(late), handle).json()).body,
            errorBody(kPasskeyExpired.text));

  // The page's record is bound to an app's challenge: it never gives a token directly.
  Response page = get("/api/v1/auth/passkey/start?challenge=" + pkceChallenge(kVerifier));
  // 20 is the length of the searched text, so the cut starts at the value itself. The state is 32
  // characters, the base64url form of 24 bytes.
  const std::string pageState =
      page.body.substr(page.body.find("name=\"state\" value=\"") + 20, 32);
  EXPECT_EQ(verify(pageState, Assertion(a, bytesOf(pageState), handle).json()).body,
            errorBody(kPasskeyExpired.text));
  EXPECT_EQ(verify("", good.json()).body, errorBody(kPasskeyExpired.text));
  // The record is live here, so the malformed credential is what gets the answer; a credential
  // sent under an unknown id gets "expired" instead.
  EXPECT_EQ(verify(signInRecord(), R"({"id":"x"})").body, errorBody(kBadParameters.text));
  EXPECT_EQ(serve({.method = "POST", .target = "/api/v1/auth/passkey/verify", .body = "["}).body,
            errorBody(kBadParameters.text));
}

TEST_F(PasskeyTest, PasskeysAreRemovedByTheirOwnerAndWithTheAccount) {
  const SoftAuthenticator a(PasskeyKind::p256);
  const SoftAuthenticator b(PasskeyKind::rsa2048);
  const std::string first = registered(ada_, a);
  const std::string second = registered(ada_, b);
  const std::string bob = signInAs("github", "bob");
  // Read while the account still exists, since the handle is needed for a sign-in after the
  // deletion.
  const std::string handle = userHandle(ada_);
  // bob gets the same 404 for ada's real passkey as for made-up ids, so the answer does not reveal
  // that hers exists.
  for (const std::string& id : {first, std::string("short"), std::string(22, 'A')}) {
    Response w = authed("DELETE", "/api/v1/passkeys/" + id, bob);
    EXPECT_EQ(w.status, 404);
    EXPECT_EQ(w.body, errorBody(kUnknownPasskey.text));
  }
  // The 204 shows that bob's attempt removed nothing. The second delete finds nothing left and
  // gets the same answer as an unknown id.
  EXPECT_EQ(authed("DELETE", "/api/v1/passkeys/" + first, ada_).status, 204);
  EXPECT_EQ(authed("DELETE", "/api/v1/passkeys/" + first, ada_).body,
            errorBody(kUnknownPasskey.text));
  // With the passkey gone its credential is unknown, the same answer as for one that was never
  // registered.
  EXPECT_EQ(signInWith(a, handle).body, errorBody(kPasskeyUnknown.text));
  const std::string listed = member(authed("GET", "/api/v1/passkeys", ada_).body, "passkeys");
  EXPECT_NE(listed.find(second), std::string::npos);
  EXPECT_EQ(listed.find(first), std::string::npos);

  // The export lists the passkey by its public form, never its key or credential id.
  Response exported = authed("GET", "/api/v1/account/export", ada_);
  ASSERT_EQ(exported.status, 200);
  // The export must carry the very text that the list route gives; the two searches below then
  // look for the credential id and the encoded public key in the whole body.
  EXPECT_EQ(member(exported.body, "passkeys"), listed);
  EXPECT_EQ(exported.body.find(base64url(b.credentialId())), std::string::npos);
  EXPECT_EQ(exported.body.find(base64url(cbor::write(b.coseKey()))), std::string::npos);

  EXPECT_EQ(authed("DELETE", "/api/v1/account", ada_).status, 204);
  // Deleting the account takes its remaining passkey along, so a valid signature with the old
  // handle finds no credential.
  EXPECT_EQ(signInWith(b, handle).body, errorBody(kPasskeyUnknown.text));
  // Its credential id is free: bob may register that authenticator now.
  Registration r(b, registrationChallenge(bob));
  EXPECT_EQ(add(bob, r).status, 201);
}

// The page road: the start's page runs the ceremony and posts it; the callback hands back.
class PasskeyPageTest : public PasskeyTest {
 protected:
  // The start's page and the state it carries.
  struct Page {
    Response answer;
    std::string state;
  };
  // The status is not checked here, so a test can look at the answer itself. If the page has no
  // state field, the state stays empty.
  Page start(const std::string& challenge = pkceChallenge(kVerifier)) {
    Page page{get("/api/v1/auth/passkey/start?challenge=" + challenge), ""};
    constexpr std::string_view kField = R"(name="state" value=")";
    const std::size_t at = page.answer.body.find(kField);
    if (at != std::string::npos) {
      const std::size_t from = at + kField.size();
      page.state = page.answer.body.substr(from, page.answer.body.find('"', from) - from);
    }
    return page;
  }
  // Both values are form-escaped, as the credential is JSON and holds quotes and other characters
  // that a form body cannot carry as they are.
  Response callback(const std::string& state, const std::string& credential) {
    return serve({.method = "POST",
                  .target = "/api/v1/auth/passkey/callback",
                  .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                  .body = "state=" + formEscape(state) + "&credential=" + formEscape(credential)});
  }
};

TEST_F(PasskeyPageTest, ThePageIsTheServicesOwnWithOneScriptByItsNonce) {
  const Page page = start();
  const Response& w = page.answer;
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.header("Content-Type").value_or(""), "text/html; charset=utf-8");
  EXPECT_EQ(w.header("Cache-Control").value_or(""), "no-store");
  EXPECT_EQ(w.header("Referrer-Policy").value_or(""), "no-referrer");
  const std::string csp(w.header("Content-Security-Policy").value_or(""));
  const std::size_t nonceAt = csp.find("script-src 'nonce-");
  ASSERT_NE(nonceAt, std::string::npos) << csp;
  // 18 is the length of the text searched for above; the nonce runs from there to the closing
  // quote.
  const std::string nonce = csp.substr(nonceAt + 18, csp.find('\'', nonceAt + 18) - nonceAt - 18);
  // 22 base64 characters can hold 132 bits, enough for a nonce of 16 bytes.
  EXPECT_GE(nonce.size(), 22u);
  EXPECT_NE(csp.find("default-src 'none'"), std::string::npos);
  // The page posts to its own service, and the callback then redirects to the vantrelle: scheme.
  // Browsers may apply form-action to that redirect too, so both must be allowed.
  EXPECT_NE(csp.find("form-action 'self' vantrelle:"), std::string::npos);
  // The tag must carry the nonce of the header; otherwise the browser would refuse to run the
  // page's script.
  EXPECT_NE(w.body.find("<script nonce=\"" + nonce + "\">"), std::string::npos);
  // The second search starts one character after the first match. The closing tag does not count,
  // since its slash breaks the searched text.
  EXPECT_EQ(w.body.find("<script", w.body.find("<script") + 1), std::string::npos);  // one script
  EXPECT_EQ(w.body.find("src="), std::string::npos);  // nothing loaded from anywhere
  EXPECT_EQ(w.body.find("<link"), std::string::npos);
  EXPECT_NE(w.body.find("<title>"), std::string::npos);
  EXPECT_NE(w.body.find("id=\"retry\""), std::string::npos);
  EXPECT_NE(w.body.find(R"(action="https://vantrelle.example/api/v1/auth/passkey/callback")"),
            std::string::npos);
  EXPECT_NE(w.body.find("navigator.credentials.get"), std::string::npos);
  EXPECT_NE(w.body.find("\"" + page.state + "\""), std::string::npos);  // the script's challenge
  EXPECT_EQ(bytesOf(page.state).size(), 24u);
  // Each answer has a nonce and a record of its own.
  const Page other = start();
  EXPECT_NE(other.answer.header("Content-Security-Policy"), w.header("Content-Security-Policy"));
  EXPECT_NE(other.state, page.state);

  // No challenge, one a character too short, and one with an encoded newline at its end: each must
  // be refused at the start, before any page is made.
  for (const std::string challenge :
       {std::string(), pkceChallenge(kVerifier).substr(1), pkceChallenge(kVerifier) + "%0A"}) {
    Response refused = get("/api/v1/auth/passkey/start?challenge=" + challenge);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, errorBody(kMissingChallenge.text));
  }
}

TEST_F(PasskeyPageTest, TheCallbackHandsBackACodeForTheStartsChallenge) {
  const SoftAuthenticator a(PasskeyKind::p256);
  registered(ada_, a);
  const std::string handle = userHandle(ada_);
  const Page page = start();
  Response w = callback(page.state, Assertion(a, bytesOf(page.state), handle).json());
  // 303 makes the browser follow with a GET, so the posted credential is not sent on to the app's
  // address.
  ASSERT_EQ(w.status, 303) << w.body;
  const std::string back = location(w);
  ASSERT_TRUE(back.starts_with("vantrelle://auth/callback?code=")) << back;
  const std::string code = queryValue(back, "code");
  // Redeemed with the app's verifier as after a provider's callback.
  EXPECT_EQ(postExchange(R"({"code":")" + code + R"(","verifier":"wrong","device":""})").body,
            errorBody(kVerifierMismatch.text));
  // An empty credential still ends in a hand-back, so the app hears of the failure. queryValue
  // gives the text still escaped, hence the escaped form in the comparison.
  const std::string again =
      queryValue(location(callback(start().state, "")), "error");  // a fresh page, nothing posted
  EXPECT_EQ(again, formEscape(kHandBackFailed));
  // A new page and a new assertion, so the successful exchange does not depend on whether the
  // first code outlives its wrong verifier.
  const Page second = start();
  Response handed = callback(second.state, Assertion(a, bytesOf(second.state), handle).json());
  Response redeemed =
      postExchange(R"({"code":")" + queryValue(location(handed), "code") + R"(","verifier":")" +
                   std::string(kVerifier) + R"(","device":"laptop"})");
  ASSERT_EQ(redeemed.status, 200) << redeemed.body;
  EXPECT_EQ(userOf(member(redeemed.body, "token")), userOf(ada_));
}

TEST_F(PasskeyPageTest, TheCallbackRefusesWithTheHandBack) {
  const SoftAuthenticator a(PasskeyKind::ed25519);
  registered(ada_, a);
  const std::string handle = userHandle(ada_);
  const SoftAuthenticator unknown(PasskeyKind::ed25519);

  const Page page = start();
  // Built for the same state as the broken one below. Posted second, it would be accepted if the
  // refusal had not spent the record.
  const std::string good = Assertion(a, bytesOf(page.state), handle).json();
  Assertion broken(a, bytesOf(page.state), handle);
  broken.breakSignature = true;
  Response w = callback(page.state, broken.json());
  EXPECT_EQ(w.status, 303);
  EXPECT_EQ(location(w), handBackError(kHandBackFailed));
  // Spent by the refusal.
  EXPECT_EQ(location(callback(page.state, good)), handBackError(kHandBackExpired));

  const Page other = start();
  // On this road an unknown credential gives the general failure; the app's verify route has an
  // answer of its own for it, kPasskeyUnknown.
  EXPECT_EQ(
      location(callback(other.state, Assertion(unknown, bytesOf(other.state), handle).json())),
      handBackError(kHandBackFailed));
  // An app's record is not the page's.
  const std::string appRecord = signInRecord();
  // The counterpart of the page's state being refused by verify: a record works only on the road
  // it was made for, even with a valid assertion.
  EXPECT_EQ(location(callback(appRecord, Assertion(a, bytesOf(appRecord), handle).json())),
            handBackError(kHandBackExpired));
  // A body that is not a form is no callback at all: a JSON answer, not a hand-back.
  Response json = serve({.method = "POST",
                         .target = "/api/v1/auth/passkey/callback",
                         .headers = {{"Content-Type", "application/json"}},
                         .body = "{}"});
  EXPECT_EQ(json.status, 400);
  EXPECT_EQ(json.body, errorBody(kBadParameters.text));
}

TEST_F(PasskeyTest, SignInsAreCountedByRoadAndOutcome) {
  Metrics metrics;
  meter_ = &metrics;
  // Configured again so that the server takes up the meter. The token in ada_ is from before this
  // and must still work, as the registration below uses it.
  configure({"github"}, std::string(kOrigin));
  const SoftAuthenticator a(PasskeyKind::p256);
  registered(ada_, a);
  const std::string handle = userHandle(ada_);
  EXPECT_EQ(signInWith(a, handle).status, 200);
  EXPECT_EQ(signInWith(a, handle, [](Assertion& s) { s.breakSignature = true; }).status, 400);
  // No such record was issued, so this counts as "expired", although "{}" would be no valid
  // credential either: the record is looked at first.
  EXPECT_EQ(verify("spent", "{}").status, 400);
  const ::test::Scrape scrape(metrics.scrape());
  EXPECT_EQ(scrape.count(R"(vantrelle_sync_passkey_signins_total{outcome="ok",road="app"})"), 1);
  EXPECT_EQ(scrape.count(R"(vantrelle_sync_passkey_signins_total{outcome="refused",road="app"})"),
            1);
  EXPECT_EQ(scrape.count(R"(vantrelle_sync_passkey_signins_total{outcome="expired",road="app"})"),
            1);
  EXPECT_EQ(scrape.count(R"(vantrelle_sync_passkey_signins_total{outcome="ok",road="browser"})"),
            0);
  // The meter is a local of this test, so the server is configured without it before it is
  // destroyed; otherwise a pointer to a dead object would be left behind.
  meter_ = nullptr;
  configure({"github"}, std::string(kOrigin));
}

// Off, the service is as it was: no passkey route, nothing about passkeys in its answers.
class PasskeysOffTest : public ApiFixture {};

TEST_F(PasskeysOffTest, PasskeyRoutesAreUnknown) {
  const std::string token = signIn();
  // The routes that would need a session get a valid token, so the 404 shows that the route does
  // not exist and not that the caller was turned away.
  const Call calls[] = {
      {.method = "POST", .target = "/api/v1/auth/passkey/options"},
      {.method = "POST", .target = "/api/v1/auth/passkey/verify", .body = "{}"},
      {.method = "POST", .target = "/api/v1/passkeys/options", .headers = {bearer(token)}},
      {.method = "POST", .target = "/api/v1/passkeys", .headers = {bearer(token)}, .body = "{}"},
      {.method = "GET", .target = "/api/v1/passkeys", .headers = {bearer(token)}},
      {.method = "DELETE", .target = "/api/v1/passkeys/abc", .headers = {bearer(token)}},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.method + " " + call.target);
    Response w = serve(call);
    EXPECT_EQ(w.status, 404);
    // This plain text is the router's own answer. The two provider routes below do match, with
    // "passkey" as the provider, so their 404 has the JSON body of a handler.
    EXPECT_EQ(w.body, "404 page not found\n");
  }
  // The provider routes take "passkey" as the unknown provider it is.
  for (const Call& call :
       {Call{.method = "GET",
       .target = "/api/v1/auth/passkey/start?challenge=" + pkceChallenge(kVerifier)},
        Call{.method = "POST", .target = "/api/v1/auth/passkey/callback"}}) {
    Response w = serve(call);
    EXPECT_EQ(w.status, 404);
    EXPECT_EQ(w.body, errorBody(kUnknownProvider.text));
  }
  EXPECT_EQ(get("/api/v1/auth/providers").body,
            "{\"providers\":[\"github\",\"google\",\"apple\"]}\n");
  // Searches the whole export for the word, so not even an empty "passkeys" list may appear when
  // they are off.
  EXPECT_EQ(authed("GET", "/api/v1/account/export", token).body.find("passkeys"),
            std::string::npos);
}

}  // namespace
}  // namespace vantrelle::api_test
