// The metrics listener as an operator meets it: SYNC_METRICS_LISTEN binds a listener of its
// own that answers only GET /metrics, the API's listener knows nothing of /metrics, the counts
// follow the API's traffic, and an address that cannot be bound ends the start.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "scrape.hpp"
#include "service.hpp"

namespace process_test {
namespace {

// Runs the service binary with two loopback ports, the API's `port_` from the base fixture and
// `metricsPort_` for the metrics listener. A test builds the child's environment with
// `metricsEnv`, starts a `Service`, waits for the start-up line and for the API to answer, and
// then sends raw HTTP through `request`, where the port argument picks the listener. Traffic sent
// to the API first is what the later scrape is checked against, so the order and number of
// requests in a test are part of its expectations.
class MetricsProcessTest : public ProcessTest {
 protected:
  // The base set-up comes first: it makes the directory and picks `port_`, which `baseEnv` needs.
  void SetUp() override {
    ProcessTest::SetUp();
    metricsPort_ = freePort();
  }

  // `address` is passed on unchecked, so a test can also hand the service a malformed one.
  std::vector<std::string> metricsEnv(const std::string& address) const {
    std::vector<std::string> env = baseEnv();
    env.push_back("SYNC_METRICS_LISTEN=" + address);
    return env;
  }
  std::string metricsAddress() const { return "127.0.0.1:" + std::to_string(metricsPort_); }

  // `head` keeps the line break of its last header, so a search for a whole header line ending in
  // "\r\n" matches wherever that header stands.
  struct Answer {
    std::string head;
    std::string body;
  };
  // One request on its own connection to `port`.
  Answer request(std::uint16_t port, std::string_view method, std::string_view path,
                 std::string_view headers = "") {
    // `headers` is pasted in before the blank line, so each header in it must bring its own
    // "\r\n". The request asks for the connection to be closed because `readAll` reads until the
    // stream ends. A refused connection throws here and fails the test.
    tcp::socket socket(io_);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(socket, asio::buffer(std::string(method) + " " + std::string(path) +
                                     " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" +
                                     std::string(headers) + "\r\n"));
    const std::string all = readAll(socket);
    const std::size_t end = all.find("\r\n\r\n");
    // Without a blank line whatever arrived counts as head. An empty answer thus gives an empty
    // head, which fails the callers' status checks.
    if (end == std::string::npos) return {all, ""};
    return {all.substr(0, end + 2), all.substr(end + 4)};
  }

