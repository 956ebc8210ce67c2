// The sign-in roads in a real browser: Debian's Chromium, driven by tests/browser/passkey.mjs
// through puppeteer-core, against the service in this process on http://localhost:PORT with a
// fake GitHub on loopback. The script signs in through GitHub's page, adds a passkey from a page
// of the service's origin (a virtual authenticator of the DevTools protocol holds it), signs
// out, and signs in again on the service's passkey page; this test then checks what the script
// reports against the service itself. On a failure the script leaves a screenshot, the page and
// its console log in build/browser-output/<test>/.
#include <signal.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../contract/child_process.hpp"
#include "../contract/http_client.hpp"
#include "api/relying_party.hpp"
#include "fake_server.hpp"
#include "live_service.hpp"
#include "query_param.hpp"
#include "providers/outbound.hpp"
#include "providers/providers.hpp"
#include "test_db.hpp"

namespace vantrelle {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using test::queryParam;
using test::ChildProcess;
using test::HttpReply;

const fs::path kSource = VANTRELLE_SOURCE_DIR;
const fs::path kScript = kSource / "tests" / "browser" / "passkey.mjs";
const fs::path kPuppeteer = kSource / "node_modules" / "puppeteer-core" / "package.json";
const fs::path kChromium = "/usr/bin/chromium";
const fs::path kOutput = VANTRELLE_BROWSER_OUTPUT;

// The line of `output` that starts with `prefix`, without it; empty when there is none.
std::string lineAfter(const std::string& output, std::string_view prefix) {
  std::size_t at = 0;
  while (at < output.size()) {
    const std::size_t end = std::min(output.find('\n', at), output.size());
    const std::string_view line(output.data() + at, end - at);
    if (line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
    at = end + 1;
  }
  return {};
}

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kChromium)) {
      GTEST_SKIP() << kChromium << " is missing: scripts/install-deps.sh installs it";
    }
    if (!fs::exists(kPuppeteer)) {
      GTEST_SKIP() << "puppeteer-core is missing: run `npm ci` in " << kSource
                   << " (scripts/test.sh does)";
    }
    // GitHub's page sends the browser straight back to the callback with a code.
    github_.on("GET /login/oauth/authorize", [](const test::Received& r) {
      return test::redirectTo(queryParam(r.target, "redirect_uri") + "?code=browser-code&state=" +
                              formEscape(queryParam(r.target, "state")));
    });
    github_.on("POST /login/oauth/access_token",
               test::Answer{.body = R"({"access_token":"gho_tok","token_type":"bearer"})"});
    github_.on("GET /user", test::Answer{.body = R"({"id":4242,"login":"octo","name":"Mona"})"});
    github_.on("GET /user/emails",
               test::Answer{.body = R"([{"email":"mona@example.com","primary":true,"verified":true}])"});

    ASSERT_TRUE(live_.open(dir_.path() / "sync.db"));
    ASSERT_TRUE(live_.listen());
    base_ = "http://localhost:" + std::to_string(live_.port());
    ServerOptions cfg;
    cfg.BaseURL = base_;
    auto relyingParty = relyingPartyOf(base_, "");
    ASSERT_TRUE(relyingParty) << relyingParty.error().message;
    cfg.Passkeys = std::move(*relyingParty);
    cfg.Providers["github"] = NewGitHub(
        "gh-id", "gh-secret",
        GitHubEndpoints{github_.url("/login/oauth/authorize"),
                        github_.url("/login/oauth/access_token"), github_.url("/user"),
                        github_.url("/user/emails")},
        &client_);
    live_.start(std::move(cfg));
    live_.serve();
  }

  void TearDown() override { live_.stop(); }

  // Runs the script to its end (it bounds itself to 90 s; this waits a little longer) and
  // answers its result, or null after a failure was recorded.
  bj::value drive() {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const fs::path out = kOutput / name;
    std::error_code ignored;
    fs::remove_all(out, ignored);
    const fs::path profile = dir_.path() / "profile";
    const std::vector<std::string> argv = {
        "node",      kScript.string(),   "--base",    base_,           "--provider", "github",
        "--chromium", kChromium.string(), "--profile", profile.string(), "--out",     out.string()};
    // Only what node and Chromium need: none of this process's sanitizer settings, and a home
    // of the test's own, so that nothing of the user's profile or caches is read or written.
    std::vector<std::string> env = test::inheritedEnv({"PATH="});
    const std::string home = (dir_.path() / "home").string();
    fs::create_directories(home);
    for (const std::string_view v : {"HOME=", "XDG_CONFIG_HOME=", "XDG_CACHE_HOME="}) {
      env.push_back(std::string(v) + home);
    }
    env.emplace_back("NO_COLOR=1");
    ChildProcess script(argv, env, kSource);
    const int status = script.wait(105s);
    if (status == -1) script.stop();
    const std::string output = script.output();
    leftRunning(lineAfter(output, "browser pid "), profile);
    EXPECT_EQ(status, 0) << "the browser script failed; screenshots in " << out << ":\n" << output;
    bj::error_code ec;
    const bj::value result = bj::parse(lineAfter(output, "result "), ec);
    if (status != 0) return nullptr;
    if (ec || !result.is_object()) {
      ADD_FAILURE() << "no result from the script:\n" << output;
      return nullptr;
    }
    return result;
  }

  // The script ends Chromium whatever happened; a browser of this test's profile still running
  // is a fault of the script, and is ended here by its PID.
  static void leftRunning(const std::string& pidText, const fs::path& profile) {
    ASSERT_FALSE(pidText.empty()) << "the script never started the browser";
    const pid_t pid = std::stoi(pidText);
    std::ifstream in("/proc/" + pidText + "/cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(profile.string()) != std::string::npos) {
      kill(pid, SIGKILL);
      ADD_FAILURE() << "Chromium (PID " << pid << ") was still running after the script";
    }
  }

  HttpReply call(const std::string& method, const std::string& path, const std::string& token) {
    return test::httpCall({.method = method,
                           .url = "http://127.0.0.1:" + std::to_string(live_.port()) + path,
                           .headers = {"Authorization: Bearer " + token}});
  }

  test::FakeServer github_{test::Tls::none};
  Outbound client_{OutboundOptions{.timeout = 10s, .caFile = {}}};
  test::TempDir dir_;
  test::LiveService live_;
  std::string base_;
};

