// The service against its API document, api/openapi.yaml: the routes the router registers are
// the routes the document describes, and every documented answer, errors included, is produced
// by the built binary and passes through Prism's validating proxy, which checks each request
// and each answer against the document and turns any violation into an error answer.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "core/cbor.hpp"
#include "soft_authenticator.hpp"
#include "core/crypto.hpp"
#include "api/pkce.hpp"
#include "api/server.hpp"
#include "http_client.hpp"
#include "read_to_end.hpp"
#include "test_db.hpp"

namespace vantrelle {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::HttpReply;
using test::readFile;
using test::writeFile;

// The definitions below are built from kSource and run in the order they stand here, so it has to
// stay first. Absolute paths let the test run from whatever working directory the runner chose.
const fs::path kSource = VANTRELLE_SOURCE_DIR;
const fs::path kDocument = kSource / "api" / "openapi.yaml";
const fs::path kPrism = kSource / "node_modules" / "@stoplight" / "prism-cli" / "dist" / "index.js";
const fs::path kRedocly = kSource / "node_modules" / ".bin" / "redocly";
// Loaded into Prism's own node process by `--require` in startPrism, ahead of Prism's entry
// script.
const fs::path kForwarding = kSource / "tests" / "contract" / "prism_forwarding.cjs";

// The document spells methods in lower case and requests need them in upper case: "get" becomes
// "GET". The cast to unsigned char is needed because std::toupper is undefined for negative
// values, which a plain char can hold.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Node tools get a nearly empty environment, so settings in the developer's shell cannot change a
// run. Colours are off because waitFor searches the output for plain text, which escape codes
// could split.
std::vector<std::string> nodeEnv() {
  std::vector<std::string> env = test::inheritedEnv({"PATH=", "HOME="});
  env.emplace_back("REDOCLY_TELEMETRY=off");
  env.emplace_back("REDOCLY_SUPPRESS_UPDATE_NOTICE=true");
  env.emplace_back("NO_COLOR=1");
  env.emplace_back("FORCE_COLOR=0");
  return env;
}

// The npm tooling is installed by `npm ci` (scripts/test.sh); without it the check cannot run,
// and that is a failure, not a reason to skip.
::testing::AssertionResult toolingInstalled() {
  for (const fs::path& p : {kPrism, kRedocly}) {
    // fs::exists follows symbolic links, so an entry under .bin that points to a removed package
    // counts as missing too.
    if (!fs::exists(p)) {
      return ::testing::AssertionFailure()
             << p << " is missing: run `npm ci` in " << kSource << " (scripts/test.sh does)";
    }
  }
  return ::testing::AssertionSuccess();
}

// One operation of the document.
struct Operation {
  // The operationId: the key in Document::byId and the name by which the tests pass an operation
  // to send().
  std::string id;
  std::string method;  // upper case
  std::string path;    // the template, "/api/v1/auth/{provider}/start"
  // The response codes listed for this operation. send() checks each reply against them, and the
  // coverage loops walk them to find answers that were not produced.
  std::set<int> statuses;
};

// `paths` is kept apart from `byId` because several operations share one path and the refusal test
// walks each path once. `root` stays for that test as well, which reads the shared schemas and
// responses out of it.
struct Document {
  std::map<std::string, Operation> byId;
  std::set<std::string> paths;
  bj::value root;  // the whole bundled document
};

// The document, bundled to JSON by Redocly (the same parser the lint uses).
Document loadDocument(const fs::path& yaml, const fs::path& dir) {
  Document doc;
  const fs::path out = dir / "openapi.json";
  {
    // The inner block ends the child before its file is read. wait() gives -1 when the tool did
    // not start or still runs after 60 seconds; the check then fails, but loading goes on and the
    // parse below decides what is returned.
    ChildProcess bundle({kRedocly.string(), "bundle", yaml.string(), "--ext", "json", "-o",
                         out.string()},
                        nodeEnv(), kSource);
    EXPECT_EQ(bundle.wait(60s), 0) << bundle.output();
  }
  bj::error_code ec;
  const bj::value root = bj::parse(readFile(out), ec);
  // The caller gets an empty Document here, not an exception, which is why each caller asserts
  // that `byId` is not empty before it goes on.
  if (ec || !root.is_object()) {
    ADD_FAILURE() << "bundled document is not JSON: " << ec.message();
    return doc;
  }
  // A path item may also hold keys that are not methods, such as "parameters" or "summary". Only
  // these names are read as operations; the rest are skipped.
  static const std::set<std::string> kMethods = {"get", "head", "post", "put",
                                                 "delete", "patch", "options", "trace"};
  doc.root = root;
  for (const auto& [path, item] : root.at("paths").as_object()) {
    doc.paths.insert(std::string(path));
    for (const auto& [method, op] : item.as_object()) {
      if (!kMethods.contains(std::string(method))) continue;
      Operation operation{std::string(op.at("operationId").as_string()), upper(std::string(method)),
                          std::string(path), {}};
      for (const auto& [status, response] : op.at("responses").as_object()) {
        // Response keys have to be exact codes: "404" becomes 404, while a key such as "default"
        // would make std::stoi throw.
        operation.statuses.insert(std::stoi(std::string(status)));
      }
      EXPECT_FALSE(doc.byId.contains(operation.id)) << "operationId twice: " << operation.id;
      // operator[] copies the id as its key before the assignment moves the operation, so the key
      // is intact. After a duplicate has been reported above, the later operation takes the place
      // of the earlier one.
      doc.byId[operation.id] = std::move(operation);
    }
  }
  return doc;
}

// "METHOD /path" of every route the router registers, with HEAD wherever GET is.
std::set<std::string> servedRoutes() {
  // The routes come from the source text, not from a running router. A route counts only when it
  // is written as a literal handle("METHOD /path") in one of these two files; one built from
  // variables, or registered in another file, would be missed here.
  std::set<std::string> routes;
  // The table proper, and the passkey routes it adds when passkeys are on.
  const std::string source = readFile(kSource / "server" / "sync" / "api" / "server.cpp") +
                             readFile(kSource / "server" / "sync" / "api" / "passkeys.cpp");
  // Group 1 is the method and group 2 the path up to the closing quote: handle("GET /api/v1/me"
  // adds "GET /api/v1/me" and "HEAD /api/v1/me". The iterator keeps a pointer to the regex and to
  // the text, so both must outlive the loop.
  static const std::regex kRoute(R"re(\bhandle\("([A-Z]+) (/[^"]*)")re");
  for (auto it = std::sregex_iterator(source.begin(), source.end(), kRoute);
       it != std::sregex_iterator(); ++it) {
    routes.insert((*it)[1].str() + " " + (*it)[2].str());
    if ((*it)[1].str() == "GET") routes.insert("HEAD " + (*it)[2].str());
  }
  return routes;
}

// Whether a concrete path fills in a template ("{name}" stands for one non-empty segment).
bool fills(std::string_view concrete, std::string_view pattern) {
  // Both strings are consumed one segment at a time, each segment keeping its leading slash.
  // "/github" meets "/{provider}" and passes, "/start" must equal "/start", and if one side runs
  // out first the paths differ in length and do not match. The caller has to cut off a query
  // beforehand.
  while (!concrete.empty() || !pattern.empty()) {
    if (concrete.empty() || pattern.empty()) return false;
    // The search starts at 1 to skip the slash that begins the segment; from 0 it would find that
    // slash and give an empty segment.
    const std::size_t a = concrete.find('/', 1);
    const std::size_t b = pattern.find('/', 1);
    const std::string_view segment = concrete.substr(0, a);
    const std::string_view want = pattern.substr(0, b);
    // The shortest placeholder is "/{x}", four characters, so "/{}" is compared as literal text.
    const bool wildcard = want.size() > 3 && want[1] == '{' && want.back() == '}';
    // A value needs at least one character after its slash: "/api/v1/devices/" leaves the segment
    // "/" of size 1 and does not fill "/api/v1/devices/{id}".
    if (wildcard ? segment.size() < 2 : segment != want) return false;
    // substr throws when its start lies past the end, so the last segment, where find gave npos,
    // has to be turned into an empty view by hand.
    concrete = a == std::string_view::npos ? std::string_view{} : concrete.substr(a);
    pattern = b == std::string_view::npos ? std::string_view{} : pattern.substr(b);
  }
  return true;
}

// Compares three lists of "METHOD /path" as sets: the document, the registrations in the source
// and the README table. A route missing on either side fails, so adding one means changing all
// three. The HEAD twin of a GET is derived for the source and the README, but the document has to
// list it as an operation of its own.
TEST(Contract, DocumentedRoutesAreTheRoutesTheServiceServes) {
  ASSERT_TRUE(toolingInstalled());
  test::TempDir dir;
  const Document doc = loadDocument(kDocument, dir.path());
  // Stops here when the document could not be loaded, so that the comparison does not report each
  // route as undocumented.
  ASSERT_FALSE(doc.byId.empty());

  // Only served operations: the router's refusals are shared responses, not operations.
  std::set<std::string> documented;
  for (const auto& [id, op] : doc.byId) {
    documented.insert(op.method + " " + op.path);
    EXPECT_NE(op.statuses, std::set<int>{405}) << id << " is a refusal, not an operation";
  }
  EXPECT_EQ(documented, servedRoutes());

  // The README's route table names the same routes.
  std::set<std::string> readme;
  const std::string text = readFile(kSource / "README.md");
  // The third group swallows a query shown in the table, so a cell with `GET
  // /api/v1/devices?limit=3` counts as GET /api/v1/devices. Only rows whose path starts with /api/
  // are picked up.
  static const std::regex kRow(R"re(\| `([A-Z]+) (/api/[^`?]*)(\?[^`]*)?` \|)re");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kRow);
       it != std::sregex_iterator(); ++it) {
    readme.insert((*it)[1].str() + " " + (*it)[2].str());
    if ((*it)[1].str() == "GET") readme.insert("HEAD " + (*it)[2].str());
  }
  EXPECT_EQ(readme, servedRoutes());
}

// The built service with GitHub configured (dummy credentials: start only builds a URL) and
// Prism's validating proxy in front of it.
class ThroughPrism : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body but still run TearDown, so service_
  // and prism_ may be null there. The service is started and seen listening before Prism is
  // pointed at it.
  void SetUp() override {
    ASSERT_TRUE(toolingInstalled());
    doc_ = loadDocument(kDocument, dir_.path());
    ASSERT_FALSE(doc_.byId.empty());

    // Kept in a member because the refusal test calls the service directly and the last test
    // starts a second Prism in front of the same service.
    servicePort_ = test::freePort();
    const std::uint16_t servicePort = servicePort_;
    // The environment is built from nothing but these prefixes, so SYNC_ or GITHUB_ variables of
    // the developer's shell do not reach the service. The sanitizer options pass through so that
    // an instrumented binary runs with the same settings as the test.
    std::vector<std::string> env = test::inheritedEnv({"PATH=", "ASAN_", "UBSAN_", "TSAN_"});
    env.push_back("SYNC_LISTEN=127.0.0.1:" + std::to_string(servicePort));
    // The tests open this same file through RawDb while the service runs, to seed rows and to
    // provoke store failures.
    env.push_back("SYNC_DB=" + (dir_.path() / "sync.db").string());
    // The public address differs from the one listened on. The passkey test depends on it: its
    // origin is this URL and its relying party id is the host in it.
    env.push_back("SYNC_BASE_URL=https://sync.example.test");
    env.push_back("GITHUB_CLIENT_ID=contract-client");
    env.push_back("GITHUB_CLIENT_SECRET=contract-secret");
    env.push_back("SYNC_PASSKEYS=on");
    service_ = std::make_unique<ChildProcess>(std::vector<std::string>{VANTRELLE_BINARY}, env,
                                              dir_.path());
    // This text must match the line the service prints once it listens. If the process ends early,
    // waitFor returns before the 20 seconds are up, and its output becomes the failure message.
    ASSERT_TRUE(service_->waitFor("vantrelle-sync 监听", 20s)) << service_->output();
    startPrism(kDocument, servicePort);
  }

