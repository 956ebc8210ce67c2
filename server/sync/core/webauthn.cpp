/*
 * Checks the two passkey ceremonies of WebAuthn, registration and sign-in, and turns the client's
 * JSON into the raw bytes they need. The parse...Response functions decode the JSON and its
 * base64url members; verifyRegistration and verifyAssertion then judge such bytes against a
 * Ceremony, which holds the expected challenge, origins and relying party id. Both verifiers check
 * the client data first, then the authenticator data, then the key, and sign-in goes on to the
 * signature and the counter. The first failed check ends the work with a Refusal, whose Fault says
 * which rule was broken. Nothing is stored here: the caller keeps the new credential and passes it
 * back at sign-in.
 */
#include "core/webauthn.hpp"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "core/crypto.hpp"
#include "core/json.hpp"

namespace vantrelle::webauthn {
namespace {

// Generous for what authenticators send (a COSE key is one flat map; attStmt at most a map
// holding an array of certificates), small enough that a hostile body cannot make us build
// much.
constexpr cbor::Limits kLimits{.maxDepth = 8, .maxItems = 512};

// The part that is present whatever the flags say: a 32-byte hash of the relying party id, one
// byte of flags and a 4-byte signature counter, 37 bytes in all.
constexpr std::size_t kFixedAuthDataBytes = 32 + 1 + 4;

std::unexpected<Refusal> refuse(Fault fault, std::string detail) {
  return std::unexpected(Refusal{fault, std::move(detail)});
}

// The bytes 01 02 give 1 * 256 + 2 = 258. The cast to uint8_t matters where char is signed:
// without it a byte such as 0xFF would widen to a negative number and overwrite the higher bits.
// The result holds four bytes; with more, the first ones would be shifted out.
std::uint32_t bigEndian(std::string_view bytes) {
  std::uint32_t n = 0;
  for (const char c : bytes) n = (n << 8) | static_cast<std::uint8_t>(c);
  return n;
}

// One CBOR map at the start of `rest`, which then moves past it; returns the map's bytes.
Checked<std::string_view> takeMap(std::string_view& rest, std::string_view what) {
  // Reads a prefix because other data may follow the map, and only the decoder can tell where the
  // map ends.
  auto item = cbor::readPrefix(rest, kLimits);
  if (!item)
    return refuse(Fault::malformed_cbor, std::string(what) + ": " + describe(item.error()));
  if (item->value.type != cbor::Type::map) {
    return refuse(Fault::malformed_cbor, std::string(what) + " is not a CBOR map");
  }
  // The view points into the caller's buffer, so it must be copied if it is to outlive that
  // buffer. It has to be taken before rest moves on.
  const std::string_view taken = rest.substr(0, item->length);
  rest.remove_prefix(item->length);
  return taken;
}

Fault faultOf(cose::KeyProblem problem) {
  switch (problem) {
    case cose::KeyProblem::unsupported_algorithm:
      return Fault::unsupported_algorithm;
    case cose::KeyProblem::rsa_key_too_small:
      return Fault::rsa_key_too_small;
    case cose::KeyProblem::invalid_key:
      // Leaves the switch for the shared return below, so a problem that no case names is also
      // reported as invalid_key.
      break;
  }
  return Fault::invalid_key;
}

// Level 3 steps 7 to 10 of registration and 11 to 14 of authentication.
Checked<ClientData> checkClientData(const Ceremony& ceremony, std::string_view json,
                                    std::string_view type) {
  auto client = parseClientData(json);
  if (!client) return std::unexpected(std::move(client.error()));
  // Keeps the ceremonies apart: client data made for a sign-in cannot be used to register, nor the
  // reverse.
  if (client->type != type) return refuse(Fault::wrong_type, "type " + client->type);
  // Both sides are raw bytes here, since parseClientData has already undone the base64url. The
  // message encodes the challenge again because raw bytes may not be printable.
  if (client->challenge != ceremony.challenge) {
    return refuse(Fault::challenge_mismatch, "challenge " + base64url(client->challenge));
  }
  // The origin must equal a listed one in full; a different scheme, port or subdomain needs an
  // entry of its own.
  if (std::ranges::find(ceremony.origins, client->origin) == ceremony.origins.end()) {
    return refuse(Fault::foreign_origin, "origin " + client->origin);
  }
  if (client->crossOrigin) return refuse(Fault::cross_origin, "crossOrigin true");
  return client;
}

// The checks of authenticatorData that both ceremonies make.
Checked<void> checkAuthData(const Ceremony& ceremony, const AuthenticatorData& data) {
  // The authenticator sends only the hash of the relying party id, so the expected id is hashed
  // for the comparison.
  const Sha256Digest expectedHash = sha256(ceremony.rpId);
  if (!std::ranges::equal(data.rpIdHash, expectedHash)) {
    return refuse(Fault::rp_id_mismatch, "rpIdHash is not that of " + std::string(ceremony.rpId));
  }
  if (!data.has(kUserPresent)) return refuse(Fault::user_not_present, "UP flag not set");
  // Without this requirement an unverified user passes, and the verifiers report the flag in their
  // results for the caller to weigh.
  if (ceremony.requireUserVerification && !data.has(kUserVerified)) {
    return refuse(Fault::user_not_verified, "UV flag not set");
  }
  // A credential that may not be backed up cannot be in a backed-up state, so this pair of flags
  // contradicts itself.
  if (data.has(kBackedUp) && !data.has(kBackupEligible)) {
    return refuse(Fault::backup_state_invalid, "BS set without BE");
  }
  return {};
}

// A base64url member of the credential's JSON, decoded; none of them may be empty.
Checked<std::string> decoded(std::string_view name, const std::string& text) {
  // An absent member and an empty string look the same here, because the callers start from empty
  // strings. An optional member must therefore be tested for emptiness before this is called.
  if (text.empty()) return refuse(Fault::malformed_response, std::string(name) + " missing");
  auto bytes = base64urlDecode(text);
  if (!bytes)
    return refuse(Fault::malformed_response, std::string(name) + ": " + bytes.error().message);
  return std::move(*bytes);
}

// The members both response forms share: id, rawId and type.
struct Envelope {
  std::string id;
  std::string rawId;
  std::string type;
};

Checked<std::string> checkEnvelope(const Envelope& e) {
  if (e.type != "public-key") return refuse(Fault::malformed_response, "type " + e.type);
  // Compares the encoded texts, not the decoded bytes: in this JSON form both members carry the
  // same base64url string. Only rawId is then decoded, and its bytes become the credential id.
  if (e.id != e.rawId) return refuse(Fault::malformed_response, "id is not rawId");
  return decoded("rawId", e.rawId);
}

}  // namespace

// Gives each fault a fixed name, which Refusal::error puts into its message. A new Fault needs a
// case here, or it is shown as "unknown".
std::string_view faultName(Fault fault) {
  switch (fault) {
    case Fault::malformed_cbor:
      return "malformed_cbor";
    case Fault::malformed_attestation:
      return "malformed_attestation";
    case Fault::malformed_auth_data:
      return "malformed_auth_data";
    case Fault::malformed_client_data:
      return "malformed_client_data";
    case Fault::wrong_type:
      return "wrong_type";
    case Fault::challenge_mismatch:
      return "challenge_mismatch";
    case Fault::foreign_origin:
      return "foreign_origin";
    case Fault::cross_origin:
      return "cross_origin";
    case Fault::rp_id_mismatch:
      return "rp_id_mismatch";
    case Fault::user_not_present:
      return "user_not_present";
    case Fault::user_not_verified:
      return "user_not_verified";
    case Fault::backup_state_invalid:
      return "backup_state_invalid";
    case Fault::missing_attested_data:
      return "missing_attested_data";
    case Fault::credential_id_too_long:
      return "credential_id_too_long";
    case Fault::unsupported_algorithm:
      return "unsupported_algorithm";
    case Fault::invalid_key:
      return "invalid_key";
    case Fault::rsa_key_too_small:
      return "rsa_key_too_small";
    case Fault::bad_signature:
      return "bad_signature";
    case Fault::sign_count_regressed:
      return "sign_count_regressed";
    case Fault::malformed_response:
      return "malformed_response";
  }
  return "unknown";
}

// Turns a refusal into the service's general error type. The kind is the same for all faults, so
// code that must tell them apart has to look at fault before converting.
Error Refusal::error() const {
  return makeError(ErrorKind::invalid,
                   "passkey refused (" + std::string(faultName(fault)) + "): " + detail);
}

Checked<AuthenticatorData> parseAuthenticatorData(std::string_view bytes) {
  // Covers the fixed offsets read below: bytes 0 to 31 are the hash, byte 32 the flags and bytes
  // 33 to 36 the counter.
  if (bytes.size() < kFixedAuthDataBytes) {
    return refuse(Fault::malformed_auth_data,
                  "authenticatorData of " + std::to_string(bytes.size()) + " bytes");
  }
  AuthenticatorData data;
  std::memcpy(data.rpIdHash.data(), bytes.data(), data.rpIdHash.size());
  data.flags = static_cast<std::uint8_t>(bytes[32]);
  data.signCount = bigEndian(bytes.substr(33, 4));
  std::string_view rest = bytes.substr(kFixedAuthDataBytes);

  // The flags alone say which optional parts follow, and the parts have no tags of their own. They
  // must be read in this order, attested data before extensions, with rest always at the start of
  // the next part.
  if (data.has(kAttestedData)) {
    // 16 bytes of AAGUID and a 2-byte id length come before the id itself.
    if (rest.size() < 18) return refuse(Fault::malformed_auth_data, "attested data cut short");
    AttestedCredential attested;
    std::memcpy(attested.aaguid.data(), rest.data(), attested.aaguid.size());
    // Two big-endian bytes, so at most 65535; 00 40 means an id of 64 bytes.
    const std::size_t idLength = bigEndian(rest.substr(16, 2));
    rest.remove_prefix(18);
    // Tested before the remaining size, so an excessive length is reported as such even when the
    // bytes it promises are not there.
    if (idLength > kMaxCredentialIdBytes) {
      return refuse(Fault::credential_id_too_long,
                    "credential id of " + std::to_string(idLength) + " bytes");
    }
    if (idLength == 0 || rest.size() < idLength) {
      return refuse(Fault::malformed_auth_data,
                    "credential id of " + std::to_string(idLength) + " bytes");
    }
    attested.credentialId.assign(rest.substr(0, idLength));
    rest.remove_prefix(idLength);
    // The key carries no length field: where its CBOR map ends is where the extensions begin.
    auto key = takeMap(rest, "credential public key");
    if (!key) return std::unexpected(std::move(key.error()));
    // Kept as the encoded bytes, not as a parsed key; readPublicKey interprets them later, both at
    // registration and at each sign-in.
    attested.publicKey.assign(*key);
    data.attested = std::move(attested);
  }
  if (data.has(kExtensionData)) {
    auto extensions = takeMap(rest, "extensions");
    if (!extensions) return std::unexpected(std::move(extensions.error()));
    data.extensions.assign(*extensions);
  }
  // All bytes must be accounted for. Extension data sent without its flag, for example, is still
  // in rest here and is refused.
  if (!rest.empty()) {
    return refuse(Fault::malformed_auth_data,
                  std::to_string(rest.size()) + " bytes after authenticatorData");
  }
  return data;
}

Checked<Attestation> parseAttestationObject(std::string_view bytes) {
  auto object = cbor::readExactly(bytes, kLimits);
  if (!object)
    return refuse(Fault::malformed_cbor, "attestationObject: " + describe(object.error()));
  const cbor::Value* format = object->find("fmt");
  const cbor::Value* statement = object->find("attStmt");
  const cbor::Value* authData = object->find("authData");
  // Each null test stands before the type test of the same member, so a missing member is never
  // dereferenced.
  if (format == nullptr || format->type != cbor::Type::text_string || statement == nullptr ||
      statement->type != cbor::Type::map || authData == nullptr ||
      authData->type != cbor::Type::byte_string) {
    return refuse(Fault::malformed_attestation,
                  "attestationObject needs fmt (text), attStmt (map) and authData (bytes)");
  }
  // Only the format name and the authenticator data go on from here; the statement is checked for
  // its type alone.
  return Attestation{format->bytes, authData->bytes};
}

Checked<ClientData> parseClientData(std::string_view json) {
  ClientData client;
  // Holds the base64url text as sent; client.challenge receives the decoded bytes further down.
  std::string challenge;
  const Status decoded = json::decodeObject(json, {{"type", &client.type},
                                                   {"challenge", &challenge},
                                                   {"origin", &client.origin},
                                                   {"crossOrigin", &client.crossOrigin}});
  if (!decoded) return refuse(Fault::malformed_client_data, decoded.error().message);
  // A JSON null decodes to nothing, and so leaves these empty too.
  if (client.type.empty() || challenge.empty() || client.origin.empty()) {
    return refuse(Fault::malformed_client_data, "clientDataJSON lacks type, challenge or origin");
  }
  auto bytes = base64urlDecode(challenge);
  // Text that cannot be decoded cannot equal the expected challenge either, so it is reported as a
  // mismatch and not as malformed client data.
  if (!bytes) return refuse(Fault::challenge_mismatch, "challenge not base64url: " + challenge);
  client.challenge = std::move(*bytes);
  return client;
}

Checked<cose::PublicKey> readPublicKey(std::string_view coseKey) {
  auto value = cbor::readExactly(coseKey, kLimits);
  if (!value) return refuse(Fault::malformed_cbor, "COSE key: " + describe(value.error()));
  auto key = cose::readKey(*value);
  // Keeps the reader's own message and translates only its kind of problem, so an unsupported
  // algorithm or a short RSA key stays distinct from a broken key.
  if (!key) return refuse(faultOf(key.error().problem), std::move(key.error().message));
  return std::move(*key);
}

// Accepts a new credential once client data, authenticator data and key have passed. The key is
// parsed here so that one which sign-in could not use is refused before it is stored.
Checked<NewCredential> verifyRegistration(const Ceremony& ceremony,
                                          const RegistrationResponse& response) {
  if (auto client = checkClientData(ceremony, response.clientDataJSON, "webauthn.create");
      !client) {
    return std::unexpected(std::move(client.error()));
  }
  auto attestation = parseAttestationObject(response.attestationObject);
  if (!attestation) return std::unexpected(std::move(attestation.error()));
  auto data = parseAuthenticatorData(attestation->authData);
  if (!data) return std::unexpected(std::move(data.error()));
  if (auto checked = checkAuthData(ceremony, *data); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // Must come before the reads through data->attested below, which is empty when the flag is not
  // set.
  if (!data->attested) return refuse(Fault::missing_attested_data, "AT flag not set");
  auto key = readPublicKey(data->attested->publicKey);
  if (!key) return std::unexpected(std::move(key.error()));

  NewCredential credential;
  credential.credentialId = std::move(data->attested->credentialId);
  // The encoded key is moved out only after readPublicKey has used it. These are the bytes that
  // verifyAssertion expects back in its StoredCredential.
  credential.publicKey = std::move(data->attested->publicKey);
  credential.algorithm = key->algorithm;
  credential.aaguid = data->attested->aaguid;
  credential.signCount = data->signCount;
  credential.userVerified = data->has(kUserVerified);
  credential.backupEligible = data->has(kBackupEligible);
  credential.backedUp = data->has(kBackedUp);
  credential.attestationFormat = std::move(attestation->format);
  return credential;
}

// The caller chooses the stored credential: the id in the response is not compared here, so the
// credential passed in must be the one that the response names.
Checked<VerifiedAssertion> verifyAssertion(const Ceremony& ceremony,
                                           const AssertionResponse& response,
                                           const StoredCredential& credential) {
  if (auto client = checkClientData(ceremony, response.clientDataJSON, "webauthn.get"); !client) {
    return std::unexpected(std::move(client.error()));
  }
  auto data = parseAuthenticatorData(response.authenticatorData);
  if (!data) return std::unexpected(std::move(data.error()));
  if (auto checked = checkAuthData(ceremony, *data); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto key = readPublicKey(credential.publicKey);
  if (!key) return std::unexpected(std::move(key.error()));

  // The hash is taken over the client data exactly as received. Writing the parsed JSON out again
  // could change spacing or member order, and the signature would no longer match.
  const Sha256Digest clientHash = sha256(response.clientDataJSON);
  // The authenticator signs its data followed by the client data hash; with no optional parts that
  // is 37 + 32 = 69 bytes. The order is fixed by the signature.
  std::string signed_(response.authenticatorData);
  signed_.append(reinterpret_cast<const char*>(clientHash.data()), clientHash.size());
  if (!cose::verify(*key, signed_, response.signature)) {
    return refuse(Fault::bad_signature, "signature does not verify");
  }
  // Two zeros mean an authenticator that keeps no counter, and pass. Otherwise the counter must
  // grow: 5 stored and 6 received passes, while 5 and 5, or 5 and 0, are refused. This comes after
  // the signature check, which covers the received count.
  if ((credential.signCount != 0 || data->signCount != 0) &&
      data->signCount <= credential.signCount) {
    return refuse(Fault::sign_count_regressed, "sign count " + std::to_string(data->signCount) +
                                                   " after " +
                                                   std::to_string(credential.signCount));
  }
  // The returned count is what the caller has to store, so that the next sign-in is compared with
  // this one.
  return VerifiedAssertion{data->signCount, data->has(kUserVerified), data->has(kBackupEligible),
                           data->has(kBackedUp)};
}

// Works in two stages: one pass over the JSON collects the members as text through lambdas that
// fill these locals, then each required member is checked and decoded. A fault in the JSON is
// therefore reported before a fault in any single member.
Checked<RegistrationCredential> parseRegistrationResponse(std::string_view json) {
  Envelope envelope;
  std::string clientData;
  std::string attestation;
  std::vector<std::string> transports;
  const Status read = json::decodeObject(
      json, {{"id", &envelope.id},
             {"rawId", &envelope.rawId},
             {"type", &envelope.type},
             {"response", json::Nested([&](std::string_view response) {
                return json::decodeObject(
                    response,
                    {{"clientDataJSON", &clientData},
                     {"attestationObject", &attestation},
                     {"transports", json::Nested([&](std::string_view list) {
                        return json::decodeArray(list, [&](std::string_view element) -> Status {
                          // The reader decodes strings only as members: read the element as one.
                          std::string transport;
                          // The element is raw JSON with its quotes, so "usb" becomes {"t":"usb"}.
                          const std::string member = "{\"t\":" + std::string(element) + "}";
                          if (auto s = json::decodeObject(member, {{"t", &transport}}); !s)
                            return s;
                          transports.push_back(std::move(transport));
                          return {};
                        });
                      })}});
              })}});
  if (!read) return refuse(Fault::malformed_response, read.error().message);
  auto id = checkEnvelope(envelope);
  if (!id) return std::unexpected(std::move(id.error()));
  auto client = decoded("clientDataJSON", clientData);
  if (!client) return std::unexpected(std::move(client.error()));
  auto object = decoded("attestationObject", attestation);
  if (!object) return std::unexpected(std::move(object.error()));
  return RegistrationCredential{std::move(*id), std::move(*client), std::move(*object),
                                std::move(transports)};
}

// Follows the same two stages as parseRegistrationResponse, with the members of a sign-in and a
// user handle that may be absent.
Checked<AuthenticationCredential> parseAuthenticationResponse(std::string_view json) {
  Envelope envelope;
  std::string clientData;
  std::string authData;
  std::string signature;
  std::string userHandleText;
  const Status read = json::decodeObject(
      json, {{"id", &envelope.id},
             {"rawId", &envelope.rawId},
             {"type", &envelope.type},
             {"response", json::Nested([&](std::string_view response) {
                return json::decodeObject(response, {{"clientDataJSON", &clientData},
                                                     {"authenticatorData", &authData},
                                                     {"signature", &signature},
                                                     {"userHandle", &userHandleText}});
              })}});
  if (!read) return refuse(Fault::malformed_response, read.error().message);
  auto id = checkEnvelope(envelope);
  if (!id) return std::unexpected(std::move(id.error()));
  AuthenticationCredential credential;
  credential.credentialId = std::move(*id);
  // Each tuple joins a member's name, its text and the field that receives the bytes. The last two
  // are pointers, so writing through out changes credential itself although the tuples are copies.
  // The first member that is missing or undecodable ends the parse.
  for (auto [name, text, out] :
       {std::tuple{"clientDataJSON", &clientData, &credential.clientDataJSON},
        std::tuple{"authenticatorData", &authData, &credential.authenticatorData},
        std::tuple{"signature", &signature, &credential.signature}}) {
    auto bytes = decoded(name, *text);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    *out = std::move(*bytes);
  }
  // An authenticator may leave the user handle out. The test keeps decoded from refusing the empty
  // text, and credential.userHandle then stays as it was constructed.
  if (!userHandleText.empty()) {
    auto handle = decoded("userHandle", userHandleText);
    if (!handle) return std::unexpected(std::move(handle.error()));
    credential.userHandle = std::move(*handle);
  }
  return credential;
}

}  // namespace vantrelle::webauthn