// Both ceremonies in the browser: a passkey made in a page of the service's origin for the
// user GitHub signed in, then, signed out, the service's own page signs that user in with it.
TEST_F(BrowserTest, SignsInWithAPasskeyAddedAfterAProviderSignIn) {
  const bj::value result = drive();
  ASSERT_TRUE(result.is_object());
  // GitHub's road: the adapter redeemed the code that the fake's page handed the browser.
  const bj::object& user = result.at("providerUser").as_object();
  EXPECT_EQ(user.at("email"), "mona@example.com");
  EXPECT_EQ(user.at("providers"), bj::array{"github"});
  bool redeemed = false;
  for (const test::Received& r : github_.requests()) {
    if (r.method == "POST" && r.path() == "/login/oauth/access_token") {
      redeemed = r.body.find("code=browser-code") != std::string::npos;
    }
  }
  EXPECT_TRUE(redeemed);

  // The creation options named this origin's host and a user handle that is not the user id.
  const bj::object& options = result.at("passkey").at("options").as_object();
  EXPECT_EQ(options.at("rp").at("id"), "localhost");
  EXPECT_NE(options.at("user").at("id"), user.at("id"));

  // The provider's session was ended before; the passkey's is the same user's.
  EXPECT_EQ(call("GET", "/api/v1/me", std::string(result.at("providerToken").as_string())).status,
            401);
  const std::string token(result.at("passkeyToken").as_string());
  const HttpReply me = call("GET", "/api/v1/me", token);
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(bj::parse(me.body), bj::value(user));
  EXPECT_EQ(result.at("passkeyUser"), bj::value(user));

  // The one passkey of the user, as registered and now used.
  const HttpReply listed = call("GET", "/api/v1/passkeys", token);
  ASSERT_EQ(listed.status, 200) << listed.body;
  const bj::value passkeys = bj::parse(listed.body).at("passkeys");
  ASSERT_EQ(passkeys.as_array().size(), 1u) << listed.body;
  EXPECT_EQ(passkeys.at(0).at("id"), result.at("passkey").at("id"));
  EXPECT_EQ(passkeys.at(0).at("label"), "Browser test");
  EXPECT_FALSE(passkeys.at(0).at("lastUsedAt").is_null()) << listed.body;

  // The page's requests: itself, then the form post that was answered with the hand-back.
  std::vector<std::string> paths;
  for (const bj::value& url : result.at("pageRequests").as_array()) {
    const std::string_view u = url.as_string();
    paths.emplace_back(u.substr(0, u.find('?')).substr(u.starts_with(base_) ? base_.size() : 0));
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/api/v1/auth/passkey/start",
                                             "/api/v1/auth/passkey/callback",
                                             "vantrelle://auth/callback"}));
}

}  // namespace
}  // namespace vantrelle
