// The passkey ceremonies against a software authenticator: both succeed for each algorithm the
// service offers, and each check refuses its own fault with everything else right.
#include "core/webauthn.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "soft_authenticator.hpp"

namespace vantrelle::webauthn {
namespace {

using test::AuthDataParts;
using test::PasskeyKind;
using test::SoftAuthenticator;

const std::string kRpId = "vantrelle.example";
// The web origin comes first and the Android app's second. Registration and Assertion use the
// first by default, and CeremonyChoices tries the other.
const std::vector<std::string> kOrigins = {
    "https://vantrelle.example",
    "android:apk-key-hash:pkUOd0ATpLRzJY2HTtqWkjP2lvrYkQRRd8LQqELzQpM"};
const std::string kChallenge = "0123456789abcdef0123456789abcdef";

// Built anew on each call, so a test can tighten its own copy, as CeremonyChoices does, without
// touching the others. User verification is not asked for here.
Ceremony ceremony() { return {.challenge = kChallenge, .origins = kOrigins, .rpId = kRpId}; }

// Everything a registration sends, right by default; a case changes one thing.
struct Registration {
  // The attested-data flag and the key must agree: the flag without the key, or the key without
  // the flag, makes authenticator data that the parser refuses as malformed.
  explicit Registration(const SoftAuthenticator& a) {
    data.flags = kUserPresent | kUserVerified | kAttestedData;
    data.coseKey = a.coseKey();
    data.credentialId = a.credentialId();
  }
  std::string type = "webauthn.create";
  std::string challenge = kChallenge;
  std::string origin = kOrigins[0];
  // Left unset here but false in Assertion. The two do not give the same client data:
  // SignatureCoversBothHalves relies on their bytes being different.
  std::optional<bool> crossOrigin;
  AuthDataParts data;
  // Works on the finished authenticator data before it is wrapped, so the attestation object
  // around the damaged bytes is still well formed. editAttestation instead damages the outermost
  // bytes.
  std::function<void(std::string&)> editAuthData = [](std::string&) {};
  std::function<void(std::string&)> editAttestation = [](std::string&) {};

  // Builds the client data and the attestation object from the fields on each call, so a case may
  // change a field at any time before it. Nothing in the Registration itself changes, which lets
  // one be verified again under another ceremony.
  Checked<NewCredential> verify(const Ceremony& c = ceremony()) const {
    const std::string client = test::clientDataJSON(type, challenge, origin, crossOrigin);
    std::string authData = test::authenticatorData(data);
    editAuthData(authData);
    std::string attestation = test::attestationObject(authData);
    editAttestation(attestation);
    return verifyRegistration(c, {.clientDataJSON = client, .attestationObject = attestation});
  }
};

// An assertion against a stored credential, right by default.
struct Assertion {
  // The key is passed separately from the authenticator that signs, so that a case can store a key
  // that does not belong to it.
  explicit Assertion(const SoftAuthenticator& a, std::string storedKey)
      : authenticator(a), stored(std::move(storedKey)) {}
  // Held by reference: the authenticator has to outlive the assertion.
  const SoftAuthenticator& authenticator;
  std::string stored;
  std::uint32_t storedCount = 0;
  std::string type = "webauthn.get";
  std::string challenge = kChallenge;
  std::string origin = kOrigins[0];
  std::optional<bool> crossOrigin = false;
  AuthDataParts data;
  // Runs after signing, so the signed data stay right and the signature alone is at fault.
  std::function<void(std::string&)> editSignature = [](std::string&) {};

