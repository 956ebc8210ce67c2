// A scripted HTTP(S) server on loopback that stands in for an identity provider in tests: it
// answers each "METHOD /path" as the test scripted it and records every request it received.
//
//   vantrelle::test::FakeServer fake(vantrelle::test::Tls::trusted);
//   fake.on("POST /token", {.body = R"({"access_token":"t"})"});
//   fake.on("GET /user", {.status = 403, .body = "no"});
//   Outbound client({.caFile = vantrelle::test::testCAFile()});
//   ... client.postForm(ctx, fake.url("/token"), form, decode) ...
//   auto seen = fake.requests();   // method, target, headers, body of each, in arrival order
//
// It listens on 127.0.0.1 on a port of its own (port 0 at bind), serves each connection on a
// thread of its own with keep-alive, and stops in its destructor: the listener is closed, open
// connections are shut down, scripted waits are cut short, and every thread is joined. A request
// for a route that was not scripted gets 404 with the body "not scripted". All members are safe
// to call from any thread while the server runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_ca.hpp"

namespace vantrelle::test {

// One scripted answer.
struct Answer {
  int status = 200;
  // Sent in this order. "Content-Length" is added unless given here or the status has no body
  // (1xx, 204, 304); "Content-Type: application/json" is added unless given here.
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  std::chrono::milliseconds beforeHead{0};  // wait before the status line is sent
  std::chrono::milliseconds beforeBody{0};  // wait between the head and the body
  // When set, the body goes out in pieces of `trickleBytes` with this pause before each piece.
  std::chrono::milliseconds trickleEvery{0};
  std::size_t trickleBytes = 1;
};

// A 302 (or `status`) answer sending the client on to `location`.
[[nodiscard]] Answer redirectTo(std::string location, int status = 302);

// A request as received.
struct Received {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path with its query, as sent: "/user?x=1"
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  std::size_t connection = 0;  // serial number of the connection it came on, counting from 1
  bool resumedTls = false;     // its connection resumed an earlier TLS session

  [[nodiscard]] std::string path() const;   // target up to "?"
  [[nodiscard]] std::string query() const;  // after "?", or empty
  // Every value of the header `name` (matched without regard to ASCII case), in order.
  [[nodiscard]] std::vector<std::string> headerValues(std::string_view name) const;
  // The first value of `name`, or empty when absent.
  [[nodiscard]] std::string header(std::string_view name) const;
};

enum class Tls {
  none,       // plain HTTP
  trusted,    // HTTPS with a certificate issued by the test CA (testCAFile())
  untrusted,  // HTTPS with a certificate from an authority no client trusts
};

class FakeServer {
 public:
  using Script = std::function<Answer(const Received&)>;

  explicit FakeServer(Tls tls = Tls::none);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Scripts the answer to `route`, "METHOD /path" (query not part of it); a later call for the
  // same route replaces the earlier one. The Script form computes an answer per request.
  void on(std::string route, Answer answer);
  void on(std::string route, Script script);

  // "http://127.0.0.1:PORT" (https for the TLS modes), without a trailing slash.
  [[nodiscard]] std::string url() const;
  // url() followed by `path`, e.g. url("/token").
  [[nodiscard]] std::string url(std::string_view path) const;
  [[nodiscard]] unsigned short port() const { return port_; }

  // Copies of every request received so far, in arrival order.
  [[nodiscard]] std::vector<Received> requests() const;
  // Blocks until at least `count` requests have arrived or `limit` passed; true on arrival.
  [[nodiscard]] bool waitForRequests(std::size_t count,
                                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  unsigned short port_ = 0;
};

}  // namespace vantrelle::test
