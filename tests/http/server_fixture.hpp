// The HTTP server on a free loopback port, serving on a thread of its own, with a handler the
// test scripts, and the raw-socket client the http tests speak to it with.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/metrics.hpp"
#include "http/http_server.hpp"
#include "read_to_end.hpp"

namespace vantrelle::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using namespace std::chrono_literals;

// A server on a free loopback port, serving on a thread of its own, with a handler the test
// scripts. Limits are short so the time-outs can be seen quickly.
class ServerFixture : public ::testing::Test {
 protected:
  void startServer(HttpServerOptions options = shortLimits(), std::size_t bodyLimit = 64,
                   HttpServer::Admit admit = {}) {
    server_ = std::make_unique<HttpServer>(
        [this](Request& r, Response& w) { return handler_(r, w); },
        [bodyLimit](Request&) { return bodyLimit; }, options,
        std::move(admit));
    ASSERT_TRUE(server_->listen("127.0.0.1:0"));
    serving_ = std::async(std::launch::async, [this] { return server_->serve(); });
  }

  static HttpServerOptions shortLimits() {
    HttpServerOptions o;
    o.readHeaderTimeout = 400ms;
    o.readTimeout = 1500ms;
    o.writeTimeout = 1500ms;
    o.idleTimeout = 400ms;
    o.headerLimit = 4096;
    return o;
  }

  void TearDown() override {
    if (server_) {
      server_->shutdown(2s);
      EXPECT_TRUE(serving_.get());
    }
  }

  tcp::socket connect() {
    tcp::socket socket(io_);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
    return socket;
  }

  static void send(tcp::socket& socket, std::string_view bytes) {
    asio::write(socket, asio::buffer(bytes));
  }

  // Sends what the peer takes; a peer that has already answered and closed ends the sending.
  static void sendUntilRefused(tcp::socket& socket, std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(bytes), ec);
  }

  static HttpServerOptions wideHead() {
    HttpServerOptions o = shortLimits();
    o.headerLimit = 1024 * 1024;
    return o;
  }

  // Asks for one request on a new connection and returns the answer (Connection: close).
  std::string ask(std::string_view request) {
    tcp::socket socket = connect();
    sendUntilRefused(socket, request);
    return readAll(socket);
  }

  void expectStillServing() {
    const std::string got = ask("GET /still HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_NE(got.find("GET /still"), std::string::npos) << got;
  }

  // Reads one whole answer with a Content-Length body.
  static std::string readResponse(tcp::socket& socket, std::string& pending) {
    char buf[4096];
    while (true) {
      const std::size_t end = pending.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        const std::size_t cl = pending.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) length = std::stoul(pending.substr(cl + 16));
        if (pending.size() >= end + 4 + length) {
          std::string response = pending.substr(0, end + 4 + length);
          pending.erase(0, end + 4 + length);
          return response;
        }
      }
      boost::system::error_code ec;
      const std::size_t n = socket.read_some(asio::buffer(buf), ec);
      if (ec) return std::exchange(pending, "");
      pending.append(buf, n);
    }
  }

  asio::io_context io_;
  HttpServer::Handle handler_ = [](Request& r, Response& w) -> awaitable<void> {
    w.status = 200;
    w.set("Content-Type", "text/plain");
    w.body = r.method + " " + r.path + " " + r.query + " [" + r.body + "]" +
             (r.bodyTooLarge ? " too-large" : "");
    co_return;
  };
  std::unique_ptr<Metrics> metrics_;  // outlives server_, for the tests that count
  std::unique_ptr<HttpServer> server_;
  std::future<Status> serving_;
};

}  // namespace vantrelle::test
