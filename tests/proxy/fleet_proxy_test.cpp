// The two-instance example of deploy/fleet/: nginx started with the shipped file (ports and
// certificate paths swapped for the test's), its upstream two service instances on one
// PostgreSQL database, each as the entry point wires it (the sign-in limiter shared through
// the store). A sign-in, a stream of settings writes and two event streams go through nginx
// while one instance is stopped and started again: nothing acknowledged is lost, and the
// streams end with their instance and catch up once they reconnect.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../contract/child_process.hpp"
#include "../contract/http_client.hpp"
#include "api/pkce.hpp"
#include "api/server.hpp"
#include "fake_server.hpp"
#include "http/http_server.hpp"
#include "pg_server.hpp"
#include "query_param.hpp"
#include "providers/outbound.hpp"
#include "deploy_example.hpp"
#include "read_to_end.hpp"
#include "store/postgres.hpp"
#include "store/store_queue.hpp"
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
constexpr std::string_view kVerifier = "fleet-test-verifier-0123456789-abcdefghijklmnopq";

// The settings of an environment file: VARIABLE=value lines, comments left out.
std::map<std::string, std::string> envFile(const fs::path& path) {
  std::map<std::string, std::string> vars;
  std::istringstream lines(readFile(path));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return vars;
}

// One service instance in the test process on a fixed loopback port, started and stopped as
// the binary would be: stop() ends its event streams, gives requests in progress their grace
// and closes its store; start() opens everything anew on the same port.
class Instance {
 public:
  Instance(std::string db, std::uint16_t port) : db_(std::move(db)), port_(port) {}
  ~Instance() { stop(); }

  [[nodiscard]] bool start(ServerOptions options) {
    auto opened = OpenPostgresStore(db_, {}, PostgresOptions{.poolSize = 4});
    if (!opened) {
      ADD_FAILURE() << "open: " << opened.error().message;
      return false;
    }
    store_ = std::move(*opened);
    queue_ = std::make_unique<StoreQueue>(*store_);
    options.SharedLimiter = true;
    server_ = std::make_unique<Server>(std::move(options), *queue_);
    http_ = std::make_unique<HttpServer>(
        [this](Request& r, Response& w) { return server_->ServeHTTP(r, w); },
        [this](Request& r) { return server_->bodyLimit(r); }, HttpServerOptions{},
        [this](Request& r) { return server_->admit(r); });
    const Status bound = http_->listen("127.0.0.1:" + std::to_string(port_));
    if (!bound) {
      ADD_FAILURE() << "listen on " << port_ << ": " << bound.error().message;
      return false;
    }
    serving_ = std::async(std::launch::async, [this] { return http_->serve(); });
    return true;
  }

  void stop() {
    if (!serving_.valid()) return;
    server_->closeEventStreams();
    http_->shutdown(2s);
    EXPECT_TRUE(serving_.get());
    EXPECT_TRUE(queue_->close());
    // The HTTP server's loops go before the Server their handlers call.
    http_.reset();
    server_.reset();
    queue_.reset();
    store_.reset();
  }

 private:
  const std::string db_;
  const std::uint16_t port_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<StoreQueue> queue_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<HttpServer> http_;
  std::future<Status> serving_;
};