  std::uint16_t metricsPort_ = 0;
};

TEST_F(MetricsProcessTest, ScrapeFollowsTheAPIsTrafficOnAListenerOfItsOwn) {
  Service service(metricsEnv(metricsAddress()), dir_);
  ASSERT_TRUE(service.waitForLog(startupLine("[]"))) << service.log();
  EXPECT_TRUE(hasLine(service.log(), "vantrelle-sync 指标监听 " + metricsAddress()))
      << service.log();
  ASSERT_TRUE(waitUntilServing());

  // Sent as a bearer token below, then searched for in the scrape: credentials must not leak into
  // the metrics.
  const std::string token = "0123456789abcdef-a-token-the-scrape-must-never-show";
  EXPECT_TRUE(request(port_, "GET", "/api/v1/no/such/path").head.starts_with("HTTP/1.1 404"));
  EXPECT_TRUE(request(port_, "GET", "/api/v1/me", "Authorization: Bearer " + token + "\r\n")
                  .head.starts_with("HTTP/1.1 401"));
  // The API's listener has no /metrics: it is an unknown path there like any other.
  const Answer onAPI = request(port_, "GET", "/metrics");
  EXPECT_TRUE(onAPI.head.starts_with("HTTP/1.1 404")) << onAPI.head;
  EXPECT_EQ(onAPI.body.find("vantrelle_sync_"), std::string::npos);

  // By now the API has answered two unknown paths, /api/v1/no/such/path and /metrics, and one
  // refused /api/v1/me. The exact counts below rest on that, so another API request added above
  // would change them.
  const Answer scraped = request(metricsPort_, "GET", "/metrics");
  ASSERT_TRUE(scraped.head.starts_with("HTTP/1.1 200")) << scraped.head;
  EXPECT_NE(scraped.head.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos)
      << scraped.head;
  EXPECT_EQ(scraped.body.find(token), std::string::npos);
  const ::test::Scrape scrape(scraped.body);
  // A lower bound, because `waitUntilServing` polls this route and may do so more than once.
  EXPECT_GE(scrape.count("vantrelle_sync_http_requests_total{method=\"GET\","
                         "route=\"/api/v1/health\",status=\"200\"}"),
            1);
  EXPECT_EQ(scrape.value("vantrelle_sync_http_requests_total{method=\"GET\","
                         "route=\"/api/v1/me\",status=\"401\"}"),
            1);
  // Both unknown paths share the label "unmatched", which gives 2; the paths themselves do not
  // become labels.
  EXPECT_EQ(scrape.value("vantrelle_sync_http_requests_total{method=\"GET\","
                         "route=\"unmatched\",status=\"404\"}"),
            2);
  EXPECT_EQ(scrape.value("vantrelle_sync_http_requests_in_flight"), 0);
  // The assertion ends the test when the metric is absent, before the next line dereferences the
  // value.
  ASSERT_TRUE(scrape.value("process_resident_memory_bytes"));
  EXPECT_GT(*scrape.value("process_resident_memory_bytes"), 1024 * 1024);
  ASSERT_TRUE(scrape.value("process_threads"));
  EXPECT_GT(*scrape.value("process_threads"), 2);  // the API's and the listener's at least

  // The metrics listener serves nothing else, and its scrapes are not API requests.
  const struct {
    const char* method;
    const char* path;
  } others[] = {{"GET", "/api/v1/health"}, {"GET", "/metrics/"}, {"GET", "/"},
                {"POST", "/metrics"},      {"PUT", "/metrics"}, {"GET", "/metricsx"}};
  // Near misses of the path and other methods on the right path all get the same plain 404.
  for (const auto& other : others) {
    SCOPED_TRACE(std::string(other.method) + " " + other.path);
    const Answer answer = request(metricsPort_, other.method, other.path);
    EXPECT_TRUE(answer.head.starts_with("HTTP/1.1 404")) << answer.head;
    EXPECT_EQ(answer.body, "404 page not found\n");
  }
  const Answer head = request(metricsPort_, "HEAD", "/metrics");
  EXPECT_TRUE(head.head.starts_with("HTTP/1.1 200")) << head.head;
  EXPECT_EQ(head.body, "");
  // A query string does not stop the path from matching. The count is still 2 although this
  // listener has just answered six 404s, so they were not added to the API's.
  const ::test::Scrape again(request(metricsPort_, "GET", "/metrics?x=1").body);
  EXPECT_EQ(again.value("vantrelle_sync_http_requests_total{method=\"GET\","
                        "route=\"unmatched\",status=\"404\"}"),
            2);

  service.signal(SIGTERM);
  EXPECT_EQ(service.exitStatus(), 0);
}

TEST_F(MetricsProcessTest, AnAddressThatCannotBeBoundEndsTheStart) {
  // Holds the metrics port for the whole test, so the first case fails at the bind; the second
  // fails on the address text itself.
  tcp::acceptor taken(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), metricsPort_));
  const struct {
    std::string address;
    std::string line;  // what the fatal line starts with
  } cases[] = {
      {metricsAddress(),
       "指标服务退出：listen tcp " + metricsAddress() + ": bind: address already in use"},
      {"no-port-here",
       "指标服务退出：listen tcp no-port-here: address no-port-here: missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Service service(metricsEnv(c.address), dir_);
    EXPECT_EQ(service.exitStatus(), 1);
    // The exit status comes from `waitpid` and the log through a pipe, so the process can be
    // reaped before its last line has been read. Wait for the line before copying the log.
    ASSERT_TRUE(service.waitForLog("指标服务退出："));
    const std::string log = service.log();
    EXPECT_TRUE(hasLine(log, "vantrelle-sync 指标监听 " + c.address)) << log;
    EXPECT_TRUE(hasLine(log, c.line)) << log;
    // The API never started: no start-up line, nothing on its port.
    EXPECT_EQ(log.find("vantrelle-sync 监听"), std::string::npos) << log;
    // With an error code the refused connection is a result to check instead of an exception.
    boost::system::error_code ec;
    tcp::socket socket(io_);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    EXPECT_TRUE(ec);
  }
}

TEST_F(MetricsProcessTest, UnsetOrEmptyMeansNoMetricsListener) {
  // The empty string sets the variable to nothing and the null pointer leaves it out. `baseEnv`
  // copies only a few kinds of variables from the test's own environment, so a SYNC_METRICS_LISTEN
  // set there does not reach the service.
  for (const char* value : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(value == nullptr ? "unset" : "empty");
    std::vector<std::string> env = baseEnv();
    if (value != nullptr) env.push_back("SYNC_METRICS_LISTEN=" + std::string(value));
    Service service(env, dir_);
    ASSERT_TRUE(service.waitForLog(startupLine("[]"))) << service.log();
    ASSERT_TRUE(waitUntilServing());
    // This word begins both the listener's announcement and its failure message, so one search
    // rules out either.
    EXPECT_EQ(service.log().find("指标"), std::string::npos) << service.log();
    EXPECT_TRUE(request(port_, "GET", "/metrics").head.starts_with("HTTP/1.1 404"));
    service.signal(SIGTERM);
    EXPECT_EQ(service.exitStatus(), 0);
  }
}

}  // namespace
}  // namespace process_test
