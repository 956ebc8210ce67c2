// The example proxy configurations of deploy/ in front of the service: nginx and Caddy, each
// started with the shipped file (names, ports and certificate paths swapped for the test's),
// terminating TLS for a sign-in against a fake GitHub, and keying the rate limiter by the
// address the proxy saw, whatever forwarded-address headers the client sends itself.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../contract/child_process.hpp"
#include "../contract/http_client.hpp"
#include "fake_server.hpp"
#include "api/pkce.hpp"
#include "live_service.hpp"
#include "query_param.hpp"
#include "providers/outbound.hpp"
#include "deploy_example.hpp"
#include "read_to_end.hpp"
#include "test_ca.hpp"
#include "test_db.hpp"

namespace vantrelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::queryParam;
using test::ChildProcess;
using test::HttpReply;
using test::readFile;
using test::writeFile;
using test::swap;

const fs::path kSource = VANTRELLE_SOURCE_DIR;
// signIn() sends the challenge derived from this at the start and the value itself at the
// exchange, so both must use the one constant. PKCE allows 43 to 128 characters; this has 47.
constexpr std::string_view kVerifier = "proxy-test-verifier-0123456789-abcdefghijklmnop";

// One test parameter. The name also picks the start function in SetUp() and ends the test's name,
// where gtest takes only letters, digits and underscores.
struct Proxy {
  std::string name;
  std::string binary;
  // Found by gtest through argument-dependent lookup; without it a failure would print the
  // parameter as raw bytes.
  friend void PrintTo(const Proxy& p, std::ostream* out) { *out << p.name; }
};

// A request goes from the test over TLS to the proxy on proxyPort_, and from there to live_ on its
// own port. The service calls github_ through client_, while the test plays the browser and
// follows the redirects by hand. gtest builds a new fixture for each test, so each has its own
// directory and database.
class BehindProxy : public ::testing::TestWithParam<Proxy> {
 protected:
  void SetUp() override {
    // A missing proxy fails the test instead of skipping it. FAIL() returns from SetUp(), and
    // gtest then leaves out the test body but still runs TearDown().
    if (!fs::exists(GetParam().binary)) {
      FAIL() << GetParam().binary << " is missing: scripts/install-deps.sh installs it";
    }
    // Approves at once, with a fixed code and the state it was given, escaped again to stand as a
    // query value.
    github_.on("GET /login/oauth/authorize", [](const test::Received& r) {
      return test::redirectTo(queryParam(r.target, "redirect_uri") +
                              "?code=proxy-code&state=" + formEscape(queryParam(r.target, "state")));
    });
    github_.on("POST /login/oauth/access_token",
               test::Answer{.body = R"({"access_token":"gho_tok","token_type":"bearer"})"});
    github_.on("GET /user", test::Answer{.body = R"({"id":7,"login":"px","name":"Pat"})"});
    github_.on("GET /user/emails",
               test::Answer{.body = R"([{"email":"pat@example.com","primary":true,"verified":true}])"});

    // The service has to listen first: the proxy's configuration is written with live_.port().
    ASSERT_TRUE(live_.open(dir_.path() / "sync.db"));
    ASSERT_TRUE(live_.listen());
    proxyPort_ = test::freePort();
    origin_ = "https://127.0.0.1:" + std::to_string(proxyPort_);

    ServerOptions cfg;
    // The public origin, not the address the service listens on: signIn() checks that the
    // redirect_uri sent to the provider starts with it.
    cfg.BaseURL = origin_;
    cfg.Providers["github"] = NewGitHub(
        "gh-id", "gh-secret",
        GitHubEndpoints{github_.url("/login/oauth/authorize"),
                        github_.url("/login/oauth/access_token"), github_.url("/user"),
                        github_.url("/user/emails")},
        &client_);
    live_.start(std::move(cfg));
    live_.serve();

    // Written before the proxy starts, as it loads both files while starting.
    const test::ServerCert cert = test::issueServerCert(true);
    writeFile(dir_.path() / "cert.pem", cert.certPem);
    writeFile(dir_.path() / "key.pem", cert.keyPem);
    // Any name but "nginx" starts Caddy. An ASSERT in either helper returns only from that helper,
    // so this stays the last step of SetUp().
    GetParam().name == "nginx" ? startNginx() : startCaddy();
  }

  void TearDown() override {
    // Stopped before the service it forwards to; null if SetUp() failed before starting it.
    if (proxy_) proxy_->stop();
    live_.stop();
  }


