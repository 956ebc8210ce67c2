// What an authenticator (or anyone posing as one) sends, read by the passkey checks. The first
// byte picks what the rest is:
//   0  an attestationObject, then its authData as the registration reads them;
//   1  authenticatorData: an accepted one, written back from its parsed parts, gives the same
//      bytes, and its credential key is read as a COSE key;
//   2  a COSE key: an accepted one never verifies an empty or a random-looking signature;
//   3  plain CBOR: an accepted item written back gives the same bytes, and readPrefix agrees;
//   4  the client's JSON, as a RegistrationResponseJSON and as an AuthenticationResponseJSON;
//   5  an attestationObject through the whole registration, with client data that passes: an
//      accepted credential's key reads back with the same algorithm.
// Whatever is picked, the same bytes also go through the plain CBOR checks, and nothing may
// crash, leak or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/cbor.hpp"
#include "core/cose.hpp"
#include "core/webauthn.hpp"
#include "fuzz_check.hpp"

namespace {

namespace cbor = vantrelle::cbor;
namespace webauthn = vantrelle::webauthn;

void checkCbor(std::string_view bytes) {
  const auto prefix = cbor::readPrefix(bytes);
  const auto exact = cbor::readExactly(bytes);
  CHECK(prefix.has_value() || !exact.has_value(), bytes);
  if (!prefix) return;
  CHECK(prefix->length >= 1 && prefix->length <= bytes.size(), bytes);
  const std::string written = cbor::write(prefix->value);
  CHECK(written == bytes.substr(0, prefix->length), bytes);
  CHECK(exact.has_value() == (prefix->length == bytes.size()), bytes);
  if (!exact) CHECK(exact.error().problem == cbor::Problem::trailing_bytes, bytes);
}

std::string writtenBack(const webauthn::AuthenticatorData& data) {
  std::string out(reinterpret_cast<const char*>(data.rpIdHash.data()), data.rpIdHash.size());
  out += static_cast<char>(data.flags);
  for (int shift = 24; shift >= 0; shift -= 8)
    out += static_cast<char>((data.signCount >> shift) & 0xFF);
  if (data.attested) {
    out.append(reinterpret_cast<const char*>(data.attested->aaguid.data()), 16);
    out += static_cast<char>(data.attested->credentialId.size() >> 8);
    out += static_cast<char>(data.attested->credentialId.size() & 0xFF);
    out += data.attested->credentialId;
    out += data.attested->publicKey;
  }
  return out + data.extensions;
}

void checkAuthData(std::string_view bytes) {
  const auto data = webauthn::parseAuthenticatorData(bytes);
  if (!data) return;
  CHECK(writtenBack(*data) == bytes, bytes);
  CHECK(data->attested.has_value() == data->has(webauthn::kAttestedData), bytes);
  CHECK(data->extensions.empty() != data->has(webauthn::kExtensionData), bytes);
  if (data->attested) {
    CHECK(!data->attested->credentialId.empty(), bytes);
    CHECK(data->attested->credentialId.size() <= webauthn::kMaxCredentialIdBytes, bytes);
    (void)webauthn::readPublicKey(data->attested->publicKey);
  }
}

void checkKey(std::string_view bytes) {
  const auto key = webauthn::readPublicKey(bytes);
  if (!key) return;
  CHECK(key->key != nullptr, bytes);
  CHECK(!vantrelle::cose::verify(*key, bytes, ""), bytes);
  CHECK(!vantrelle::cose::verify(*key, "message", std::string(64, '\x5a')), bytes);
}

void checkRegistration(std::string_view attestationObject) {
  static const std::vector<std::string> origins = {"https://vantrelle.example"};
  const std::string client =
      R"({"type":"webauthn.create","challenge":"AAEC","origin":"https://vantrelle.example"})";
  const webauthn::Ceremony ceremony{
      .challenge = std::string_view("\0\1\2", 3), .origins = origins, .rpId = "vantrelle.example"};
  const auto created = webauthn::verifyRegistration(ceremony, {client, attestationObject});
  if (!created) return;
  CHECK(!created->credentialId.empty(), attestationObject);
  CHECK(created->credentialId.size() <= webauthn::kMaxCredentialIdBytes, attestationObject);
  const auto key = webauthn::readPublicKey(created->publicKey);
  // OpenSSL's check of an RSA modulus runs Miller-Rabin rounds with random bases, so a modulus
  // that is not the product of two large primes (one the fuzzer made) may pass once and fail
  // the next time; a real key's modulus passes every time, and every other key reads back as
  // it was accepted.
  if (!key && created->algorithm == vantrelle::cose::Algorithm::rs256) return;
  CHECK(key.has_value(), attestationObject);
  CHECK(key->algorithm == created->algorithm, attestationObject);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {
      const auto attestation = webauthn::parseAttestationObject(bytes);
      if (attestation) checkAuthData(attestation->authData);
      break;
    }
    case 1:
      checkAuthData(bytes);
      break;
    case 2:
      checkKey(bytes);
      break;
    case 4:
      (void)webauthn::parseRegistrationResponse(bytes);
      (void)webauthn::parseAuthenticationResponse(bytes);
      break;
    case 5:
      checkRegistration(bytes);
      break;
    default:
      break;
  }
  checkCbor(bytes);
  return 0;
}
