// The relying party's checks of the two passkey ceremonies (WebAuthn Level 3, sections 7.1
// and 7.2), on bytes already taken out of the client's JSON: authenticatorData, the
// attestationObject that carries it at registration, clientDataJSON, and the assertion's
// signature. Pure functions: the challenge, the accepted origins and the stored key are handed
// in; taking the challenge, finding the credential and checking its user are the caller's.
//
// Attestation statements are not verified (the service asks for `none`): the format is read
// only to reach authData.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cose.hpp"
#include "core/error.hpp"

namespace vantrelle::webauthn {

// One kind per refusal, so that callers can answer and log each apart.
enum class Fault : std::uint8_t {
  malformed_cbor,         // attestationObject, COSE key or extensions: not our CBOR subset,
                          // truncated, or followed by trailing bytes
  malformed_attestation,  // attestationObject without a text fmt, a map attStmt, bytes authData
  malformed_auth_data,    // authenticatorData cut short, too long, or flags that lie about it
  malformed_client_data,  // clientDataJSON not an object with type, challenge and origin
  wrong_type,             // clientDataJSON type is not the ceremony's
  challenge_mismatch,
  foreign_origin,
  cross_origin,    // crossOrigin is true
  rp_id_mismatch,  // rpIdHash is not SHA-256 of the RP id
  user_not_present,
  user_not_verified,       // only when the ceremony requires verification
  backup_state_invalid,    // BS set without BE
  missing_attested_data,   // registration without AT
  credential_id_too_long,  // over 1,023 bytes
  unsupported_algorithm,   // a COSE alg, key type or curve the service does not accept
  invalid_key,             // a COSE key with missing or broken parameters, an off-curve point
  rsa_key_too_small,       // RSA modulus under 2,048 bits
  bad_signature,
  sign_count_regressed,  // a possibly cloned authenticator
  malformed_response,    // the credential's JSON: not public-key, id unlike rawId, a member
                         // missing, of the wrong type or not base64url
};

// The fault's name as written above ("rp_id_mismatch"), for log lines.
[[nodiscard]] std::string_view faultName(Fault fault);

struct Refusal {
  Fault fault = Fault::malformed_cbor;
  std::string detail;  // what was seen, for the log; never shown to the client

  // The service's error: kind invalid, the fault's name and the detail.
  [[nodiscard]] Error error() const;
};

template <class T>
using Checked = std::expected<T, Refusal>;

// ---- the parts --------------------------------------------------------------------------

inline constexpr std::uint8_t kUserPresent = 0x01;
inline constexpr std::uint8_t kUserVerified = 0x04;
inline constexpr std::uint8_t kBackupEligible = 0x08;
inline constexpr std::uint8_t kBackedUp = 0x10;
inline constexpr std::uint8_t kAttestedData = 0x40;
inline constexpr std::uint8_t kExtensionData = 0x80;

inline constexpr std::size_t kMaxCredentialIdBytes = 1023;

struct AttestedCredential {
  std::array<std::uint8_t, 16> aaguid{};
  std::string credentialId;
  std::string publicKey;  // the COSE_Key's CBOR bytes exactly as the authenticator sent them
};

struct AuthenticatorData {
  std::array<std::uint8_t, 32> rpIdHash{};
  std::uint8_t flags = 0;
  std::uint32_t signCount = 0;
  std::optional<AttestedCredential> attested;  // present exactly when AT is set
  std::string extensions;                      // the extensions map's CBOR bytes when ED is set