  void startPrism(const fs::path& document, std::uint16_t servicePort) {
    // Each start takes a new port, so starting again does not depend on the previous one being
    // released. A test that wants another document stops the running Prism first and then calls
    // this.
    prismPort_ = test::freePort();
    // With `--errors` a violation becomes an error reply instead of being only reported beside the
    // service's answer; the last test relies on that. The upstream URL names the service's
    // loopback port, not its public address.
    prism_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"node", "--require", kForwarding.string(), kPrism.string(),
                                 "proxy", "--errors", "--host", "127.0.0.1", "--port",
                                 std::to_string(prismPort_), document.string(),
                                 "http://127.0.0.1:" + std::to_string(servicePort)},
        nodeEnv(), kSource);
    ASSERT_TRUE(prism_->waitFor("Prism is listening", 90s)) << prism_->output();
  }

  void TearDown() override {
    // The pointers are null when SetUp ended before starting the process. The proxy goes first,
    // then the service behind it; calling stop() after a test has already done so does nothing.
    if (prism_) prism_->stop();
    if (service_) service_->stop();
    // The log is printed only for a failed test, where it shows the service's side of a reply that
    // Prism or a check turned down.
    if (HasFailure() && service_) std::cerr << "service log:\n" << service_->output();
  }

  // Sends `opId` of the document to `target` (its path filled in, with a query if any)
  // through Prism, and fails on any verdict of Prism's: a request it refused, an answer that
  // breaks the document, or a route it does not know.
  HttpReply send(const std::string& opId, const std::string& target,
                 std::vector<std::string> headers = {}, const std::string& body = "") {
    // The operation is named by the caller, not derived from the target, because a target may fill
    // more than one template and each expected status belongs to one operation.
    const auto found = doc_.byId.find(opId);
    if (found == doc_.byId.end()) {
      ADD_FAILURE() << "no operation " << opId << " in the document";
      return {};
    }
    const Operation& op = found->second;
    // Without a query, find gives npos and substr keeps the whole target. The check catches a call
    // that names one operation but requests the path of another.
    EXPECT_TRUE(fills(target.substr(0, target.find('?')), op.path)) << target << " vs " << op.path;
    // The limited routes are the ones under /auth/ except logout and the provider list. A new
    // route there that is not limited only gets a header it does not need; a limited route outside
    // /auth/ would have to be added here.
    if (op.path.find("/auth/") != std::string::npos && op.path != "/api/v1/auth/logout" &&
        op.path != "/api/v1/auth/providers") {
      // Rate-limited route: a limiter key of this call's own unless the test chose one.
      bool keyed = false;
      // The comparison is case-sensitive, so a test that picks its own key has to write the header
      // name exactly like this.
      for (const std::string& h : headers) keyed = keyed || h.starts_with("X-Forwarded-For:");
      // Keys run contract-1, contract-2 and so on, so ordinary calls neither use up a common
      // budget of 30 nor touch the keys of the flood steps.
      if (!keyed) headers.push_back("X-Forwarded-For: contract-" + std::to_string(++calls_));
    }
    HttpReply reply = test::httpCall({.method = op.method,
                                      .url = "http://127.0.0.1:" + std::to_string(prismPort_) + target,
                                      .headers = std::move(headers),
                                      .body = body});
    // A reply can fail in three ways: Prism attached violations to it, Prism answered in the
    // service's place (its own errors are application/problem+json), or the status is not listed
    // for this operation. These checks are not fatal, so one run shows the later failures too.
    EXPECT_FALSE(reply.has("sl-violations")) << opId << ": " << reply.header("sl-violations");
    EXPECT_NE(reply.header("Content-Type"), "application/problem+json")
        << opId << " " << target << ": Prism: " << reply.status << " " << reply.body;
    EXPECT_TRUE(op.statuses.contains(static_cast<int>(reply.status)))
        << opId << " answered " << reply.status << ", which the document does not list";
    // Recorded even when a check above failed, so the coverage loop at the end of a test complains
    // only about answers that never arrived.
    exercised_.insert({opId, static_cast<int>(reply.status)});
    return reply;
  }

  // Replies are compared as parsed values, so spacing and the order of members do not matter. A
  // body that is not JSON fails the check and yields a null value.
  static bj::value json(const HttpReply& reply) {
    bj::error_code ec;
    bj::value v = bj::parse(reply.body, ec);
    EXPECT_FALSE(ec) << reply.body;
    return v;
  }
  static bj::value error(std::string_view message) { return bj::object{{"error", message}}; }

  // Declared before the processes and so destroyed after them: the directory with the database
  // outlives the service that uses it.
  test::TempDir dir_;
  Document doc_;
  std::unique_ptr<ChildProcess> service_;
  std::unique_ptr<ChildProcess> prism_;
  std::uint16_t servicePort_ = 0;
  std::uint16_t prismPort_ = 0;
  // Pairs of operation id and status seen by send(). gtest builds a new fixture for each test, so
  // the set starts empty, and a coverage loop can count only what its own test sent.
  std::set<std::pair<std::string, int>> exercised_;
  int calls_ = 0;
};

