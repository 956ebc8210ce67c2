/*
 * Derives the S256 challenge of a PKCE verifier and checks the form of a challenge.
 */
#include "api/pkce.hpp"

#include "core/crypto.hpp"

namespace vantrelle {

std::string pkceChallenge(std::string_view verifier) {
  const Sha256Digest digest = sha256(verifier);
  return base64url(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

bool validChallenge(std::string_view challenge) {
  // A 32-byte digest is 256 bits, which at 6 bits a character takes 43 unpadded characters.
  if (challenge.size() != 43) return false;
  for (const char c : challenge) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace vantrelle