// An event stream client as an app runs it: reads the stream through the proxy, and when it
// ends (or reconnect() is asked for) connects again with the Last-Event-ID it saw last. The
// It keeps the versions it saw, in order, and how many times its stream ended by itself.
class StreamClient {
 public:
  StreamClient(std::string url, std::string token)
      : url_(std::move(url)), token_(std::move(token)) {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~StreamClient() { thread_.request_stop(); }

  void reconnect() { reconnect_ = true; }
  // Waits until version `v` has been seen; false after `limit`.
  bool waitFor(std::int64_t v, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (last_ >= v) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::vector<std::int64_t> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int ended() const { return ended_; }

 private:
  struct Transfer {
    StreamClient* self;
    std::stop_token stop;
    std::string pending;
  };

  void run(std::stop_token stop) {
    // Bounded: at most 50 connections, none longer than 30 s.
    for (int attempt = 0; attempt < 50 && !stop.stop_requested(); ++attempt) {
      CURL* curl = curl_easy_init();
      curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + token_).c_str());
      // From the first connection on, so that each one starts with the newest version stored.
      headers = curl_slist_append(headers, ("Last-Event-ID: " + std::to_string(last_)).c_str());
      Transfer transfer{this, stop, {}};
      curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
      curl_easy_setopt(curl, CURLOPT_CAINFO, test::testCAFile().c_str());
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(
          curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
            auto* t = static_cast<Transfer*>(out);
            t->pending.append(data, size * n);
            t->self->parse(t->pending);
            return size * n;
          });
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
      curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(
          curl, CURLOPT_XFERINFOFUNCTION,
          +[](void* out, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
            auto* t = static_cast<Transfer*>(out);
            return t->stop.stop_requested() || t->self->reconnect_.exchange(false);
          });
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
      const CURLcode done = curl_easy_perform(curl);
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      curl_slist_free_all(headers);
      curl_easy_cleanup(curl);
      // The server ended a stream it had answered 200: its instance stopped.
      if (done == CURLE_OK && status == 200) ++ended_;
      if (!stop.stop_requested()) std::this_thread::sleep_for(50ms);
    }
  }

  // Takes the complete events out of `pending`, noting each id.
  void parse(std::string& pending) {
    for (std::size_t end = pending.find("\n\n"); end != std::string::npos;
         end = pending.find("\n\n")) {
      const std::string event = pending.substr(0, end);
      pending.erase(0, end + 2);
      const std::size_t id = event.find("id: ");
      if (id == std::string::npos) continue;
      const std::int64_t version = std::stoll(event.substr(id + 4));
      std::lock_guard lock(mu_);
      seen_.push_back(version);
      last_ = version;
    }
  }

  const std::string url_;
  const std::string token_;
  std::atomic<std::int64_t> last_{0};
  std::atomic<bool> reconnect_{false};
  std::atomic<int> ended_{0};
  std::mutex mu_;
  std::vector<std::int64_t> seen_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

class FleetBehindNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/sbin/nginx"))
      FAIL() << "nginx is missing: scripts/install-deps.sh installs it";
    github_.on("GET /login/oauth/authorize", [](const test::Received& r) {
      return test::redirectTo(queryParam(r.target, "redirect_uri") + "?code=fleet-code&state=" +
                              formEscape(queryParam(r.target, "state")));
    });
    github_.on("POST /login/oauth/access_token",
               test::Answer{.body = R"({"access_token":"gho_tok","token_type":"bearer"})"});
    github_.on("GET /user", test::Answer{.body = R"({"id":8,"login":"fl","name":"Flo"})"});
    github_.on(
        "GET /user/emails",
        test::Answer{.body = R"([{"email":"flo@example.com","primary":true,"verified":true}])"});

    proxyPort_ = test::freePort();
    origin_ = "https://127.0.0.1:" + std::to_string(proxyPort_);
    db_ = test::PgServer::shared().freshDatabase();
    // Each instance keeps its port across restarts, as nginx's upstream names it.
    for (int i = 0; i < 2; ++i) {
      const std::uint16_t port = test::freePort();
      ports_.push_back(port);
      instances_.push_back(std::make_unique<Instance>(db_, port));
      ASSERT_TRUE(instances_.back()->start(options()));
    }

    const test::ServerCert cert = test::issueServerCert(true);
    writeFile(dir_.path() / "cert.pem", cert.certPem);
    writeFile(dir_.path() / "key.pem", cert.keyPem);
    startNginx();
  }

  void TearDown() override {
    if (proxy_ && HasFailure()) std::fprintf(stderr, "NGINX %s\n", proxy_->output().c_str());
    if (proxy_) proxy_->stop();
    for (auto& instance : instances_) instance->stop();
  }

  ServerOptions options() {
    ServerOptions cfg;
    cfg.BaseURL = origin_;
    cfg.Providers["github"] =
        NewGitHub("gh-id", "gh-secret",
                  GitHubEndpoints{github_.url("/login/oauth/authorize"),
                                  github_.url("/login/oauth/access_token"), github_.url("/user"),
                                  github_.url("/user/emails")},
                  &client_);
    return cfg;
  }

  void startNginx() {
    std::string site = readFile(kSource / "deploy" / "fleet" / "nginx.conf");
    swap(site, "server 127.0.0.1:8787 ", "server 127.0.0.1:" + std::to_string(ports_[0]) + " ");
    swap(site, "server 127.0.0.1:8788 ", "server 127.0.0.1:" + std::to_string(ports_[1]) + " ");
    swap(site, "listen 443 ssl;", "listen 127.0.0.1:" + std::to_string(proxyPort_) + " ssl;");
    swap(site, "/etc/ssl/vantrelle-sync/fullchain.pem", (dir_.path() / "cert.pem").string());
    swap(site, "/etc/ssl/vantrelle-sync/privkey.pem", (dir_.path() / "key.pem").string());
    writeFile(dir_.path() / "site.conf", site);
    const std::string d = dir_.path().string();
    writeFile(dir_.path() / "nginx.conf",
              "daemon off;\nworker_processes 1;\npid " + d +
                  "/nginx.pid;\n"
                  "error_log stderr notice;\nevents { worker_connections 64; }\n"
                  "http {\n  access_log off;\n  client_body_temp_path " +
                  d +
                  "/body;\n"
                  "  proxy_temp_path " +
                  d + "/proxy;\n  fastcgi_temp_path " + d +
                  "/fastcgi;\n"
                  "  uwsgi_temp_path " +
                  d + "/uwsgi;\n  scgi_temp_path " + d +
                  "/scgi;\n"
                  "  include " +
                  d + "/site.conf;\n}\n");
    proxy_ =
        std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/sbin/nginx", "-p", d, "-e",
                                                                "stderr", "-c", d + "/nginx.conf"},
                                       test::inheritedEnv({"PATH="}), dir_.path());
    ASSERT_TRUE(proxy_->waitFor("start worker process", 20s)) << proxy_->output();
  }

  HttpReply call(const std::string& method, const std::string& path,
                 std::vector<std::string> headers = {}, const std::string& body = "") {
    return test::httpCall({.method = method,
                           .url = origin_ + path,
                           .headers = std::move(headers),
                           .body = body,
                           .sourceAddress = "127.0.0.2",
                           .caFile = test::testCAFile()});
  }

  // The whole sign-in through nginx: start, the provider's page, callback and exchange.
  std::string signIn() {
    HttpReply start =
        call("GET", "/api/v1/auth/github/start?challenge=" + pkceChallenge(kVerifier));
    EXPECT_EQ(start.status, 302) << start.body;
    HttpReply page =
        test::httpCall({.url = start.header("Location"), .caFile = test::testCAFile()});
    EXPECT_EQ(page.status, 302);
    const std::string callback = page.header("Location");
    EXPECT_TRUE(callback.starts_with(origin_ + "/api/v1/auth/github/callback?")) << callback;
    HttpReply back = call("GET", callback.substr(std::min(origin_.size(), callback.size())));
    EXPECT_EQ(back.status, 302) << back.body;
    const std::string code = queryParam(back.header("Location"), "code");
    HttpReply exchanged = call("POST", "/api/v1/auth/exchange", {"Content-Type: application/json"},
                               R"({"code":")" + code + R"(","verifier":")" +
                                   std::string(kVerifier) + R"(","device":"fleet"})");
    EXPECT_EQ(exchanged.status, 200) << exchanged.body;
    boost::system::error_code ec;
    const boost::json::value answer = boost::json::parse(exchanged.body, ec);
    if (ec || !answer.is_object() || !answer.as_object().contains("token")) return {};
    return std::string(answer.at("token").as_string());
  }

  test::FakeServer github_{test::Tls::trusted};
  Outbound client_{OutboundOptions{.timeout = 10s, .caFile = test::testCAFile()}};
  test::TempDir dir_;
  std::string db_;
  std::vector<std::uint16_t> ports_;
  std::vector<std::unique_ptr<Instance>> instances_;
  std::unique_ptr<ChildProcess> proxy_;
  std::uint16_t proxyPort_ = 0;
  std::string origin_;
};