// PKCE requires a verifier of 43 to 128 characters; this one has 48. The start requests and the
// seeded exchange codes carry the challenge computed from it.
constexpr std::string_view kVerifier = "contract-verifier-with-enough-entropy-0123456789";
// The expected user JSON in the next test repeats this id as a literal, so the two have to change
// together.
constexpr std::string_view kUserId = "contractUser0001";

// Documented answers that cannot reach the service through a validating proxy, and why.
const std::map<std::pair<std::string, int>, std::string_view> kUnreachable = {
    {{"callback", 400}, "Prism's router throws on an undecodable percent escape in the query"},
    {{"callbackHead", 400}, "Prism's router throws on an undecodable percent escape in the query"},
    {{"callback", 500}, "needs a provider exchange that succeeds; GitHub's adapter talks to GitHub"},
    {{"callbackHead", 500}, "needs a provider exchange that succeeds; GitHub's adapter talks to GitHub"},
    {{"callbackForm", 500}, "needs a provider exchange that succeeds; GitHub's adapter talks to GitHub"},
    {{"settingsEvents", 200}, "a stream has no end for a validating proxy to wait for (tests/api covers it)"},
    {{"settingsEvents", 503}, "needs ten streams held open through the proxy (tests/api covers it)"},
    {{"settingsEventsHead", 503}, "needs ten streams held open through the proxy (tests/api covers it)"},
};