  Checked<VerifiedAssertion> verify(const Ceremony& c = ceremony()) const {
    const std::string client = test::clientDataJSON(type, challenge, origin, crossOrigin);
    const std::string authData = test::authenticatorData(data);
    // Signs the data as the case has changed them. The signature is therefore valid for, say, a
    // foreign origin, and the refusal must come from the origin check itself.
    std::string signature = authenticator.signAssertion(authData, client);
    editSignature(signature);
    return verifyAssertion(c, {client, authData, signature}, {stored, storedCount});
  }
};

class Ceremonies : public ::testing::TestWithParam<PasskeyKind> {};

// Runs the whole path for one algorithm: the key that registration returns is what the sign-in is
// checked against, so the two halves must agree on its stored form.
TEST_P(Ceremonies, RegisterThenSignIn) {
  const SoftAuthenticator a(GetParam());
  Registration r(a);
  // Both backup flags are set together because backed up without eligible is refused as an invalid
  // state.
  r.data.flags |= kBackupEligible | kBackedUp;
  const auto created = r.verify();
  ASSERT_TRUE(created) << created.error().error().message;
  EXPECT_EQ(created->credentialId, a.credentialId());
  // The stored key is the COSE map as CBOR, byte for byte what the authenticator sent.
  EXPECT_EQ(created->publicKey, cbor::write(a.coseKey()));
  EXPECT_EQ(created->algorithm, GetParam() == PasskeyKind::p256      ? cose::Algorithm::es256
                                : GetParam() == PasskeyKind::ed25519 ? cose::Algorithm::eddsa
                                                                     : cose::Algorithm::rs256);
  EXPECT_EQ(created->attestationFormat, "none");
  EXPECT_TRUE(created->userVerified);
  EXPECT_TRUE(created->backupEligible);
  EXPECT_TRUE(created->backedUp);

  // An authenticator that does not count: zero after zero is fine, every time.
  Assertion s(a, created->publicKey);
  // The stored count stays 0 for both rounds, as a service would keep it for such an
  // authenticator.
  for (int i = 0; i < 2; ++i) {
    const auto signedIn = s.verify();
    ASSERT_TRUE(signedIn) << signedIn.error().error().message;
    EXPECT_EQ(signedIn->signCount, 0u);
  }
  // One that counts goes up.
  s.storedCount = 41;
  s.data.signCount = 42;
  // Leaves out user verification: the sign-in still succeeds and the result reports that the user
  // was not verified.
  s.data.flags = kUserPresent;
  const auto counted = s.verify();
  ASSERT_TRUE(counted) << counted.error().error().message;
  EXPECT_EQ(counted->signCount, 42u);
  EXPECT_FALSE(counted->userVerified);
}

// RSA-1024 is absent because registration refuses it; EachCheckRefusesItsOwnFault covers that.
INSTANTIATE_TEST_SUITE_P(Algorithms, Ceremonies,
                         ::testing::Values(PasskeyKind::p256, PasskeyKind::ed25519,
                                           PasskeyKind::rsa2048));

// One fault: `change` is applied to a registration that is otherwise right, so exactly one check
// has a reason to refuse it.
struct RegistrationCase {
  const char* name;
  std::function<void(Registration&)> change;
  Fault fault;
};

TEST(Registration, EachCheckRefusesItsOwnFault) {
  const SoftAuthenticator p256(PasskeyKind::p256);
  // The two RSA authenticators only lend their public keys to cases; the registration itself
  // starts from the P-256 one.
  const SoftAuthenticator rsa1024(PasskeyKind::rsa1024);
  const SoftAuthenticator rsa2048(PasskeyKind::rsa2048);
  // Makes a change that overwrites the value under one label of the COSE key. The label must
  // already be in the map, since the result of `find` is dereferenced unchecked.
  const auto setKey = [](std::int64_t label, cbor::Value v) {
    return [label, v](Registration& r) { *r.data.coseKey->find(label) = v; };
  };
  // The faults show where each check draws its line. Origins are compared whole, so one added `/`
  // or a sub-domain is foreign. An algorithm or curve the service does not offer is
  // `unsupported_algorithm`, while one of the wrong kind, such as `alg` as text, is `invalid_key`.
  // Authenticator data begin with 32 bytes of hash, 1 of flags and 4 of count, so 36 bytes are one
  // too few. The point off the curve still has its full length; only the lowest bit of its last
  // byte is flipped.
  const std::vector<RegistrationCase> cases = {
      {"type of a sign-in", [](Registration& r) { r.type = "webauthn.get"; }, Fault::wrong_type},
      {"another challenge", [](Registration& r) { r.challenge[0] ^= 1; },
       Fault::challenge_mismatch},
      {"a challenge cut short", [](Registration& r) { r.challenge.pop_back(); },
       Fault::challenge_mismatch},
      {"foreign origin", [](Registration& r) { r.origin = "https://evil.example"; },
       Fault::foreign_origin},
      {"origin with a path", [](Registration& r) { r.origin += "/"; }, Fault::foreign_origin},
      {"origin of a sub-domain", [](Registration& r) { r.origin = "https://a.vantrelle.example"; },
       Fault::foreign_origin},
      {"cross origin", [](Registration& r) { r.crossOrigin = true; }, Fault::cross_origin},
      {"rp id of another site", [](Registration& r) { r.data.rpId = "evil.example"; },
       Fault::rp_id_mismatch},
      {"no user present", [](Registration& r) { r.data.flags &= ~kUserPresent; },
       Fault::user_not_present},
      {"backed up but not eligible", [](Registration& r) { r.data.flags |= kBackedUp; },
       Fault::backup_state_invalid},
      {"no attested data",
       [](Registration& r) {
         // Flag and key go together here, which leaves well-formed data that merely lack a
         // credential. Taking away just one of them gives `malformed_auth_data`, as the next two
         // cases show.
         r.data.flags &= ~kAttestedData;
         r.data.coseKey.reset();
       },
       Fault::missing_attested_data},
      {"AT without the data", [](Registration& r) { r.data.coseKey.reset(); },
       Fault::malformed_auth_data},
      {"data without AT", [](Registration& r) { r.data.flags &= ~kAttestedData; },
       Fault::malformed_auth_data},
      {"credential id of 1,024 bytes",
       [](Registration& r) { r.data.credentialId.assign(1024, 'c'); },
       Fault::credential_id_too_long},
      {"empty credential id", [](Registration& r) { r.data.credentialId.clear(); },
       Fault::malformed_auth_data},
      {"ES384", setKey(3, cbor::Value::integerOf(-35)), Fault::unsupported_algorithm},
      {"ES256 on P-384", setKey(-1, cbor::Value::integerOf(2)), Fault::unsupported_algorithm},
      {"ES256 as an RSA key", setKey(1, cbor::Value::integerOf(3)), Fault::unsupported_algorithm},
      {"point off the curve", [](Registration& r) { r.data.coseKey->find(-3)->bytes[31] ^= 1; },
       Fault::invalid_key},
      {"x of 31 bytes", [](Registration& r) { r.data.coseKey->find(-2)->bytes.pop_back(); },
       Fault::invalid_key},
      {"alg as text", setKey(3, cbor::Value::textOf("ES256")), Fault::invalid_key},
      {"RSA-1024", [&](Registration& r) { r.data.coseKey = rsa1024.coseKey(); },
       Fault::rsa_key_too_small},
      {"RSA exponent even",
       [&](Registration& r) {
         r.data.coseKey = rsa2048.coseKey();
         r.data.coseKey->find(-2)->bytes = "\x01\x00\x00";
       },
       Fault::invalid_key},
      {"COSE key cut short",
       [](Registration& r) { r.editAuthData = [](std::string& d) { d.pop_back(); }; },
       Fault::malformed_cbor},
      {"byte after the COSE key",
       [](Registration& r) { r.editAuthData = [](std::string& d) { d += '\0'; }; },
       Fault::malformed_auth_data},
      {"authData of 36 bytes",
       [](Registration& r) { r.editAuthData = [](std::string& d) { d.resize(36); }; },
       Fault::malformed_auth_data},
      {"attestation cut short",
       [](Registration& r) { r.editAttestation = [](std::string& a) { a.pop_back(); }; },
       Fault::malformed_cbor},
      {"byte after the attestation",
       [](Registration& r) { r.editAttestation = [](std::string& a) { a += '\xf6'; }; },
       Fault::malformed_cbor},
      {"attestation not a map",
       [](Registration& r) { r.editAttestation = [](std::string& a) { a = "\x80"; }; },
       Fault::malformed_attestation},
      {"attestation without fmt",
       [](Registration& r) {
         // Reads the object, drops its first member and writes it again. The result is still valid
         // CBOR, so the refusal is for the missing `fmt` and not for damaged bytes.
         r.editAttestation = [](std::string& a) {
           auto v = *cbor::readExactly(a);
           // A map's `items` hold keys and values in turn, so one member is two items.
           v.items.erase(v.items.begin(), v.items.begin() + 2);
           a = cbor::write(v);
         };
       },
       Fault::malformed_attestation},
  };
  for (const RegistrationCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Registration for each case keeps one case's change out of the next.
    Registration r(p256);
    c.change(r);
    const auto created = r.verify();
    // Stops the test if the registration was accepted, as there would be no error to read below.
    ASSERT_FALSE(created);
    // Compared by name so that a failure prints which fault came instead of a number.
    EXPECT_EQ(faultName(created.error().fault), faultName(c.fault)) << created.error().detail;
  }
}

TEST(Registration, CeremonyChoices) {
  const SoftAuthenticator a(PasskeyKind::ed25519);
  Registration r(a);
  r.origin = kOrigins[1];
  // User verification is left out; the first check passes without it and the strict one below must
  // not.
  r.data.flags = kUserPresent | kAttestedData;
  EXPECT_TRUE(r.verify());  // the Android app's origin; verification only preferred

  Ceremony strict = ceremony();
  strict.requireUserVerification = true;
  // The same registration that has just passed is refused once the ceremony requires verification,
  // so the rule lies in the ceremony and not in the data.
  EXPECT_EQ(r.verify(strict).error().fault, Fault::user_not_verified);

  // An explicit false is as good as leaving the member out; only true is refused.
  r.crossOrigin = false;
  EXPECT_TRUE(r.verify());
}

// Each case signs after its change, apart from those that edit the signature or the stored key. A
// refusal therefore shows the check it is meant for, not a signature that no longer fits.
TEST(Assertion, EachCheckRefusesItsOwnFault) {
  const SoftAuthenticator p256(PasskeyKind::p256);
  // Asked for a key of its own: the `signed by another key` case only works if the two
  // authenticators, both P-256, have different keys.
  const SoftAuthenticator other(PasskeyKind::p256, SoftAuthenticator::Key::own);
  const std::string key = cbor::write(p256.coseKey());
  struct Case {
    const char* name;
    std::function<void(Assertion&)> change;
    Fault fault;
  };
  // For the raw-bytes case the last 64 bytes of the DER signature are kept: the length of a raw
  // P-256 signature, but without the DER header that the check needs. The key in the last case is
  // right up to its end; one byte more is enough to refuse it, since the stored key is read as
  // exactly one CBOR item.
  const std::vector<Case> cases = {
      {"type of a registration", [](Assertion& s) { s.type = "webauthn.create"; },
       Fault::wrong_type},
      {"another challenge", [](Assertion& s) { s.challenge = "x"; }, Fault::challenge_mismatch},
      {"foreign origin", [](Assertion& s) { s.origin = "http://vantrelle.example"; },
       Fault::foreign_origin},
      {"cross origin", [](Assertion& s) { s.crossOrigin = true; }, Fault::cross_origin},
      {"rp id of another site", [](Assertion& s) { s.data.rpId = "example"; },
       Fault::rp_id_mismatch},
      {"no user present", [](Assertion& s) { s.data.flags = kUserVerified; },
       Fault::user_not_present},
      {"signature bit flipped",
       [](Assertion& s) { s.editSignature = [](std::string& g) { g[g.size() / 2] ^= 1; }; },
       Fault::bad_signature},
      {"64 raw bytes where DER is due",
       [](Assertion& s) { s.editSignature = [](std::string& g) { g = g.substr(g.size() - 64); }; },
       Fault::bad_signature},
      {"empty signature", [](Assertion& s) { s.editSignature = [](std::string& g) { g.clear(); }; },
       Fault::bad_signature},
      {"signed by another key", [&](Assertion& s) { s.stored = cbor::write(other.coseKey()); },
       Fault::bad_signature},
      {"count went back",
       [](Assertion& s) {
         // Once the stored count is above zero, the new one must be greater: after 7, both 6 and 7
         // are refused.
         s.storedCount = 7;
         s.data.signCount = 6;
       },
       Fault::sign_count_regressed},
      {"count stood still",
       [](Assertion& s) {
         s.storedCount = 7;
         s.data.signCount = 7;
       },
       Fault::sign_count_regressed},
      {"count fell to zero",
       [](Assertion& s) {
         // Zero is accepted only after zero. An authenticator that has counted to 7 cannot go back
         // to not counting.
         s.storedCount = 7;
         s.data.signCount = 0;
       },
       Fault::sign_count_regressed},
      {"stored key with trailing bytes", [](Assertion& s) { s.stored += '\0'; },
       Fault::malformed_cbor},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Assertion s(p256, key);
    c.change(s);
    const auto signedIn = s.verify();
    ASSERT_FALSE(signedIn);
    EXPECT_EQ(faultName(signedIn.error().fault), faultName(c.fault)) << signedIn.error().detail;
  }
}

TEST(Assertion, SignatureCoversBothHalves) {
  // A signature made for other client data, or for other authenticator data, does not carry
  // over: each half of the signed message matters.
  const SoftAuthenticator a(PasskeyKind::ed25519);
  const std::string key = cbor::write(a.coseKey());
  const std::string client = test::clientDataJSON("webauthn.get", kChallenge, kOrigins[0]);
  AuthDataParts parts;
  // One above the stored 4 passed below, so the count is in order and only the signature decides.
  parts.signCount = 5;
  const std::string authData = test::authenticatorData(parts);
  const std::string signature = a.signAssertion(authData, client);
  // Shows first that the untouched pair verifies; without this the two refusals that follow would
  // prove nothing.
  ASSERT_TRUE(verifyAssertion(ceremony(), {client, authData, signature}, {key, 4}));

  // Differs only by an explicit `crossOrigin` of false, which is acceptable in itself. No check
  // but the signature has a reason to refuse it.
  const std::string otherClient =
      test::clientDataJSON("webauthn.get", kChallenge, kOrigins[0], false);
  EXPECT_EQ(verifyAssertion(ceremony(), {otherClient, authData, signature}, {key, 4}).error().fault,
            Fault::bad_signature);
  // 6 is also above the stored 4, so again the changed data would pass if the signature did not
  // cover them.
  parts.signCount = 6;
  const std::string otherData = test::authenticatorData(parts);
  EXPECT_EQ(verifyAssertion(ceremony(), {client, otherData, signature}, {key, 4}).error().fault,
            Fault::bad_signature);
}

// The COSE key carries no length before it, so the parser has to read it to its end to find where
// the extensions begin.
TEST(AuthenticatorData, ExtensionsAreSkippedWhereTheyStand) {
  const SoftAuthenticator a(PasskeyKind::p256);
  const cbor::Value extensions =
      cbor::Value::mapOf({cbor::Value::textOf("credProtect"), cbor::Value::integerOf(2),
                          cbor::Value::textOf("hmac-secret"), cbor::Value::booleanOf(true)});
  // All optional parts at once. The four bytes of the count differ from each other, so a wrong
  // byte order would show, and the credential id has 1,023 bytes, the longest accepted:
  // EachCheckRefusesItsOwnFault refuses 1,024.
  AuthDataParts parts{.flags = kUserPresent | kAttestedData | kExtensionData,
                      .signCount = 0x01020304,
                      .coseKey = a.coseKey(),
                      .credentialId = std::string(1023, 'i'),
                      .extensions = extensions};
  const auto data = parseAuthenticatorData(test::authenticatorData(parts));
  ASSERT_TRUE(data) << data.error().detail;
  EXPECT_EQ(data->signCount, 0x01020304u);
  ASSERT_TRUE(data->attested);
  EXPECT_EQ(data->attested->credentialId.size(), 1023u);
  EXPECT_EQ(data->attested->publicKey, cbor::write(a.coseKey()));
  // Extensions come back as their own CBOR bytes, not as parsed values.
  EXPECT_EQ(data->extensions, cbor::write(extensions));

  // Extensions in an assertion, without attested data.
  parts.flags = kUserPresent | kExtensionData;
  parts.coseKey.reset();
  const auto assertion = parseAuthenticatorData(test::authenticatorData(parts));
  ASSERT_TRUE(assertion) << assertion.error().detail;
  EXPECT_FALSE(assertion->attested);
  EXPECT_EQ(assertion->extensions, cbor::write(extensions));

  struct Case {
    const char* name;
    std::function<void(AuthDataParts&)> change;
    Fault fault;
  };
  // The flag decides what the parser looks for. Set without extensions, it makes the parser read
  // CBOR where the data have ended; cleared with extensions present, it leaves bytes over that
  // belong to nothing.
  const std::vector<Case> cases = {
      {"ED without extensions", [](AuthDataParts& p) { p.extensions.reset(); },
       Fault::malformed_cbor},
      {"extensions without ED", [](AuthDataParts& p) { p.flags &= ~kExtensionData; },
       Fault::malformed_auth_data},
      {"extensions not a map", [](AuthDataParts& p) { p.extensions = cbor::Value::integerOf(1); },
       Fault::malformed_cbor},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a copy, so a change made by one case does not reach the next.
    AuthDataParts p = parts;
    c.change(p);
    const auto parsed = parseAuthenticatorData(test::authenticatorData(p));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(faultName(parsed.error().fault), faultName(c.fault)) << parsed.error().detail;
  }
}

TEST(ClientData, ReadThroughTheServiceJsonReader) {
  // The unknown member is passed over and does not make the client data malformed.
  const auto client = parseClientData(
      R"({"type":"webauthn.get","challenge":"AAEC","origin":"https://vantrelle.example",)"
      R"("crossOrigin":false,"other_keys_can_be_added_here":"do not compare clientDataJSON"})");
  ASSERT_TRUE(client) << client.error().detail;
  EXPECT_EQ(client->type, "webauthn.get");
  // `AAEC` is base64url for the bytes 0, 1, 2. The length is given because a string built from the
  // literal alone would end at its first byte, the NUL.
  EXPECT_EQ(client->challenge, std::string("\0\1\2", 3));
  EXPECT_FALSE(client->crossOrigin);

  struct Case {
    const char* json;
    Fault fault;
  };
  // Missing members, wrong JSON types and text after the object are malformed client data. A
  // challenge that is a string but not unpadded base64url, with a `+` or a closing `==`, counts as
  // a challenge that does not match.
  for (const Case& c : std::vector<Case>{
           {"", Fault::malformed_client_data},
           {"null", Fault::malformed_client_data},
           {"[]", Fault::malformed_client_data},
           {R"({"type":"webauthn.get","origin":"https://vantrelle.example"})",
            Fault::malformed_client_data},
           {R"({"type":"webauthn.get","challenge":"AAEC"})", Fault::malformed_client_data},
           {R"({"type":"webauthn.get","challenge":"AAEC","origin":"o","crossOrigin":"true"})",
            Fault::malformed_client_data},
           {R"({"type":"webauthn.get","challenge":"AAEC","origin":"o"} x)",
            Fault::malformed_client_data},
           {R"({"type":"webauthn.get","challenge":"AA+C","origin":"o"})",
            Fault::challenge_mismatch},
           {R"({"type":"webauthn.get","challenge":"AAEC==","origin":"o"})",
            Fault::challenge_mismatch},
       }) {
    SCOPED_TRACE(c.json);
    const auto parsed = parseClientData(c.json);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(faultName(parsed.error().fault), faultName(c.fault)) << parsed.error().detail;
  }
}

// The browser's RegistrationResponseJSON, with members a case may replace (or drop: null).
std::string registrationJson(const std::string& client, const std::string& attestation,
                             const std::vector<std::pair<std::string, std::string>>& changes = {}) {
  // The values are ready-made JSON text and are written unquoted as they stand, so a change can
  // put a number, a null or an array where a string belongs.
  std::vector<std::pair<std::string, std::string>> response = {
      {"clientDataJSON", json::quote(base64url(client))},
      {"attestationObject", json::quote(base64url(attestation))},
      {"transports", R"(["internal","hybrid","future-transport"])"},
  };
  std::vector<std::pair<std::string, std::string>> outer = {
      {"id", R"("AAEC")"},
      {"rawId", R"("AAEC")"},
      {"type", R"("public-key")"},
      {"clientExtensionResults", "{}"},
      {"authenticatorAttachment", R"("platform")"}};
  for (const auto& [name, value] : changes) {
    // A change is looked up in both objects, whose names do not overlap. A name found in neither
    // changes nothing and gives no sign of it.
    for (auto* members : {&response, &outer}) {
      for (auto& [n, v] : *members) {
        if (n == name) v = value;
      }
    }
  }
  const auto object = [](const auto& members) {
    json::Writer w;
    w.beginObject();
    for (const auto& [n, v] : members) w.key(n).raw(v);
    return w.endObject().take();
  };
  // Added after the changes are made, so the inner object is written with them. For the same
  // reason a change cannot replace `response` as a whole.
  outer.emplace_back("response", object(response));
  return object(outer);
}

TEST(ResponseJson, RegistrationDecodesAndRefuses) {
  const SoftAuthenticator a(PasskeyKind::p256);
  Registration r(a);
  const std::string client = test::clientDataJSON(r.type, r.challenge, r.origin);
  // Real ceremony data rather than filler, so that what comes out of the parser can go on to
  // verifyRegistration.
  const std::string attestation = test::attestationObject(test::authenticatorData(r.data));

  const auto credential = parseRegistrationResponse(registrationJson(client, attestation));
  ASSERT_TRUE(credential) << credential.error().detail;
  EXPECT_EQ(credential->credentialId, std::string("\0\1\2", 3));
  EXPECT_EQ(credential->clientDataJSON, client);
  EXPECT_EQ(credential->attestationObject, attestation);
  // Transports are kept as sent, including one the service does not know.
  EXPECT_EQ(credential->transports,
            (std::vector<std::string>{"internal", "hybrid", "future-transport"}));
  // The decoded parts pass verification, which ties the two steps together. Only the client data
  // and the attestation are handed on, not the `id` of the outer object.
  EXPECT_TRUE(
      verifyRegistration(ceremony(), {credential->clientDataJSON, credential->attestationObject}));

  // `AAED` is valid base64url but no longer equals `rawId`. In the next case both are changed to
  // the same padded text, so they agree and it is the encoding that is refused.
  const std::vector<std::vector<std::pair<std::string, std::string>>> faults = {
      {{"type", R"("public-key ")"}},
      {{"type", "null"}},
      {{"id", R"("AAED")"}},
      {{"rawId", R"("AAE=")"}, {"id", R"("AAE=")"}},
      {{"clientDataJSON", "null"}},
      {{"clientDataJSON", R"("")"}},
      {{"attestationObject", R"("o+A")"}},
      {{"attestationObject", "7"}},
      {{"transports", R"(["usb",7])"}},
      {{"transports", R"("usb")"}},
  };
  for (const auto& changes : faults) {
    // Names the case by its first change only; the one with two changes shows up under `rawId`.
    SCOPED_TRACE(changes.front().first + " = " + changes.front().second);
    const auto refused = parseRegistrationResponse(registrationJson(client, attestation, changes));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().fault, Fault::malformed_response);
  }
  EXPECT_EQ(parseRegistrationResponse(R"({"id":"AAEC","rawId":"AAEC","type":"public-key"})")
                .error()
                .fault,
            Fault::malformed_response);
  EXPECT_EQ(parseRegistrationResponse("[]").error().fault, Fault::malformed_response);
}

TEST(ResponseJson, AuthenticationDecodesTheUserHandle) {
  // Left open inside `response`, so each case can add members and close both objects with `}}`.
  // The values decode to `{}`, three zero bytes and `0E`.
  const std::string base = R"({"id":"AAEC","rawId":"AAEC","type":"public-key","response":{)"
                           R"("clientDataJSON":"e30","authenticatorData":"AAAA","signature":"MEU")";
  const auto without = parseAuthenticationResponse(base + "}}");
  ASSERT_TRUE(without) << without.error().detail;
  EXPECT_EQ(without->clientDataJSON, "{}");
  EXPECT_EQ(without->authenticatorData, std::string(3, '\0'));
  EXPECT_EQ(without->signature, "0E");
  // No user handle is a valid answer and reads as empty; an explicit null below means the same.
  EXPECT_FALSE(without->userHandle);

  const auto null = parseAuthenticationResponse(base + R"(,"userHandle":null}})");
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->userHandle);
  const auto with = parseAuthenticationResponse(base + R"(,"userHandle":"dXNlcg"}})");
  ASSERT_TRUE(with);
  EXPECT_EQ(with->userHandle, "user");

  // A user handle that is present must be a base64url string: both a `+` and a number are refused.
  // The third text adds an empty `signature` after the good one, and the last has no `response` at
  // all.
  for (const std::string& json :
       {base + R"(,"userHandle":"dXNlc+"}})", base + R"(,"userHandle":1}})",
        base + R"(,"signature":""}})",
        std::string(R"({"id":"AAEC","rawId":"AAEC","type":"public-key"})")}) {
    SCOPED_TRACE(json);
    const auto refused = parseAuthenticationResponse(json);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().fault, Fault::malformed_response);
  }
}

// The message puts the fault's name in brackets before the detail, so both survive when a Refusal
// is turned into a plain Error that has no field for the fault.
TEST(Refusal, ErrorKeepsTheFaultAndDetail) {
  const Error e = Refusal{Fault::sign_count_regressed, "sign count 3 after 9"}.error();
  EXPECT_EQ(e.kind, ErrorKind::invalid);
  EXPECT_EQ(e.message, "passkey refused (sign_count_regressed): sign count 3 after 9");
}

}  // namespace
}  // namespace vantrelle::webauthn