  void startNginx() {
    std::string site = readFile(kSource / "deploy" / "nginx" / "vantrelle-sync.conf");
    // The patterns are literal text of the shipped file, so an edit to those lines there has to be
    // repeated here.
    swap(site, "server 127.0.0.1:8787;", "server 127.0.0.1:" + std::to_string(live_.port()) + ";");
    swap(site, "listen 443 ssl;", "listen 127.0.0.1:" + std::to_string(proxyPort_) + " ssl;");
    swap(site, "/etc/ssl/vantrelle-sync/fullchain.pem", (dir_.path() / "cert.pem").string());
    swap(site, "/etc/ssl/vantrelle-sync/privkey.pem", (dir_.path() / "key.pem").string());
    writeFile(dir_.path() / "site.conf", site);
    const std::string d = dir_.path().string();
    // The shipped file holds only what belongs inside http, so this wraps it in a complete
    // configuration. With "daemon off" nginx stays the child process that stop() ends, and the pid
    // and temporary paths keep its files in the test's directory. The notice level is needed for
    // the line waited for below.
    writeFile(dir_.path() / "nginx.conf",
              "daemon off;\nworker_processes 1;\npid " + d + "/nginx.pid;\n"
              "error_log stderr notice;\nevents { worker_connections 64; }\n"
              "http {\n  access_log off;\n  client_body_temp_path " + d + "/body;\n"
              "  proxy_temp_path " + d + "/proxy;\n  fastcgi_temp_path " + d + "/fastcgi;\n"
              "  uwsgi_temp_path " + d + "/uwsgi;\n  scgi_temp_path " + d + "/scgi;\n"
              "  include " + d + "/site.conf;\n}\n");
    proxy_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{GetParam().binary, "-p", d, "-e", "stderr", "-c",
                                 d + "/nginx.conf"},
        test::inheritedEnv({"PATH="}), dir_.path());
    // Logged once the listening sockets are open.
    ASSERT_TRUE(proxy_->waitFor("start worker process", 20s)) << proxy_->output();
  }

  void startCaddy() {
    std::string site = readFile(kSource / "deploy" / "caddy" / "Caddyfile");
    // Caddy wants its global options block ahead of the sites, so it goes in just before the
    // site's address. "admin off" keeps the admin endpoint's fixed port closed, and
    // skip_install_trust keeps Caddy from touching the system's trust store.
    swap(site, "sync.vantrelle.app {", "{\n\tadmin off\n\tskip_install_trust\n}\n\n" + origin_ + " {");
    swap(site, "reverse_proxy 127.0.0.1:8787 {",
         "reverse_proxy 127.0.0.1:" + std::to_string(live_.port()) + " {");
    swap(site, "/etc/ssl/vantrelle-sync/fullchain.pem", (dir_.path() / "cert.pem").string());
    swap(site, "/etc/ssl/vantrelle-sync/privkey.pem", (dir_.path() / "key.pem").string());
    writeFile(dir_.path() / "Caddyfile", site);
    const std::string d = dir_.path().string();
    std::vector<std::string> env = test::inheritedEnv({"PATH="});
    // Caddy keeps its data and saved configuration under these, so they point into the test's
    // directory.
    env.push_back("HOME=" + d);
    env.push_back("XDG_DATA_HOME=" + d + "/data");
    env.push_back("XDG_CONFIG_HOME=" + d + "/config");
    proxy_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{GetParam().binary, "run", "--adapter", "caddyfile", "--config",
                                 d + "/Caddyfile"},
        env, dir_.path());
    ASSERT_TRUE(proxy_->waitFor("serving initial configuration", 20s)) << proxy_->output();
  }

  // A request through the proxy from the loopback address `from`.
  HttpReply call(const std::string& from, const std::string& method, const std::string& path,
                 std::vector<std::string> headers = {}, const std::string& body = "") {
    return test::httpCall({.method = method,
                           .url = origin_ + path,
                           .headers = std::move(headers),
                           .body = body,
                           .sourceAddress = from,
                           .caFile = test::testCAFile()});
  }

  // The whole sign-in from `from`: three limited requests (start, callback, exchange).
  std::string signIn(const std::string& from) {
    HttpReply start = call(from, "GET", "/api/v1/auth/github/start?challenge=" + pkceChallenge(kVerifier));
    EXPECT_EQ(start.status, 302) << start.body;
    EXPECT_EQ(queryParam(start.header("Location"), "redirect_uri"),
              origin_ + "/api/v1/auth/github/callback");
    // Fetched straight from the fake provider, not through the proxy, so it spends none of the
    // limiter's budget.
    HttpReply page = test::httpCall({.url = start.header("Location"), .caFile = test::testCAFile()});
    EXPECT_EQ(page.status, 302);
    const std::string callback = page.header("Location");
    EXPECT_TRUE(callback.starts_with(origin_ + "/api/v1/auth/github/callback?")) << callback;
    // call() puts origin_ in front again, so only the path and query are passed on.
    HttpReply back = call(from, "GET", callback.substr(origin_.size()));
    EXPECT_EQ(back.status, 302) << back.body;
    // Taken from the service's own redirect, not the provider's; this is the one exchanged
    // together with the verifier.
    const std::string code = queryParam(back.header("Location"), "code");
    EXPECT_FALSE(code.empty()) << back.header("Location");
    HttpReply exchanged = call(from, "POST", "/api/v1/auth/exchange", {"Content-Type: application/json"},
                               R"({"code":")" + code + R"(","verifier":")" + std::string(kVerifier) +
                                   R"(","device":"behind-proxy"})");
    EXPECT_EQ(exchanged.status, 200) << exchanged.body;
    boost::system::error_code ec;
    const boost::json::value answer = boost::json::parse(exchanged.body, ec);
    // An empty result means no token; the callers assert on it, while the checks above have
    // already reported the step that failed.
    if (ec || !answer.is_object() || !answer.as_object().contains("token")) return {};
    return std::string(answer.at("token").as_string());
  }

  // Declared ahead of live_, as is client_, and so destroyed after it: the service holds a pointer
  // to client_ and calls github_.
  test::FakeServer github_{test::Tls::trusted};
  Outbound client_{OutboundOptions{.timeout = 10s, .caFile = test::testCAFile()}};
  test::TempDir dir_;
  test::LiveService live_;
  std::unique_ptr<ChildProcess> proxy_;
  std::uint16_t proxyPort_ = 0;
  std::string origin_;
};