// One long scenario whose order matters: each step relies on the rows, versions and sessions left
// by the ones before. It seeds users and sessions straight into the database, walks the sign-in,
// account and settings routes, then breaks the store to get the 500 answers, and finally deletes
// the account. The loops at the end compare what was seen with what the document lists.
TEST_F(ThroughPrism, EveryDocumentedAnswer) {
  const std::string challenge = pkceChallenge(kVerifier);
  const std::string start = "/api/v1/auth/github/start?challenge=" + challenge;
  const std::string tokenA = randomToken(32);  // me, settings, finally deleteAccount
  const std::string tokenB = randomToken(32);  // logout
  const std::string tokenD = randomToken(32);  // signed out through the device list
  test::RawDb db((dir_.path() / "sync.db").string());
  db.exec("INSERT INTO users(id, email, name, avatar, created_at, last_seen_at) VALUES('" +
          std::string(kUserId) + "', 'ann@example.com', 'Ann', '', 1700000000, 1700000000)");
  db.exec("INSERT INTO accounts(provider, subject, user_id, email) VALUES('github', '42', '" +
          std::string(kUserId) + "', 'ann@example.com')");
  // The table holds the hash while requests carry the token itself. Both times are set to the
  // current time so the sessions are fresh, and the device id is derived from the hash, which lets
  // the test work out device paths without asking the service.
  for (const std::string& token : {tokenA, tokenB, tokenD}) {
    db.exec("INSERT INTO sessions(token_hash, user_id, device, created_at, last_used_at, device_id) "
            "VALUES('" + hashToken(token) + "', '" + std::string(kUserId) +
            "', 'seed', strftime('%s'), strftime('%s'), '" + devicePublicID(hashToken(token)) + "')");
  }
  // Plays the part of a completed provider sign-in, which cannot happen here. Codes seeded this
  // way share one challenge, so kVerifier is the right verifier for each of them.
  auto seedExchange = [&](const std::string& code, std::string_view user) {
    db.exec("INSERT INTO exchanges(code, user_id, challenge, created_at) VALUES('" + code + "', '" +
            std::string(user) + "', '" + challenge + "', strftime('%s'))");
  };
  const std::string bearerA = "Authorization: Bearer " + tokenA;
  // The same object is expected from the exchange, from /me and inside the export.
  const std::string user = R"({"id":"contractUser0001","email":"ann@example.com","name":"Ann","providers":["github"]})";

  // Service and provider list.
  EXPECT_EQ(json(send("health", "/api/v1/health")), bj::parse(R"({"status":"ok"})"));
  EXPECT_EQ(send("healthHead", "/api/v1/health").status, 200);
  EXPECT_EQ(json(send("providers", "/api/v1/auth/providers")), bj::parse(R"({"providers":["github","passkey"]})"));
  EXPECT_EQ(send("providersHead", "/api/v1/auth/providers").status, 200);

  // Start.
  HttpReply started = send("start", start);
  EXPECT_EQ(started.status, 302);
  EXPECT_TRUE(started.header("Location").starts_with("https://github.com/login/oauth/authorize?"))
      << started.header("Location");
  EXPECT_EQ(send("startHead", start).status, 302);
  EXPECT_EQ(json(send("start", "/api/v1/auth/github/start")), error("缺少 challenge"));
  EXPECT_EQ(send("startHead", "/api/v1/auth/github/start").status, 400);
  // Provider names are matched with their case: "GitHub" is refused although "github" is
  // configured.
  EXPECT_EQ(json(send("start", "/api/v1/auth/GitHub/start?challenge=" + challenge)),
            error("不支持的登录方式"));
  EXPECT_EQ(send("startHead", "/api/v1/auth/google/start?challenge=" + challenge).status, 404);

  // Callback: every outcome that needs no provider exchange.
  auto stateOf = [](const HttpReply& r) {
    // The match holds iterators into the searched string, so the header is copied into a local
    // first, and the group is copied out before that local goes. No match gives an empty state.
    std::smatch m;
    const std::string location = r.header("Location");
    return std::regex_search(location, m, std::regex("[?&]state=([A-Za-z0-9_-]+)")) ? m[1].str() : "";
  };
  // A state serves one callback. This one is used up by the cancelled sign-in below and sent again
  // further down with a code, where it is refused, so each other outcome starts a login of its
  // own.
  const std::string stateGet = stateOf(send("start", start));
  HttpReply cancelled = send("callback", "/api/v1/auth/github/callback?state=" + stateGet + "&error=access_denied");
  EXPECT_EQ(cancelled.status, 302);
  EXPECT_EQ(cancelled.header("Location"), "vantrelle://auth/callback?error=cancelled");
  // A HEAD on start saves a login just as a GET does, and its state works in the callback.
  const std::string stateNoCode = stateOf(send("startHead", start));
  EXPECT_EQ(send("callbackHead", "/api/v1/auth/github/callback?state=" + stateNoCode).header("Location"),
            "vantrelle://auth/callback?error=%E6%9C%AA%E6%94%B6%E5%88%B0%E6%8E%88%E6%9D%83%E7%A0%81");
  const std::string stateForm = stateOf(send("start", start));
  HttpReply posted = send("callbackForm", "/api/v1/auth/github/callback",
                          {"Content-Type: application/x-www-form-urlencoded"},
                          "state=" + stateForm + "&error=user_cancelled_authorize");
  EXPECT_EQ(posted.status, 302);
  EXPECT_EQ(posted.header("Location"), "vantrelle://auth/callback?error=cancelled");
  EXPECT_EQ(send("callback", "/api/v1/auth/github/callback?state=" + stateGet + "&code=c").header("Location"),
            "vantrelle://auth/callback?error=%E7%99%BB%E5%BD%95%E5%B7%B2%E8%BF%87%E6%9C%9F%EF%BC%8C%E8%AF%B7%E9%87%8D%E8%AF%95");
  // The undecodable escape is sent in a form body because Prism itself fails on one in a query, so
  // this is the callback operation whose 400 can be reached.
  EXPECT_EQ(json(send("callbackForm", "/api/v1/auth/github/callback",
                      {"Content-Type: application/x-www-form-urlencoded"}, "state=%zz")),
            error("参数不正确"));
  // The state "s" was never issued, yet the answer is the unknown provider's 404: the provider is
  // checked before the state.
  EXPECT_EQ(json(send("callback", "/api/v1/auth/apple/callback?state=s")), error("不支持的登录方式"));
  EXPECT_EQ(send("callbackHead", "/api/v1/auth/apple/callback?state=s").status, 404);
  EXPECT_EQ(json(send("callbackForm", "/api/v1/auth/apple/callback",
                      {"Content-Type: application/x-www-form-urlencoded"}, "state=s")),
            error("不支持的登录方式"));

  // Exchange.
  const std::string asJson = "Content-Type: application/json";
  auto exchangeBody = [](std::string_view code, std::string_view verifier) {
    return R"({"code":")" + std::string(code) + R"(","verifier":")" + std::string(verifier) +
           R"(","device":"contract"})";
  };
  // A wrong verifier uses the code up. The second request brings the right one and is still
  // refused, which is why the successful exchange needs a second code.
  seedExchange("contract-code-1", kUserId);
  EXPECT_EQ(json(send("exchange", "/api/v1/auth/exchange", {asJson}, exchangeBody("contract-code-1", "wrong"))),
            error("verifier 不匹配"));
  EXPECT_EQ(json(send("exchange", "/api/v1/auth/exchange", {asJson}, exchangeBody("contract-code-1", kVerifier))),
            error("换取码无效或已过期"));
  seedExchange("contract-code-2", kUserId);
  HttpReply exchanged = send("exchange", "/api/v1/auth/exchange", {asJson}, exchangeBody("contract-code-2", kVerifier));
  // Fatal, because the token read from this body is needed for the rest of the test.
  ASSERT_EQ(exchanged.status, 200) << exchanged.body;
  EXPECT_EQ(json(exchanged).at("user"), bj::parse(user));
  // The one session here that the service created itself. It is the fourth entry in the device
  // list and later deletes the account.
  const std::string tokenC(json(exchanged).at("token").as_string());
  std::string padded = exchangeBody("contract-code-x", kVerifier);
  // The member goes in before the closing brace. `,"pad":"` is 8 characters and the closing quote
  // 1, so a body of n bytes grows to n + 8 + (4096 - n - 8) + 1 = 4097, one byte over 4096.
  padded.insert(padded.size() - 1, ",\"pad\":\"" + std::string(4096 - padded.size() - 8, 'p') + "\"");
  ASSERT_EQ(padded.size(), 4097u);
  EXPECT_EQ(json(send("exchange", "/api/v1/auth/exchange", {asJson}, padded)), error("参数不正确"));
  seedExchange("contract-code-ghost", "ghostUser0000001");  // GetUser fails after the session
  EXPECT_EQ(json(send("exchange", "/api/v1/auth/exchange", {asJson}, exchangeBody("contract-code-ghost", kVerifier))),
            error("服务器内部错误"));

  // Limiter: one client's budget of 30 spent on start, then every limited route refuses it.
  const std::string flood = "X-Forwarded-For: contract-flood";
  // Requests without a challenge are answered 400 but still count against the budget. The 31st
  // request is complete and gets 429, and so do the other limited routes under this key, since
  // they share one budget.
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(send("start", "/api/v1/auth/github/start", {flood}).status, 400) << i;
  }
  const bj::value tooMany = error("请求过于频繁，请稍后再试");
  EXPECT_EQ(json(send("start", start, {flood})), tooMany);
  EXPECT_EQ(send("startHead", start, {flood}).status, 429);
  EXPECT_EQ(json(send("callback", "/api/v1/auth/github/callback?state=s", {flood})), tooMany);
  EXPECT_EQ(send("callbackHead", "/api/v1/auth/github/callback?state=s", {flood}).status, 429);
  EXPECT_EQ(json(send("callbackForm", "/api/v1/auth/github/callback",
                      {flood, "Content-Type: application/x-www-form-urlencoded"}, "state=s")),
            tooMany);
  // The code and verifier are made up; the limiter answers before the body matters.
  EXPECT_EQ(json(send("exchange", "/api/v1/auth/exchange", {flood, asJson}, exchangeBody("c", "v"))), tooMany);

  // Account routes.
  EXPECT_EQ(json(send("me", "/api/v1/me", {bearerA})), bj::parse(user));
  EXPECT_EQ(send("meHead", "/api/v1/me", {bearerA}).status, 200);
  // Prism itself refuses a request without "Bearer <token>"; a tab passes its check but not
  // the service's exact "Bearer " prefix.
  EXPECT_EQ(json(send("me", "/api/v1/me", {"Authorization: Bearer\tx"})), error("需要登录"));
  // The second space is taken as part of the token, so the prefix is accepted but the token
  // matches no session. The answer is therefore the expired-login message and not the one asking
  // to sign in.
  EXPECT_EQ(json(send("me", "/api/v1/me", {"Authorization: Bearer  " + tokenA})), error("登录已失效"));
  EXPECT_EQ(send("meHead", "/api/v1/me", {"Authorization: Bearer nope"}).status, 401);

  // Has to run before the first PUT: the 404 exists only while the account has no saved settings.
  EXPECT_EQ(json(send("getSettings", "/api/v1/settings", {bearerA})), error("还没有保存过设置"));
  EXPECT_EQ(send("getSettingsHead", "/api/v1/settings", {bearerA}).status, 404);
  HttpReply put = send("putSettings", "/api/v1/settings", {bearerA, asJson},
                       R"({"device":"phone","document":{ "theme": "dark", "size": 12 }})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(json(put).at("version"), 1);
  HttpReply got = send("getSettings", "/api/v1/settings", {bearerA});
  // The time is copied from the PUT reply because the test cannot know it; the check is that
  // reading gives back the value reported on writing.
  EXPECT_EQ(json(got), (bj::object{{"device", "phone"},
                                   {"document", bj::parse(R"({"theme":"dark","size":12})")},
                                   {"updatedAt", json(put).at("updatedAt")},
                                   {"version", 1}}));
  EXPECT_EQ(send("getSettingsHead", "/api/v1/settings", {bearerA}).status, 200);
  EXPECT_EQ(got.header("ETag"), "\"1\"");
  // The ETag is the version in quotes. If-None-Match compares weakly, so W/"1" matches version 1
  // and gives 304 without a body. If-Match compares strongly, so the same W/"1" further down gives
  // 412 although the version is right.
  HttpReply unchanged = send("getSettings", "/api/v1/settings", {bearerA, "If-None-Match: W/\"1\""});
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_EQ(unchanged.body, "");
  EXPECT_EQ(send("getSettingsHead", "/api/v1/settings", {bearerA, "If-None-Match: \"1\""}).status, 304);
  // The current version is 1, so the write is refused, and the reply's ETag tells the client which
  // version to fetch. Nothing is saved, which the version numbers checked later depend on.
  HttpReply refused = send("putSettings", "/api/v1/settings", {bearerA, asJson, "If-Match: \"9\""},
                           R"({"document":{}})");
  EXPECT_EQ(json(refused), error("设置版本不符，未保存"));
  EXPECT_EQ(refused.header("ETag"), "\"1\"");
  EXPECT_EQ(json(send("putSettings", "/api/v1/settings", {bearerA, asJson, "If-None-Match: 1"},
                      R"({"document":{}})")),
            error("If-Match 或 If-None-Match 格式不正确"));
  HttpReply mismatch = send("getSettings", "/api/v1/settings", {bearerA, "If-Match: \"9\""});
  EXPECT_EQ(json(mismatch), error("设置版本不符"));
  EXPECT_EQ(mismatch.header("ETag"), "\"1\"");
  EXPECT_EQ(send("getSettingsHead", "/api/v1/settings", {bearerA, "If-Match: W/\"1\""}).status, 412);

  // Devices and the export.
  HttpReply devices = send("devices", "/api/v1/devices", {bearerA});
  ASSERT_EQ(devices.status, 200) << devices.body;
  // Four sessions belong to this user: the seeded A, B and D, and C from the exchange. The session
  // for the ghost user's code is not among them.
  EXPECT_EQ(json(devices).at("devices").as_array().size(), 4u);
  EXPECT_EQ(send("devicesHead", "/api/v1/devices", {bearerA}).status, 200);
  // Of four devices a limit of 3 leaves one for the second page. The Link header must repeat the
  // limit next to the cursor, and a last page has no `next`.
  HttpReply firstPage = send("devices", "/api/v1/devices?limit=3", {bearerA});
  ASSERT_TRUE(json(firstPage).as_object().contains("next")) << firstPage.body;
  const std::string cursor(json(firstPage).at("next").as_string());
  EXPECT_EQ(firstPage.header("Link"), "</api/v1/devices?limit=3&cursor=" + cursor + ">; rel=\"next\"");
  HttpReply lastPage = send("devices", "/api/v1/devices?limit=3&cursor=" + cursor, {bearerA});
  EXPECT_EQ(json(lastPage).at("devices").as_array().size(), 1u);
  EXPECT_FALSE(json(lastPage).as_object().contains("next"));
  // 0 here and 1001 below lie just outside the accepted range of 1 to 1000.
  EXPECT_EQ(json(send("devices", "/api/v1/devices?limit=0", {bearerA})),
            error("limit 必须是 1 到 1000 之间的整数"));
  EXPECT_EQ(json(send("devices", "/api/v1/devices?cursor=nope", {bearerA})), error("cursor 无效"));
  EXPECT_EQ(send("devicesHead", "/api/v1/devices?limit=1001", {bearerA}).status, 400);
  EXPECT_EQ(json(send("devices", "/api/v1/devices", {"Authorization: Bearer nope"})), error("登录已失效"));
  EXPECT_EQ(send("devicesHead", "/api/v1/devices", {"Authorization: Bearer nope"}).status, 401);
  const std::string deviceD = "/api/v1/devices/" + devicePublicID(hashToken(tokenD));
  // Removing the device ends session D, so the same request again finds nothing. With a bad token
  // the answer is 401 even though the device is gone: the login is checked first.
  EXPECT_EQ(send("deleteDevice", deviceD, {bearerA}).status, 204);
  EXPECT_EQ(json(send("deleteDevice", deviceD, {bearerA})), error("没有这个设备"));
  EXPECT_EQ(json(send("deleteDevice", deviceD, {"Authorization: Bearer nope"})), error("登录已失效"));
  HttpReply exported = send("exportAccount", "/api/v1/account/export", {bearerA});
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_EQ(json(exported).at("user"), bj::parse(user));
  // Still version 1, because the writes refused above did not count.
  EXPECT_EQ(json(exported).at("settings").at("version"), 1);
  EXPECT_EQ(send("exportAccountHead", "/api/v1/account/export", {bearerA}).status, 200);
  EXPECT_EQ(json(send("exportAccount", "/api/v1/account/export", {"Authorization: Bearer nope"})),
            error("登录已失效"));
  EXPECT_EQ(send("exportAccountHead", "/api/v1/account/export", {"Authorization: Bearer nope"}).status, 401);
  std::string big = R"({"document":{"pad":""}})";
  // The text has 23 characters, and position size - 3 lies between the two quotes of the empty
  // value. Adding 65537 - 23 = 65514 characters gives 65537, one byte over 64 KiB.
  big.insert(big.size() - 3, std::string(65537 - big.size(), 'x'));
  ASSERT_EQ(big.size(), 65537u);
  EXPECT_EQ(json(send("putSettings", "/api/v1/settings", {bearerA, asJson}, big)), error("参数不正确或文档过大"));
  EXPECT_EQ(json(send("getSettings", "/api/v1/settings", {"Authorization: Bearer nope"})), error("登录已失效"));
  EXPECT_EQ(send("getSettingsHead", "/api/v1/settings", {"Authorization: Bearer nope"}).status, 401);
  EXPECT_EQ(json(send("putSettings", "/api/v1/settings", {"Authorization: Bearer nope", asJson},
                      R"({"document":{}})")),
            error("登录已失效"));

  // HEAD ends at once and passes through the proxy, unlike the GET, whose successful answer is an
  // open stream. The GET is sent only where it is refused.
  EXPECT_EQ(send("settingsEventsHead", "/api/v1/settings/events", {bearerA}).status, 200);
  EXPECT_EQ(json(send("settingsEvents", "/api/v1/settings/events", {"Authorization: Bearer nope"})),
            error("登录已失效"));
  EXPECT_EQ(send("settingsEventsHead", "/api/v1/settings/events", {"Authorization: Bearer nope"}).status,
            401);

  // Partial writes.
  const std::string asMergePatch = "Content-Type: application/merge-patch+json";
  // In a merge patch null removes a member: `size` goes, `font` is added and `theme` stays. The
  // version goes from 1 to 2.
  HttpReply patched = send("patchSettings", "/api/v1/settings", {bearerA, asMergePatch},
                           R"({"size":null,"font":"mono"})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(json(patched).at("version"), 2);
  EXPECT_EQ(patched.header("Accept-Patch"), "application/merge-patch+json");
  // Asks for the stored document in the reply, which shows that both patches were merged. This
  // write makes version 3, the one the stale If-Match below is told about.
  HttpReply whole = send("patchSettings", "/api/v1/settings",
                         {bearerA, asMergePatch, "Prefer: return=representation"}, R"({"size":13})");
  EXPECT_EQ(json(whole).at("document"), bj::parse(R"({"theme":"dark","font":"mono","size":13})"));
  EXPECT_EQ(whole.header("Preference-Applied"), "return=representation");
  EXPECT_EQ(json(send("patchSettings", "/api/v1/settings", {bearerA, asMergePatch}, "[1]")),
            error("document 必须是 JSON 对象"));
  EXPECT_EQ(json(send("patchSettings", "/api/v1/settings", {"Authorization: Bearer nope", asMergePatch}, "{}")),
            error("登录已失效"));
  HttpReply stale = send("patchSettings", "/api/v1/settings", {bearerA, asMergePatch, "If-Match: \"1\""}, "{}");
  EXPECT_EQ(json(stale), error("设置版本不符，未保存"));
  EXPECT_EQ(stale.header("ETag"), "\"3\"");
  // The limit applies to the merged document, not just to the patch. This patch is 65,010 bytes
  // and fits; the next is only about 1,000, but the two long values together make 66,000
  // characters, over the 65,536 allowed.
  const std::string huge = R"({"pad":")" + std::string(65'000, 'x') + R"("})";
  ASSERT_EQ(send("patchSettings", "/api/v1/settings", {bearerA, asMergePatch}, huge).status, 200);
  EXPECT_EQ(json(send("patchSettings", "/api/v1/settings", {bearerA, asMergePatch},
                      R"({"more":")" + std::string(1000, 'y') + R"("})")),
            error("参数不正确或文档过大"));
  // A JSON body with the wrong media type is refused, and Accept-Patch names the type to use.
  HttpReply wrongType = send("patchSettings", "/api/v1/settings", {bearerA, asJson}, "{}");
  EXPECT_EQ(json(wrongType), error("Content-Type 必须是 application/merge-patch+json"));
  EXPECT_EQ(wrongType.header("Accept-Patch"), "application/merge-patch+json");

  // Store failures end in the generic 500: a failing insert of a login, a failing delete of a
  // session, and the guard's user lookup while the accounts table is away.
  db.exec("CREATE TRIGGER contract_no_login BEFORE INSERT ON logins BEGIN SELECT RAISE(ABORT, 'contract'); END");
  EXPECT_EQ(json(send("start", start)), error("服务器内部错误"));
  EXPECT_EQ(send("startHead", start).status, 500);
  // Each fault is removed before the next is set up, so a 500 has just one possible cause.
  db.exec("DROP TRIGGER contract_no_login");
  db.exec("CREATE TRIGGER contract_no_logout BEFORE DELETE ON sessions BEGIN SELECT RAISE(ABORT, 'contract'); END");
  // The aborted delete leaves session B in place, which is why the same token can still sign out
  // successfully further down.
  EXPECT_EQ(json(send("logout", "/api/v1/auth/logout", {"Authorization: Bearer " + tokenB})),
            error("服务器内部错误"));
  db.exec("DROP TRIGGER contract_no_logout");
  // With the table renamed, the user lookup made for signed-in requests fails, so these routes
  // give 500 whatever they do afterwards. The rows are kept, and renaming the table back restores
  // the account.
  db.exec("ALTER TABLE accounts RENAME TO contract_accounts_away");
  for (const std::string op : {"me", "meHead", "getSettings", "getSettingsHead"}) {
    EXPECT_EQ(send(op, "/api/v1/" + std::string(op.starts_with("me") ? "me" : "settings"), {bearerA}).status, 500) << op;
  }
  // Here the GET can go through the proxy: the failure comes before a stream is opened, so the
  // reply has an end.
  EXPECT_EQ(json(send("settingsEvents", "/api/v1/settings/events", {bearerA})), error("服务器内部错误"));
  EXPECT_EQ(send("settingsEventsHead", "/api/v1/settings/events", {bearerA}).status, 500);
  EXPECT_EQ(json(send("putSettings", "/api/v1/settings", {bearerA, asJson}, R"({"document":{}})")),
            error("服务器内部错误"));
  EXPECT_EQ(json(send("patchSettings", "/api/v1/settings",
                      {bearerA, "Content-Type: application/merge-patch+json"}, "{}")),
            error("服务器内部错误"));
  EXPECT_EQ(json(send("deleteAccount", "/api/v1/account", {bearerA})), error("服务器内部错误"));
  for (const auto& [op, target] : std::vector<std::pair<std::string, std::string>>{
           {"devices", "/api/v1/devices"},
           {"devicesHead", "/api/v1/devices"},
           {"deleteDevice", deviceD},
           {"exportAccount", "/api/v1/account/export"},
           {"exportAccountHead", "/api/v1/account/export"}}) {
    EXPECT_EQ(send(op, target, {bearerA}).status, 500) << op;
  }
  db.exec("ALTER TABLE contract_accounts_away RENAME TO accounts");

  // Sign out and delete.
  EXPECT_EQ(send("logout", "/api/v1/auth/logout", {"Authorization: Bearer " + tokenB}).status, 204);
  EXPECT_EQ(json(send("logout", "/api/v1/auth/logout", {"Authorization: Bearer " + tokenB})), error("登录已失效"));
  // Deleting through session C ends the account's other sessions as well, which the next line
  // shows with token A.
  EXPECT_EQ(send("deleteAccount", "/api/v1/account", {"Authorization: Bearer " + tokenC}).status, 204);
  EXPECT_EQ(json(send("deleteAccount", "/api/v1/account", {bearerA})), error("登录已失效"));

  // Every documented answer came back through Prism, except those a proxy cannot carry (the
  // passkey operations have a test of their own).
  for (const auto& [id, op] : doc_.byId) {
    if (id.starts_with("passkey")) continue;
    for (const int status : op.statuses) {
      if (kUnreachable.contains({id, status})) {
        // The exceptions are checked too: an answer that does arrive must be taken off the list,
        // so an entry cannot go on hiding one that has become reachable.
        EXPECT_FALSE(exercised_.contains({id, status})) << id << " " << status << " is reachable now";
        continue;
      }
      EXPECT_TRUE(exercised_.contains({id, status}))
          << "documented but never exercised: " << id << " " << status;
    }
  }
  // Likewise an exception fails the test once the document no longer lists its operation or
  // status.
  for (const auto& [key, why] : kUnreachable) {
    EXPECT_TRUE(doc_.byId.contains(key.first) && doc_.byId.at(key.first).statuses.contains(key.second))
        << key.first << " " << key.second << " is no longer documented";
  }
}

// The passkey operations, the service running with passkeys on for the relying party
// sync.example.test, driven by a software authenticator.
TEST_F(ThroughPrism, EveryDocumentedPasskeyAnswer) {
  using test::PasskeyKind;
  using test::SoftAuthenticator;
  // Equals SYNC_BASE_URL from SetUp, with its host as the relying party id. Change one and the
  // others must follow.
  const std::string origin = "https://sync.example.test";
  const std::string user = "contractUser0002";
  const std::string token = randomToken(32);
  test::RawDb db((dir_.path() / "sync.db").string());
  db.exec("INSERT INTO users(id, email, name, avatar, created_at, last_seen_at) VALUES('" + user +
          "', 'pat@example.com', 'Pat', '', 1700000000, 1700000000)");
  db.exec("INSERT INTO sessions(token_hash, user_id, device, created_at, last_used_at, device_id) "
          "VALUES('" + hashToken(token) + "', '" + user + "', 'seed', strftime('%s'), "
          "strftime('%s'), '" + devicePublicID(hashToken(token)) + "')");
  const std::string bearer = "Authorization: Bearer " + token;
  const std::string nobody = "Authorization: Bearer nope";
  const std::string asJson = "Content-Type: application/json";
  const std::string asForm = "Content-Type: application/x-www-form-urlencoded";
  // One key pair for the whole test: the credential registered first is the one that signs each
  // later assertion.
  const SoftAuthenticator key(PasskeyKind::p256);
  const std::string credentialId = base64url(key.credentialId());

  // Builds what a browser would send after creating a passkey. The flags say that the user was
  // present and verified and that credential data is attached; the public key and the credential
  // id travel in that data. The challenge is passed in decoded, so callers decode the base64url
  // text first.
  auto registration = [&](const std::string& challenge) {
    test::AuthDataParts data;
    data.rpId = "sync.example.test";
    data.flags = webauthn::kUserPresent | webauthn::kUserVerified | webauthn::kAttestedData;
    data.coseKey = key.coseKey();
    data.credentialId = key.credentialId();
    return R"({"credential":{"id":")" + credentialId + R"(","rawId":")" + credentialId +
           R"(","type":"public-key","response":{"clientDataJSON":")" +
           base64url(test::clientDataJSON("webauthn.create", challenge, origin)) +
           R"(","attestationObject":")" +
           base64url(test::attestationObject(test::authenticatorData(data))) +
           R"(","transports":["internal"]}},"label":"contract"})";
  };
  // Filled in from the creation options below. `assertion` captures it by reference, so it must
  // not be called before that.
  std::string handle;
  // The record id is itself the challenge in base64url, so it is all the lambda needs to answer a
  // sign-in. The signature covers the authenticator data and the client data, so the very strings
  // that are signed have to be the ones sent.
  auto assertion = [&](const std::string& record) {
    test::AuthDataParts data;
    data.rpId = "sync.example.test";
    const std::string client = test::clientDataJSON(
        "webauthn.get", base64urlDecode(record).value_or(""), origin, false);
    const std::string authData = test::authenticatorData(data);
    return R"({"id":")" + credentialId + R"(","rawId":")" + credentialId +
           R"(","type":"public-key","response":{"clientDataJSON":")" + base64url(client) +
           R"(","authenticatorData":")" + base64url(authData) + R"(","signature":")" +
           base64url(key.signAssertion(authData, client)) + R"(","userHandle":")" + handle +
           R"("}})";
  };
  // The credential goes in without quotes because it is already a JSON object.
  auto verifyBody = [&](const std::string& record, const std::string& credential) {
    return R"({"id":")" + record + R"(","credential":)" + credential + R"(,"device":"contract"})";
  };
  // The page carries the state in a form field, not in a Location header. An empty result means
  // the field was not found.
  auto stateOf = [](const HttpReply& page) {
    std::smatch m;
    return std::regex_search(page.body, m, std::regex(R"re(name="state" value="([A-Za-z0-9_-]+)")re"))
               ? m[1].str()
               : std::string();
  };
  const std::string challenge = pkceChallenge(kVerifier);
  const std::string start = "/api/v1/auth/passkey/start?challenge=" + challenge;

  // Adding.
  HttpReply options = send("passkeyCreationOptions", "/api/v1/passkeys/options", {bearer});
  ASSERT_EQ(options.status, 200) << options.body;
  const std::string created(json(options).at("challenge").as_string());
  handle = std::string(json(options).at("user").at("id").as_string());
  EXPECT_EQ(json(options).at("rp").at("id"), "sync.example.test");
  EXPECT_EQ(json(send("passkeyCreationOptions", "/api/v1/passkeys/options", {nobody})),
            error("登录已失效"));
  // Kept for a second use: the same registration sent again is refused because its challenge was
  // used up, and the list below still holds one passkey.
  const std::string body = registration(base64urlDecode(created).value_or(""));
  HttpReply added = send("passkeyAdd", "/api/v1/passkeys", {bearer, asJson}, body);
  ASSERT_EQ(added.status, 201) << added.body;
  const std::string id(json(added).at("id").as_string());
  EXPECT_EQ(json(send("passkeyAdd", "/api/v1/passkeys", {bearer, asJson}, body)),
            error("通行密钥请求已过期，请重试"));
  EXPECT_EQ(send("passkeyAdd", "/api/v1/passkeys", {nobody, asJson}, body).status, 401);
  HttpReply listed = send("passkeyList", "/api/v1/passkeys", {bearer});
  EXPECT_EQ(json(listed).at("passkeys").as_array().size(), 1u);
  EXPECT_EQ(send("passkeyListHead", "/api/v1/passkeys", {bearer}).status, 200);
  EXPECT_EQ(send("passkeyList", "/api/v1/passkeys", {nobody}).status, 401);
  EXPECT_EQ(send("passkeyListHead", "/api/v1/passkeys", {nobody}).status, 401);
  EXPECT_EQ(json(send("exportAccount", "/api/v1/account/export", {bearer})).at("passkeys"),
            json(listed).at("passkeys"));

  // Signing in from an app.
  HttpReply signInOptions = send("passkeySignInOptions", "/api/v1/auth/passkey/options");
  ASSERT_EQ(signInOptions.status, 200) << signInOptions.body;
  const std::string record(json(signInOptions).at("id").as_string());
  // The id doubles as the challenge, which is what lets `assertion` work from the id alone.
  EXPECT_EQ(json(signInOptions).at("publicKey").at("challenge"), record.c_str());
  HttpReply verified = send("passkeyVerify", "/api/v1/auth/passkey/verify", {asJson},
                            verifyBody(record, assertion(record)));
  ASSERT_EQ(verified.status, 200) << verified.body;
  EXPECT_EQ(json(verified).at("user").at("id"), user.c_str());
  // Signing anew does not help: the record was used up by the first sign-in.
  EXPECT_EQ(json(send("passkeyVerify", "/api/v1/auth/passkey/verify", {asJson},
                      verifyBody(record, assertion(record)))),
            error("通行密钥请求已过期，请重试"));

  // Signing in through the page.
  HttpReply page = send("passkeyStart", start);
  ASSERT_EQ(page.status, 200) << page.body;
  const std::string state = stateOf(page);
  EXPECT_EQ(send("passkeyStartHead", start).status, 200);
  EXPECT_EQ(json(send("passkeyStart", "/api/v1/auth/passkey/start")), error("缺少 challenge"));
  EXPECT_EQ(send("passkeyStartHead", "/api/v1/auth/passkey/start").status, 400);
  // The credential is JSON inside a form field, so characters such as quotes and '=' have to be
  // escaped. The 303 sends the browser on to the app's own scheme with a code; the same state a
  // second time gives an error redirect instead.
  HttpReply handedBack = send("passkeyCallback", "/api/v1/auth/passkey/callback", {asForm},
                              "state=" + state + "&credential=" + formEscape(assertion(state)));
  EXPECT_EQ(handedBack.status, 303);
  EXPECT_TRUE(handedBack.header("Location").starts_with("vantrelle://auth/callback?code="))
      << handedBack.header("Location");
  EXPECT_EQ(send("passkeyCallback", "/api/v1/auth/passkey/callback", {asForm},
                 "state=" + state + "&credential=" + formEscape(assertion(state)))
                .header("Location"),
            "vantrelle://auth/callback?error=%E7%99%BB%E5%BD%95%E5%B7%B2%E8%BF%87%E6%9C%9F%EF%BC%8C%E8%AF%B7%E9%87%8D%E8%AF%95");
  EXPECT_EQ(json(send("passkeyCallback", "/api/v1/auth/passkey/callback", {asForm}, "state=%zz")),
            error("参数不正确"));

  // The limiter's budget spent on the page's start, then every limited passkey route refuses.
  const std::string flood = "X-Forwarded-For: contract-passkey-flood";
  // As in the other test, requests without a challenge spend the budget of 30 and the next one is
  // refused. The passkey routes share one budget per key.
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(send("passkeyStart", "/api/v1/auth/passkey/start", {flood}).status, 400) << i;
  }
  const bj::value tooMany = error("请求过于频繁，请稍后再试");
  EXPECT_EQ(json(send("passkeyStart", start, {flood})), tooMany);
  EXPECT_EQ(send("passkeyStartHead", start, {flood}).status, 429);
  EXPECT_EQ(json(send("passkeySignInOptions", "/api/v1/auth/passkey/options", {flood})), tooMany);
  EXPECT_EQ(json(send("passkeyVerify", "/api/v1/auth/passkey/verify", {flood, asJson},
                      verifyBody(record, assertion(record)))),
            tooMany);
  EXPECT_EQ(json(send("passkeyCallback", "/api/v1/auth/passkey/callback", {flood, asForm},
                      "state=s")),
            tooMany);

  // Store failures: the records' insert; the passkeys' table away after the records exist;
  // the guard's user lookup.
  const std::string appRecord(
      json(send("passkeySignInOptions", "/api/v1/auth/passkey/options")).at("id").as_string());
  // Both records are fetched before the faults are set up, because the trigger blocks new ones and
  // the verify and callback steps need a valid record to get as far as the missing passkeys table.
  const std::string pageState = stateOf(send("passkeyStart", start));
  db.exec("CREATE TRIGGER contract_no_login BEFORE INSERT ON logins BEGIN SELECT RAISE(ABORT, 'contract'); END");
  EXPECT_EQ(json(send("passkeySignInOptions", "/api/v1/auth/passkey/options")),
            error("服务器内部错误"));
  EXPECT_EQ(json(send("passkeyStart", start)), error("服务器内部错误"));
  EXPECT_EQ(send("passkeyStartHead", start).status, 500);
  db.exec("DROP TRIGGER contract_no_login");
  db.exec("ALTER TABLE passkeys RENAME TO contract_passkeys_away");
  EXPECT_EQ(json(send("passkeyVerify", "/api/v1/auth/passkey/verify", {asJson},
                      verifyBody(appRecord, assertion(appRecord)))),
            error("服务器内部错误"));
  EXPECT_EQ(json(send("passkeyCallback", "/api/v1/auth/passkey/callback", {asForm},
                      "state=" + pageState + "&credential=" + formEscape(assertion(pageState)))),
            error("服务器内部错误"));
  db.exec("ALTER TABLE contract_passkeys_away RENAME TO passkeys");
  db.exec("ALTER TABLE accounts RENAME TO contract_accounts_away");
  EXPECT_EQ(send("passkeyCreationOptions", "/api/v1/passkeys/options", {bearer}).status, 500);
  // The registration is spent already, but the user lookup fails first, so the answer is 500 and
  // not the expired-request message.
  EXPECT_EQ(send("passkeyAdd", "/api/v1/passkeys", {bearer, asJson}, body).status, 500);
  EXPECT_EQ(send("passkeyList", "/api/v1/passkeys", {bearer}).status, 500);
  EXPECT_EQ(send("passkeyListHead", "/api/v1/passkeys", {bearer}).status, 500);
  // The failed delete leaves the passkey in place for the successful one below.
  EXPECT_EQ(send("passkeyDelete", "/api/v1/passkeys/" + id, {bearer}).status, 500);
  db.exec("ALTER TABLE contract_accounts_away RENAME TO accounts");

  // Removing.
  EXPECT_EQ(send("passkeyDelete", "/api/v1/passkeys/" + id, {nobody}).status, 401);
  EXPECT_EQ(send("passkeyDelete", "/api/v1/passkeys/" + id, {bearer}).status, 204);
  EXPECT_EQ(json(send("passkeyDelete", "/api/v1/passkeys/" + id, {bearer})),
            error("没有这个通行密钥"));

  // There is no list of exceptions here: the software authenticator can bring about each
  // documented passkey answer.
  for (const auto& [opId, op] : doc_.byId) {
    if (!opId.starts_with("passkey")) continue;
    for (const int status : op.statuses) {
      EXPECT_TRUE(exercised_.contains({opId, status}))
          << "documented but never exercised: " << opId << " " << status;
    }
  }
}

