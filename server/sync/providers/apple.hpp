// The Sign in with Apple adapter: a client secret signed afresh (ES256) for every exchange,
// and the identity read from the ID token of Apple's token answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "providers/providers.hpp"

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

// The adapter's parts, open to its tests.
namespace apple_detail {

// The claims of Apple's ID token that a sign-in reads.
struct IDTokenClaims {
  std::string Issuer;
  std::string Audience;
  std::int64_t Expires = 0;  // seconds since the Unix epoch; 0 when absent
  std::string Subject;
  std::string Email;
  std::string EmailVerifiedRaw;  // "email_verified" as JSON text; empty when absent

  // Apple has sent "email_verified" both as a boolean and as a string: true and "true" count.
  [[nodiscard]] bool emailVerified() const;
};

// The claims of a compact JWT ("header.claims.signature"). The signature is not checked: the
// token is only ever one just received from Apple's token endpoint over verified TLS.
[[nodiscard]] Result<IDTokenClaims> parseIDToken(std::string_view token);

// The time of the clock the adapter reads for each exchange.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// Immutable after construction; Exchange and clientSecret are safe from many threads and
// executors at once, which share the one private key read-only.
class AppleProvider final : public Provider {
 public:
  // NewApple's checks and result; `clock` defaults to the system clock.
  [[nodiscard]] static Result<std::unique_ptr<AppleProvider>> create(
      std::string clientID, std::string teamID, std::string keyID, std::string_view pemBytes,
      AppleEndpoints endpoints = {}, const Outbound* client = nullptr, Clock clock = {});
  ~AppleProvider() override;
  AppleProvider(const AppleProvider&) = delete;
  AppleProvider& operator=(const AppleProvider&) = delete;

  [[nodiscard]] std::string AuthURL(std::string_view state,
                                    std::string_view redirectURI) const override;
  // A coroutine: the secret is signed and the answer checked on the awaiting executor, the
  // token request is awaited through the shared client.
  [[nodiscard]] boost::asio::awaitable<Result<Identity>> Exchange(
      std::stop_token ctx, std::string code, std::string redirectURI,
      Form form) const override;
  [[nodiscard]] std::string Name() const override { return "apple"; }

  // A newly signed ES256 client secret, valid for an hour from `now`.
  [[nodiscard]] Result<std::string> clientSecret(std::chrono::system_clock::time_point now) const;

 private:
  struct Key;  // the private key; read-only once built

  AppleProvider(std::string clientID, std::string teamID, std::string keyID,
                std::unique_ptr<Key> key, AppleEndpoints endpoints, const Outbound* client,
                Clock clock);
  [[nodiscard]] const Outbound& client() const;

  // Constant after construction; read by every request without a lock. `clock_` is called
  // from many executors' threads at once, so the clock it holds must allow that.
  const std::string clientID_;
  const std::string teamID_;
  const std::string keyID_;
  const std::unique_ptr<Key> key_;
  const AppleEndpoints endpoints_;
  const Outbound* const client_;  // null: the process-wide httpClient()
  const Clock clock_;
};

}  // namespace apple_detail

}  // namespace vantrelle
