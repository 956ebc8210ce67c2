// The GitHub and Google adapters. Each keeps only its client credentials, its endpoints and
// the client it sends through; every call builds its own forms and answer records, so the
// adapters need no locks. Outbound errors come back unchanged: the callback logs them once.
#include "providers/providers.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.hpp"

// GCC 12 sees Asio's coroutine-frame operator delete paired with the allocation it inlined
// for these frames and reports a mismatch that is not there (the frame is allocated by the
// same class's operator new).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vantrelle {

namespace asio = boost::asio;

namespace {

const Outbound& clientOr(const Outbound* client) {
  return client != nullptr ? *client : httpClient();
}

// ---- GitHub -------------------------------------------------------------------------------

struct GitHubToken {
  std::string AccessToken;
  std::string Error;  // "error_description"; the answer's "error" is not read
};

struct GitHubProfile {
  std::int64_t ID = 0;
  std::string Login;
  std::string Name;
  std::string Avatar;
};

struct GitHubEmail {
  std::string Email;
  bool Primary = false;
  bool Verified = false;
};

// Every member is constant after construction; Exchange runs on any number of executors
// at once, each call with its own forms and answer records in its own coroutine frame.
class GitHub final : public Provider {
 public:
  GitHub(std::string id, std::string secret, GitHubEndpoints endpoints, const Outbound& client)
      : id_(std::move(id)), secret_(std::move(secret)), endpoints_(std::move(endpoints)),
        client_(client) {}

  std::string AuthURL(std::string_view state, std::string_view redirectURI) const override {
    Form form{{"client_id", {id_}},
              {"redirect_uri", {std::string(redirectURI)}},
              {"scope", {"read:user user:email"}},
              {"state", {std::string(state)}}};
    return endpoints_.authorize + "?" + encodeForm(form);
  }

  // Token, then profile, then e-mail list, one after another; the decoders write into this
  // coroutine's frame, which lives until each request has been awaited.
  asio::awaitable<Result<Identity>> Exchange(std::stop_token ctx, std::string code,
                                                  std::string redirectURI,
                                                  Form) const override {
    Form form{{"client_id", {id_}},
              {"client_secret", {secret_}},
              {"code", {std::move(code)}},
              {"redirect_uri", {std::move(redirectURI)}}};
    GitHubToken token;
    const Status posted = co_await client_.postForm(
        ctx, endpoints_.token, std::move(form), [&](std::string_view body) {
          return json::decodeObject(body, {{"access_token", &token.AccessToken},
                                           {"error_description", &token.Error}});
        });
    if (!posted) co_return std::unexpected(posted.error());
    if (token.AccessToken.empty()) {
      co_return badAnswer(Error{ErrorKind::invalid, "GitHub 未返回令牌：" + token.Error});
    }

    GitHubProfile profile;
    const Status got = co_await client_.getJSON(
        ctx, endpoints_.user, token.AccessToken, [&](std::string_view body) {
          return json::decodeObject(body, {{"id", &profile.ID},
                                           {"login", &profile.Login},
                                           {"name", &profile.Name},
                                           {"avatar_url", &profile.Avatar}});
        });
    if (!got) co_return std::unexpected(got.error());

    Identity identity;
    identity.Provider = "github";
    identity.Subject = std::to_string(profile.ID);
    identity.Name = profile.Name.empty() ? profile.Login : profile.Name;
    identity.Avatar = profile.Avatar;

    // The list is a bonus: whatever goes wrong with it, the sign-in goes on without an address.
    std::vector<GitHubEmail> emails;
    const Status listed = co_await client_.getJSON(
        ctx, endpoints_.emails, token.AccessToken, [&](std::string_view body) {
      return json::decodeArray(body, [&](std::string_view element) -> Status {
        GitHubEmail entry;
        auto decoded = json::decodeObject(element, {{"email", &entry.Email},
                                                    {"primary", &entry.Primary},
                                                    {"verified", &entry.Verified}});
        if (decoded) emails.push_back(std::move(entry));
        return decoded;
      });
    });
    if (listed) {
      for (const auto& entry : emails) {
        if (entry.Primary && entry.Verified) {
          identity.Email = entry.Email;
          identity.EmailVerified = true;
          break;
        }
      }
    }
    co_return identity;
  }