TEST_P(BehindProxy, SignsInOverTls) {
  const std::string token = signIn("127.0.0.2");
  ASSERT_FALSE(token.empty());
  HttpReply me = call("127.0.0.2", "GET", "/api/v1/me", {"Authorization: Bearer " + token});
  EXPECT_EQ(me.status, 200) << me.body;
  EXPECT_NE(me.body.find(R"("email":"pat@example.com")"), std::string::npos) << me.body;
  // Set by the service, and has to come through the proxy unchanged.
  EXPECT_EQ(me.header("Cache-Control"), "no-store");
}

// Headers a client might send to be taken for another client; each value is new, so a proxy
// that let any of them through would hand the client a fresh budget every time.
std::vector<std::string> forged(int i) {
  const std::string n = std::to_string(i);
  // The shapes rotate: i = 27 gives 27 % 5 = 2, so "cf-connecting-ip: forged-27", a lower-case
  // spelling of the same header. The others cover a repeated header and a list with an empty first
  // entry. Since i becomes the last part of an address, it has to stay below 256.
  switch (i % 5) {
    case 0: return {"X-Forwarded-For: 127.0.1." + n};
    case 1: return {"CF-Connecting-IP: 127.0.2." + n};
    case 2: return {"cf-connecting-ip: forged-" + n};
    case 3: return {"X-Forwarded-For: forged-" + n, "X-Forwarded-For: 127.0.3." + n};
    default: return {"X-Forwarded-For: , forged-" + n, "CF-Connecting-IP: 127.0.4." + n};
  }
}

TEST_P(BehindProxy, ClientsAreLimitedByTheAddressTheProxySaw) {
  // 127.0.0.2 signs in (three hits of its 30), then spends the rest while forging its address.
  ASSERT_FALSE(signIn("127.0.0.2").empty());
  const std::string start = "/api/v1/auth/github/start";  // no challenge: 400, still a hit
  // 3 + 27 = 30 uses up the budget exactly, and every shape comes up at least five times. A 429 in
  // this loop would mean a hit was counted twice or the limit is lower.
  for (int i = 0; i < 27; ++i) {
    ASSERT_EQ(call("127.0.0.2", "GET", start, forged(i)).status, 400) << i;
  }
  // i = 27 is the 31st hit. Ten tries send each of the five shapes twice, and one believed header
  // would show as a 400.
  for (int i = 27; i < 37; ++i) {
    HttpReply refused = call("127.0.0.2", "GET", start, forged(i));
    EXPECT_EQ(refused.status, 429) << i << " " << forged(i).front();
    // The exact body shows that the refusal is the service's and not an error page of the proxy.
    EXPECT_EQ(refused.body, "{\"error\":\"请求过于频繁，请稍后再试\"}\n");
  }

  // 127.0.0.3 has a budget of its own, and cannot spend 127.0.0.2's by naming its address.
  EXPECT_EQ(call("127.0.0.3", "GET", start).status, 400);
  EXPECT_EQ(call("127.0.0.3", "GET", start, {"CF-Connecting-IP: 127.0.0.2"}).status, 400);
  EXPECT_EQ(call("127.0.0.3", "GET", start, {"X-Forwarded-For: 127.0.0.2"}).status, 400);
  EXPECT_FALSE(signIn("127.0.0.3").empty());
}

// Runs both tests against each proxy, with names such as
// Examples/BehindProxy.SignsInOverTls/nginx.
INSTANTIATE_TEST_SUITE_P(Examples, BehindProxy,
                         ::testing::Values(Proxy{"nginx", "/usr/sbin/nginx"},
                                           Proxy{"caddy", "/usr/bin/caddy"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vantrelle