  [[nodiscard]] bool has(std::uint8_t flag) const { return (flags & flag) != 0; }
};

// authenticatorData: 37 bytes of RP id hash, flags and sign count; with AT the attested
// credential data; with ED one CBOR map of extensions; nothing after. The COSE key and the
// extensions are checked as CBOR here, the key's meaning only by the registration.
[[nodiscard]] Checked<AuthenticatorData> parseAuthenticatorData(std::string_view bytes);

struct Attestation {
  std::string format;    // "none", "packed", ...: read, not verified
  std::string authData;  // the raw authenticatorData bytes
};

// An attestationObject: exactly one CBOR map with fmt (text), attStmt (map), authData (bytes).
[[nodiscard]] Checked<Attestation> parseAttestationObject(std::string_view bytes);

struct ClientData {
  std::string type;
  std::string challenge;  // the challenge's bytes, decoded from base64url
  std::string origin;
  bool crossOrigin = false;
};

// clientDataJSON through the service's JSON reader; type, challenge and origin must be there.
[[nodiscard]] Checked<ClientData> parseClientData(std::string_view json);

// A stored COSE key (the bytes of AttestedCredential::publicKey) as a key to verify with.
[[nodiscard]] Checked<cose::PublicKey> readPublicKey(std::string_view coseKey);

// ---- the ceremonies ---------------------------------------------------------------------

// What the relying party expects of one ceremony.
struct Ceremony {
  std::string_view challenge;            // the bytes that were issued
  std::span<const std::string> origins;  // accepted origins, compared exactly
  std::string_view rpId;                 // its SHA-256 is the expected rpIdHash
  bool requireUserVerification = false;
};

struct RegistrationResponse {
  std::string_view clientDataJSON;     // decoded bytes, not base64url
  std::string_view attestationObject;  // decoded bytes
};

struct NewCredential {
  std::string credentialId;
  std::string publicKey;  // COSE key bytes, to store and hand to verifyAssertion later
  cose::Algorithm algorithm = cose::Algorithm::es256;
  std::array<std::uint8_t, 16> aaguid{};
  std::uint32_t signCount = 0;
  bool userVerified = false;
  bool backupEligible = false;
  bool backedUp = false;
  std::string attestationFormat;
};

// Level 3 registration steps 7 to 27 without the attestation statement's verification and
// without the check that the credential id is new (the store's).
[[nodiscard]] Checked<NewCredential> verifyRegistration(const Ceremony& ceremony,
                                                        const RegistrationResponse& response);

struct AssertionResponse {
  std::string_view clientDataJSON;     // decoded bytes
  std::string_view authenticatorData;  // decoded bytes
  std::string_view signature;          // decoded bytes
};

struct StoredCredential {
  std::string_view publicKey;  // NewCredential::publicKey as stored
  std::uint32_t signCount = 0;
};

struct VerifiedAssertion {
  std::uint32_t signCount = 0;  // to store in place of the old count
  bool userVerified = false;
  bool backupEligible = false;
  bool backedUp = false;
};

// Level 3 authentication steps 10 to 22; the credential lookup and the user handle's check
// (steps 5 to 9) are the caller's. A sign count that is not greater than the stored one, when
// either is non-zero, is sign_count_regressed: two zeros are an authenticator that does not
// count.
[[nodiscard]] Checked<VerifiedAssertion> verifyAssertion(const Ceremony& ceremony,
                                                         const AssertionResponse& response,
                                                         const StoredCredential& credential);

// ---- the client's JSON ------------------------------------------------------------------

// A RegistrationResponseJSON (Level 3 section 5.1), its base64url members decoded.
struct RegistrationCredential {
  std::string credentialId;  // rawId's bytes (id must spell the same)
  std::string clientDataJSON;
  std::string attestationObject;
  std::vector<std::string> transports;  // as sent, unknown values kept
};

[[nodiscard]] Checked<RegistrationCredential> parseRegistrationResponse(std::string_view json);

// An AuthenticationResponseJSON, its base64url members decoded.
struct AuthenticationCredential {
  std::string credentialId;
  std::string clientDataJSON;
  std::string authenticatorData;
  std::string signature;
  std::optional<std::string> userHandle;  // absent or null: none; a discoverable sign-in needs it
};

[[nodiscard]] Checked<AuthenticationCredential> parseAuthenticationResponse(std::string_view json);

}  // namespace vantrelle::webauthn
