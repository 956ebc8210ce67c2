// Test scaffolding for the Server: a real store on a temp-dir file behind its queue, scripted
// fake providers, requests handed straight to ServeHTTP (run to its end on a private event
// loop), and a second SQLite connection for injecting faults.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "test_db.hpp"
#include "api/pkce.hpp"
#include "api/server.hpp"
#include "core/json.hpp"
#include "providers/outbound.hpp"
#include "run_awaitable.hpp"
#include "store/store.hpp"
#include "store/store_queue.hpp"

namespace vantrelle::api_test {

using test::RawDb;
using test::TempDir;

// A provider adapter whose exchange answers as the test scripted it and which records what it
// was given. Held, its exchanges wait (suspended, on a timer of their request's strand) until
// release() or a minute has passed.
class FakeProvider final : public Provider {
 public:
  explicit FakeProvider(std::string name) : name_(std::move(name)) {}

  struct ExchangeCall {
    std::string code;
    std::string redirectURI;
    Form form;
    bool cancellable = false;  // the request's stop token was handed on
  };

  std::string AuthURL(std::string_view state, std::string_view redirectURI) const override {
    std::lock_guard lock(mu_);
    authRedirects_.emplace_back(redirectURI);
    return "https://idp.test/" + name_ + "/authorize?redirect_uri=" + formEscape(redirectURI) +
           "&state=" + formEscape(state);
  }

  boost::asio::awaitable<Result<Identity>> Exchange(std::stop_token ctx, std::string code,
                                                    std::string redirectURI,
                                                    Form form) const override {
    std::unique_lock lock(mu_);
    exchanges_.push_back({code, redirectURI, form, ctx.stop_possible()});
    if (held_) {
      boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor,
                                     std::chrono::minutes(1));
      waiting_.push_back(&wait);
      changed_.notify_all();
      lock.unlock();
      boost::system::error_code ec;
      co_await wait.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      lock.lock();
      std::erase(waiting_, &wait);
    }
    co_return answer_;
  }

  std::string Name() const override { return name_; }

  void answer(Result<Identity> result) {
    std::lock_guard lock(mu_);
    answer_ = std::move(result);
  }
  std::vector<std::string> authRedirects() const {
    std::lock_guard lock(mu_);
    return authRedirects_;
  }
  std::vector<ExchangeCall> exchanges() const {
    std::lock_guard lock(mu_);
    return exchanges_;
  }

  // From now on exchanges wait for release().
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  // Waits until `count` exchanges are held at once; false after `limit`.
  bool waitForHeld(std::size_t count, std::chrono::seconds limit) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return waiting_.size() >= count; });
  }
  // Lets every held exchange answer, and the later ones answer at once.
  void release() {
    std::lock_guard lock(mu_);
    held_ = false;
    // Each timer is touched on its own request's strand only.
    for (boost::asio::steady_timer* wait : waiting_) {
      boost::asio::post(wait->get_executor(), [wait] { wait->cancel(); });
    }
  }

 private:
  const std::string name_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool held_ = false;
  // The timers of the exchanges held now; each stays alive until its exchange resumes, which
  // takes the lock to remove it.
  mutable std::vector<boost::asio::steady_timer*> waiting_;
  Result<Identity> answer_;
  mutable std::vector<std::string> authRedirects_;
  mutable std::vector<ExchangeCall> exchanges_;
};

struct Call {
  std::string method;
  std::string target;  // path and query
  std::vector<Header> headers{};
  std::string body{};
  std::string peer = "192.0.2.10:40000";
  bool bodyTooLarge = false;
};