// The router's refusals are the same on every path, so the document describes them once, as
// shared responses, and lists no operation for them: they go to the service directly, not
// through the proxy, which refuses every operation it does not know. Each must be what those
// responses say: for every documented path, every method the document does not give it
// answers 405 with exactly the documented methods in `Allow`.
TEST_F(ThroughPrism, TheRoutersRefusalsAreTheDocumentsSharedResponses) {
  // The expected texts and the Allow pattern are read from the document itself, so this test
  // compares the service with the document and not with a copy of its wording.
  const bj::object& schemas = doc_.root.at("components").at("schemas").as_object();
  const bj::object& responses = doc_.root.at("components").at("responses").as_object();
  for (const char* name : {"NotCanonical", "PageNotFound", "MethodNotAllowed"}) {
    EXPECT_TRUE(responses.contains(name)) << name;
  }
  const std::string notAllowed(schemas.at("MethodNotAllowed").at("const").as_string());
  const std::string notFound(schemas.at("PageNotFound").at("const").as_string());
  const std::regex allowPattern(std::string(
      responses.at("MethodNotAllowed").at("headers").at("Allow").at("schema").at("pattern").as_string()));
  // Uses the service's own port. send() would not do, because it looks up an operation and goes
  // through Prism.
  auto direct = [this](const std::string& method, const std::string& target) {
    return test::httpCall(
        {.method = method, .url = "http://127.0.0.1:" + std::to_string(servicePort_) + target});
  };
  auto plainRefusal = [](const HttpReply& reply) {
    EXPECT_EQ(reply.header("Cache-Control"), "no-store");
    EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
  };

  for (const std::string& path : doc_.paths) {
    std::string target = path;
    if (const std::size_t brace = target.find("{provider}"); brace != std::string::npos) {
      // 10 is the length of "{provider}", and 4 below that of "{id}". The device need not exist,
      // since these requests are refused for their method. A new placeholder name in the document
      // needs a replacement here as well.
      target.replace(brace, 10, "github");
    }
    if (const std::size_t brace = target.find("{id}"); brace != std::string::npos) {
      target.replace(brace, 4, "some-device");
    }
    // The methods of every documented path the target fills: a literal path such as
    // /api/v1/auth/passkey/callback is also one of /api/v1/auth/{provider}/callback.
    std::set<std::string> methods;
    // For /api/v1/auth/passkey/callback this joins the literal path's POST with the GET, HEAD and
    // POST of the {provider} template, so the expected header is "GET, HEAD, POST".
    for (const auto& [id, op] : doc_.byId) {
      if (fills(target, op.path)) methods.insert(op.method);
    }
    std::string allow;
    // std::set yields the methods in alphabetical order, and the header is compared as text, so
    // the service has to list them in that order too.
    for (const std::string& m : methods) allow += (allow.empty() ? "" : ", ") + m;
    for (const std::string method : {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
      // A documented method would reach its handler, and this test is only about refusals.
      if (methods.contains(method)) continue;
      SCOPED_TRACE(method + " " + target);
      const HttpReply refused = direct(method, target);
      EXPECT_EQ(refused.status, 405);
      EXPECT_EQ(refused.header("Allow"), allow);
      EXPECT_TRUE(std::regex_match(refused.header("Allow"), allowPattern)) << refused.header("Allow");
      EXPECT_EQ(refused.header("Content-Type"), "text/plain; charset=utf-8");
      // An answer to HEAD has no body, but its headers are checked like the others.
      EXPECT_EQ(refused.body, method == "HEAD" ? "" : notAllowed);
      plainRefusal(refused);
    }
  }

  for (const std::string method : {"GET", "HEAD", "POST", "DELETE"}) {
    SCOPED_TRACE(method);
    const HttpReply missing = direct(method, "/api/v1/nothing/here");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(missing.body, method == "HEAD" ? "" : notFound);
    plainRefusal(missing);
    // Both doubled slashes go in one redirect and the query is kept. DELETE gets the 301 as well,
    // although start has no DELETE: the path is put in order before the method is looked at.
    const HttpReply moved = direct(method, "/api/v1//auth/github//start?challenge=x");
    EXPECT_EQ(moved.status, 301);
    EXPECT_EQ(moved.header("Location"), "/api/v1/auth/github/start?challenge=x");
    plainRefusal(moved);
  }
}

// The check above can fail: the same traffic against a document that differs from the service
// in one body member and in one header is refused by Prism.
TEST_F(ThroughPrism, AnAnswerThatBreaksTheDocumentIsRefused) {
  std::string yaml = readFile(kDocument);
  const std::string body = "status: {type: string, const: ok}";
  const std::string header = "schema: {type: string, const: nosniff}";
  // Fatal, because replace() throws when given the npos of a failed search. If the document words
  // these lines differently, the two strings above have to follow.
  ASSERT_NE(yaml.find(body), std::string::npos);
  ASSERT_NE(yaml.find(header), std::string::npos);
  yaml.replace(yaml.find(body), body.size(), "status: {type: string, const: down}");
  const fs::path broken = dir_.path() / "broken.yaml";
  writeFile(broken, yaml);
  // The running Prism was started with the real document, so it is replaced by one started on the
  // altered copy; the service stays up.
  prism_->stop();
  startPrism(broken, servicePort_);
  // Not send(), which would report the violation as a failure of this test. Here Prism's 500 is
  // the wanted result, and its body must name the member that differs.
  HttpReply health = test::httpCall({.url = "http://127.0.0.1:" + std::to_string(prismPort_) + "/api/v1/health"});
  EXPECT_EQ(health.status, 500) << health.body;
  EXPECT_NE(health.body.find("status"), std::string::npos) << health.body;

  // Read afresh so that the copy differs in the header alone; with the first change still in it,
  // the two causes could not be told apart.
  yaml = readFile(kDocument);
  yaml.replace(yaml.find(header), header.size(), "schema: {type: string, const: sniff}");
  writeFile(broken, yaml);
  prism_->stop();
  startPrism(broken, servicePort_);
  HttpReply providers = test::httpCall({.url = "http://127.0.0.1:" + std::to_string(prismPort_) + "/api/v1/auth/providers"});
  EXPECT_EQ(providers.status, 500) << providers.body;
  // Prism reports the header name in lower case.
  EXPECT_NE(providers.body.find("x-content-type-options"), std::string::npos) << providers.body;
}

}  // namespace
}  // namespace vantrelle
