// The PKCE rules of the sign-in road: which code challenges a start accepts, and the S256
// challenge of the verifier an exchange presents.
#pragma once

#include <string>
#include <string_view>

namespace vantrelle {

// The S256 code challenge of a verifier: base64url(SHA-256(verifier)), 43 characters.
[[nodiscard]] std::string pkceChallenge(std::string_view verifier);

// Whether `challenge` is exactly 43 characters of A-Z a-z 0-9 _ -.
[[nodiscard]] bool validChallenge(std::string_view challenge);

}  // namespace vantrelle
