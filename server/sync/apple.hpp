// The Sign in with Apple adapter: a client secret signed afresh (ES256) for every exchange,
// and the identity read from the ID token of Apple's token answer.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "error.hpp"
#include "providers.hpp"

namespace vantrelle {

// Apple's issuer identifier: the ID token's "iss" and the client secret's "aud".
inline constexpr std::string_view kAppleIssuer = "https://appleid.apple.com";

struct AppleEndpoints {
  std::string authorize = "https://appleid.apple.com/auth/authorize";
  std::string token = "https://appleid.apple.com/auth/token";
};

// Checks, in order: team and key id present, a PEM block, PKCS#8, an EC key.
[[nodiscard]] Result<std::unique_ptr<Provider>> NewApple(std::string clientID,
                                                         std::string teamID,
                                                         std::string keyID,
                                                         std::string_view pemBytes,
                                                         AppleEndpoints endpoints = {},
                                                         const Outbound* client = nullptr);

}  // namespace vantrelle