// The example's two environment files are one instance's settings twice, each listening where
// the upstream looks for it, on one PostgreSQL database.
TEST(FleetExample, TheEnvironmentFilesDifferOnlyInTheAddressNginxNames) {
  const fs::path dir = kSource / "deploy" / "fleet";
  auto a = envFile(dir / "instance-a.env"), b = envFile(dir / "instance-b.env");
  const std::string site = readFile(dir / "nginx.conf");
  for (const auto* vars : {&a, &b}) {
    ASSERT_TRUE(vars->contains("SYNC_LISTEN"));
    EXPECT_NE(site.find("server " + vars->at("SYNC_LISTEN") + " "), std::string::npos)
        << vars->at("SYNC_LISTEN");
    EXPECT_TRUE(isPostgresURI(vars->contains("SYNC_DB") ? vars->at("SYNC_DB") : ""));
  }
  EXPECT_NE(a.at("SYNC_LISTEN"), b.at("SYNC_LISTEN"));
  a.erase("SYNC_LISTEN");
  b.erase("SYNC_LISTEN");
  EXPECT_EQ(a, b);
}

TEST_F(FleetBehindNginx, WritesAndStreamsGoOnWhileAnInstanceRestarts) {
  const std::string token = signIn();
  ASSERT_FALSE(token.empty());
  const std::string auth = "Authorization: Bearer " + token;
  // Two streams: nginx gives the second to the instance without one, so one is on each.
  StreamClient first(origin_ + "/api/v1/settings/events", token);
  std::this_thread::sleep_for(300ms);
  StreamClient second(origin_ + "/api/v1/settings/events", token);
  std::this_thread::sleep_for(300ms);

  // Sequential writes, each retried until acknowledged (at most 20 tries); instance 0 stops
  // after the 20th acknowledgement and comes back after the 40th.
  std::vector<std::int64_t> versions;
  for (int n = 1; n <= 60; ++n) {
    if (n == 21) instances_[0]->stop();
    if (n == 41) {
      ASSERT_TRUE(instances_[0]->start(options()));
    }
    for (int attempt = 0;; ++attempt) {
      ASSERT_LT(attempt, 20) << "write " << n << " never acknowledged";
      HttpReply put = call("PUT", "/api/v1/settings", {auth, "Content-Type: application/json"},
                           R"({"document":{"n":)" + std::to_string(n) + R"(},"device":"d"})");
      if (put.status == 200) {
        versions.push_back(std::stoll(put.header("ETag").substr(1)));
        break;
      }
      EXPECT_TRUE(put.status == 502 || put.status == 500) << put.status << " " << put.body;
      std::this_thread::sleep_for(50ms);
    }
  }
  // Every acknowledged write is stored, in order: each has a later version than the one
  // before, and the last is what is read back.
  for (std::size_t i = 1; i < versions.size(); ++i) ASSERT_LT(versions[i - 1], versions[i]) << i;
  HttpReply read = call("GET", "/api/v1/settings", {auth});
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.header("ETag"), "\"" + std::to_string(versions.back()) + "\"");
  EXPECT_NE(read.body.find(R"("document":{"n":60})"), std::string::npos) << read.body;

  // The stream on the stopped instance ended with it, and its client came back through
  // nginx. Reconnecting now, each stream catches up on the newest version from the store,
  // whichever instance it reaches.
  EXPECT_GE(first.ended() + second.ended(), 1);
  for (StreamClient* stream : {&first, &second}) {
    stream->reconnect();
    EXPECT_TRUE(stream->waitFor(versions.back(), 10s));
    const std::vector<std::int64_t> seen = stream->seen();
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]) << i;
  }
  // The sign-in limiter counted the sign-in's three hits in the shared table.
  EXPECT_EQ(test::RawPg(db_).value("SELECT cardinality(hits_us) FROM sign_in_hits"), "3");
}

}  // namespace
}  // namespace vantrelle