  std::string Name() const override { return "github"; }

 private:
  const std::string id_;
  const std::string secret_;
  const GitHubEndpoints endpoints_;
  const Outbound& client_;
};

// ---- Google -------------------------------------------------------------------------------

struct GoogleUserInfo {
  std::string Sub;
  std::string Email;
  bool EmailVerified = false;
  std::string Name;
  std::string Picture;
};

// Threads: as GitHub above.
class Google final : public Provider {
 public:
  Google(std::string id, std::string secret, GoogleEndpoints endpoints, const Outbound& client)
      : id_(std::move(id)), secret_(std::move(secret)), endpoints_(std::move(endpoints)),
        client_(client) {}

  std::string AuthURL(std::string_view state, std::string_view redirectURI) const override {
    Form form{{"client_id", {id_}},
              {"prompt", {"select_account"}},
              {"redirect_uri", {std::string(redirectURI)}},
              {"response_type", {"code"}},
              {"scope", {"openid email profile"}},
              {"state", {std::string(state)}}};
    return endpoints_.authorize + "?" + encodeForm(form);
  }

  asio::awaitable<Result<Identity>> Exchange(std::stop_token ctx, std::string code,
                                                  std::string redirectURI,
                                                  Form) const override {
    Form form{{"client_id", {id_}},
              {"client_secret", {secret_}},
              {"code", {std::move(code)}},
              {"grant_type", {"authorization_code"}},
              {"redirect_uri", {std::move(redirectURI)}}};
    std::string accessToken;
    const Status posted = co_await client_.postForm(
        ctx, endpoints_.token, std::move(form), [&](std::string_view body) {
          return json::decodeObject(body, {{"access_token", &accessToken}});
        });
    if (!posted) co_return std::unexpected(posted.error());
    if (accessToken.empty()) {
      co_return badAnswer(Error{ErrorKind::invalid, "Google 未返回令牌"});
    }

    GoogleUserInfo info;
    const Status got = co_await client_.getJSON(
        ctx, endpoints_.userinfo, accessToken, [&](std::string_view body) {
          return json::decodeObject(body, {{"sub", &info.Sub},
                                           {"email", &info.Email},
                                           {"email_verified", &info.EmailVerified},
                                           {"name", &info.Name},
                                           {"picture", &info.Picture}});
        });
    if (!got) co_return std::unexpected(got.error());
    if (info.Sub.empty()) co_return badAnswer(Error{ErrorKind::invalid, "Google 未返回用户标识"});

    Identity identity;
    identity.Provider = "google";
    identity.Subject = std::move(info.Sub);
    identity.Email = std::move(info.Email);
    identity.EmailVerified = info.EmailVerified;
    identity.Name = std::move(info.Name);
    identity.Avatar = std::move(info.Picture);
    co_return identity;
  }

  std::string Name() const override { return "google"; }

 private:
  const std::string id_;
  const std::string secret_;
  const GoogleEndpoints endpoints_;
  const Outbound& client_;
};

}  // namespace

std::unique_ptr<Provider> NewGitHub(std::string id, std::string secret,
                                    GitHubEndpoints endpoints, const Outbound* client) {
  return std::make_unique<GitHub>(std::move(id), std::move(secret), std::move(endpoints),
                                  clientOr(client));
}

std::unique_ptr<Provider> NewGoogle(std::string id, std::string secret,
                                    GoogleEndpoints endpoints, const Outbound* client) {
  return std::make_unique<Google>(std::move(id), std::move(secret), std::move(endpoints),
                                  clientOr(client));
}

}  // namespace vantrelle
