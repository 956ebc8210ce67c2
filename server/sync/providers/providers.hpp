// The identity-provider contract and the GitHub and Google adapters. Each adapter builds its
// provider's authorization URL and turns an authorization code into an Identity through the
// shared outbound client. Adapters are immutable after construction and safe from many threads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "providers/outbound.hpp"
#include "core/records.hpp"

namespace vantrelle {

// Threads: an adapter is built on the entry point's thread before serving and every member is
// constant after construction, so AuthURL, Exchange and Name run on any number of threads and
// executors at once without a lock. Exchange is a coroutine: it runs on the awaiting
// coroutine's executor, and each of its outbound requests suspends it without holding a
// thread (the shared Outbound client does the I/O on its own thread).
class Provider {
 public:
  virtual ~Provider() = default;
  // The absolute URL of the provider's authorization page for this sign-in.
  [[nodiscard]] virtual std::string AuthURL(std::string_view state,
                                            std::string_view redirectURI) const = 0;
  // Trades the callback's code for the identity. `form` is the callback's whole form (body
  // values before query values); `ctx` ends the outbound request in flight when it fires, and
  // the exchange then fails with the client's cancellation error. The parameters are values:
  // the coroutine outlives its caller's temporaries.
  [[nodiscard]] virtual boost::asio::awaitable<Result<Identity>> Exchange(
      std::stop_token ctx, std::string code, std::string redirectURI, Form form) const = 0;
  // The provider key: "github", "google" or "apple".
  [[nodiscard]] virtual std::string Name() const = 0;
};

// Where an adapter sends its requests. The defaults are the providers' documented origins;
// tests point them at local fakes.
struct GitHubEndpoints {
  std::string authorize = "https://github.com/login/oauth/authorize";
  std::string token = "https://github.com/login/oauth/access_token";
  std::string user = "https://api.github.com/user";
  std::string emails = "https://api.github.com/user/emails";
};

struct GoogleEndpoints {
  std::string authorize = "https://accounts.google.com/o/oauth2/v2/auth";
  std::string token = "https://oauth2.googleapis.com/token";
  std::string userinfo = "https://openidconnect.googleapis.com/v1/userinfo";
};

// `client` defaults to the process-wide httpClient().
[[nodiscard]] std::unique_ptr<Provider> NewGitHub(std::string id, std::string secret,
                                                  GitHubEndpoints endpoints = {},
                                                  const Outbound* client = nullptr);
[[nodiscard]] std::unique_ptr<Provider> NewGoogle(std::string id, std::string secret,
                                                  GoogleEndpoints endpoints = {},
                                                  const Outbound* client = nullptr);

}  // namespace vantrelle