// The value of `name` in the query of `url` (first one; undecoded).
inline std::string queryValue(std::string_view url, std::string_view name) {
  const std::size_t q = url.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = url.substr(q + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (pair.substr(0, pair.find('=')) == name && pair.find('=') != std::string_view::npos) {
      return std::string(pair.substr(pair.find('=') + 1));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return {};
}

// Reads the members of a JSON answer the tests look at.
struct Member {
  std::string_view name;
  std::string* text;
};
inline void readMembers(std::string_view body, std::initializer_list<Member> members) {
  for (const Member& m : members) {
    json::RawJson raw;
    ASSERT_TRUE(json::decodeObject(body, {{m.name, &raw}})) << body;
    *m.text = raw.text;
  }
}

inline constexpr std::string_view kVerifier = "the-app-keeps-this-verifier-to-itself-0123456789";

class ApiFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    openStore(StoreOptions{.now = [this] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(unixNow_.load()));
    }});
    configure({"github", "google", "apple"});
  }

  // (Re)opens the database with these options behind a new queue; configure() then builds
  // the Server over it.
  void openStore(StoreOptions options) {
    server_.reset();
    queue_.reset();
    store_.reset();
    auto opened = OpenStore(dbPath_, std::move(options));
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = std::move(*opened);
    queue_ = std::make_unique<StoreQueue>(*store_);
  }

  // Rebuilds the Server with only these providers configured.
  void configure(const std::vector<std::string>& keys,
                 std::string baseURL = "https://sync.test") {
    server_.reset();
    ServerOptions cfg;
    cfg.BaseURL = std::move(baseURL);
    cfg.Meter = meter_;
    cfg.Passkeys = passkeys_;
    providers_.clear();
    for (const std::string& key : keys) {
      auto fake = std::make_shared<FakeProvider>(key);
      fake->answer(Identity{.Provider = key,
                            .Subject = key + "-subject-1",
                            .Email = "ada@example.test",
                            .EmailVerified = true,
                            .Name = "Ada",
                            .Avatar = ""});
      providers_[key] = fake;
      cfg.Providers[key] = fake;
    }
    server_ = std::make_unique<Server>(std::move(cfg), *queue_);
  }

  // Counts the Server's requests when a test sets it before configure().
  Metrics* meter_ = nullptr;
  // Passkeys are on, for this relying party, when a test sets it before configure().
  std::optional<RelyingParty> passkeys_;

  Response serve(const Call& call) {
    Request r;
    r.method = call.method;
    r.target = call.target;
    const std::size_t q = call.target.find('?');
    r.path = call.target.substr(0, q);
    r.query = q == std::string::npos ? "" : call.target.substr(q + 1);
    r.headers = call.headers;
    r.body = call.body;
    r.bodyTooLarge = call.bodyTooLarge;
    r.peer = call.peer;
    r.cancel = cancel_.get_token();
    Response w;
    test::runAwaitable(server_->ServeHTTP(r, w));
    return w;
  }
  Response get(const std::string& target, std::vector<Header> headers = {}) {
    return serve({.method = "GET", .target = target, .headers = std::move(headers)});
  }

  static std::string errorBody(std::string_view message) {
    return R"({"error":")" + std::string(message) + "\"}\n";
  }
  static std::string location(const Response& w) {
    return std::string(w.header("Location").value_or(""));
  }
  static std::string handBackError(std::string_view text) {
    return "vantrelle://auth/callback?error=" + formEscape(text);
  }

  // Starts a sign-in and gives the state sent to the provider.
  std::string startLogin(const std::string& provider,
                         const std::string& challenge = pkceChallenge(kVerifier)) {
    Response w = get("/api/v1/auth/" + provider + "/start?challenge=" + challenge);
    EXPECT_EQ(w.status, 302) << w.body;
    return queryValue(location(w), "state");
  }

  // Start and callback; gives the exchange code of the hand-back URL.
  std::string exchangeCode(const std::string& provider) {
    const std::string state = startLogin(provider);
    Response w = get("/api/v1/auth/" + provider + "/callback?code=c0de&state=" + state);
    EXPECT_EQ(w.status, 302);
    const std::string back = location(w);
    EXPECT_TRUE(back.starts_with("vantrelle://auth/callback?code=")) << back;
    return queryValue(back, "code");
  }

  Response postExchange(const std::string& body) {
    return serve({.method = "POST", .target = "/api/v1/auth/exchange", .body = body});
  }

  // A whole sign-in; gives the session token.
  std::string signIn(const std::string& provider = "github", const std::string& device = "") {
    const std::string code = exchangeCode(provider);
    Response w = postExchange(R"({"code":")" + code + R"(","verifier":")" +
                              std::string(kVerifier) + R"(","device":")" + device + "\"}");
    EXPECT_EQ(w.status, 200) << w.body;
    std::string token;
    readMembers(w.body, {{"token", &token}});
    return token.size() >= 2 ? token.substr(1, token.size() - 2) : token;
  }

  // A whole sign-in through `provider` as a person of its own (a subject and no e-mail, so
  // it links to no one): from then on that provider signs this person in.
  std::string signInAs(const std::string& provider, const std::string& subject,
                       const std::string& device = "") {
    providers_.at(provider)->answer(Identity{.Provider = provider,
                                             .Subject = subject,
                                             .Email = "",
                                             .EmailVerified = false,
                                             .Name = subject,
                                             .Avatar = ""});
    return signIn(provider, device);
  }

  static Header bearer(const std::string& token) { return {"Authorization", "Bearer " + token}; }

  Response authed(const std::string& method, const std::string& target, const std::string& token,
                  std::string body = "") {
    return serve({.method = method, .target = target, .headers = {bearer(token)},
                  .body = std::move(body)});
  }

  TempDir dir_;
  std::string dbPath_ = (dir_.path() / "sync.db").string();
  // The store's wall clock stands still unless a test moves it.
  std::atomic<std::int64_t> unixNow_{1'700'000'000};  // 2023-11-14T22:13:20Z
  std::unique_ptr<Store> store_;  // opened in SetUp; used only by queue_ afterwards
  std::unique_ptr<StoreQueue> queue_;  // closes store_ when destroyed, so declared after it
  std::map<std::string, std::shared_ptr<FakeProvider>> providers_;
  std::stop_source cancel_;
  std::unique_ptr<Server> server_;
};

// Lines written to standard error while `body` ran, each without its date and time prefix.
template <class F>
std::vector<std::string> logLinesOf(F&& body) {
  ::testing::internal::CaptureStderr();
  body();
  const std::string captured = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < captured.size()) {
    const std::size_t end = captured.find('\n', at);
    std::string line = captured.substr(at, end - at);
    at = end == std::string::npos ? captured.size() : end + 1;
    // "2024/05/06 07:08:09 ": kept whole when the prefix is not of that form, so the
    // comparison shows it.
    constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
    bool prefixed = line.size() >= shape.size();
    for (std::size_t i = 0; prefixed && i < shape.size(); ++i) {
      prefixed = shape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == shape[i];
    }
    lines.push_back(prefixed ? line.substr(shape.size()) : line);
  }
  return lines;
}

}  // namespace vantrelle::api_test
