// The service as it runs, inside the test process: a SQLite store behind its queue, the
// Server over the queue and the real HttpServer in front of it on a loopback port, wired as
// main() wires them. For tests that speak HTTP to it (events, load, the sign-in road, the
// deploy/ proxies); the header is built into the api and proxy test folders, which link the
// api layer that the support library does not.
//
//   test::LiveService live;
//   ASSERT_TRUE(live.open(dir.path() / "sync.db"));
//   ASSERT_TRUE(live.listen());          // the port is known from here on
//   live.start(options);                 // the Server, with a base URL that may name the port
//   live.serve();
//   ... requests to live.port() ...
//   live.stop();                         // in TearDown; the destructor does it too
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <utility>

#include "api/server.hpp"
#include "http/http_server.hpp"
#include "store/store.hpp"
#include "store/store_queue.hpp"

namespace vantrelle::test {

class LiveService {
 public:
  LiveService() = default;
  LiveService(const LiveService&) = delete;
  LiveService& operator=(const LiveService&) = delete;
  ~LiveService() { stop(); }

  // Opens the store at `file` and puts the queue in front of it.
  [[nodiscard]] bool open(const std::filesystem::path& file, StoreOptions options = {}) {
    auto opened = OpenStore(file.string(), std::move(options));
    if (!opened) {
      ADD_FAILURE() << "open " << file << ": " << opened.error().message;
      return false;
    }
    store_ = std::move(*opened);
    queue_ = std::make_unique<StoreQueue>(*store_);
    return true;
  }

  // Puts the queue in front of a store opened by the test (PostgreSQL, say).
  void open(std::unique_ptr<Store> store) {
    store_ = std::move(store);
    queue_ = std::make_unique<StoreQueue>(*store_);
  }

  // Builds the HTTP server and binds it to a free loopback port. Its handlers find the Server
  // only when a request comes, so a test that needs the port for the Server's base URL listens
  // first and starts the Server after; nothing may connect in between.
  [[nodiscard]] bool listen(HttpServerOptions options = {}) {
    http_ = std::make_unique<HttpServer>(
        [this](Request& r, Response& w) { return server_->ServeHTTP(r, w); },
        [this](Request& r) { return server_->bodyLimit(r); }, std::move(options),
        [this](Request& r) { return server_->admit(r); });
    const Status bound = http_->listen("127.0.0.1:0");
    if (!bound) ADD_FAILURE() << "listen: " << bound.error().message;
    return bound.has_value();
  }

  // The Server over the queue (after open()).
  void start(ServerOptions options) {
    server_ = std::make_unique<Server>(std::move(options), *queue_);
  }

  // Serves on a thread of its own until shutdown() or stop() (after listen() and start()).
  void serve() {
    serving_ = std::async(std::launch::async, [this] { return http_->serve(); });
  }

  // The HTTP server's stop alone, for a test that watches it: true when serve() then ended
  // with success. The queue stays open until stop().
  [[nodiscard]] bool shutdown(std::chrono::milliseconds grace) {
    if (!serving_.valid()) return false;
    http_->shutdown(grace);
    return serving_.get().has_value();
  }

  // The tear-down, in the one order that is safe: the HTTP server stops first, so no handler
  // is left to use the queue; then the queue closes, ending the store thread and closing the
  // store, before the HTTP server's event loops are destroyed with this object, since the
  // store thread may still hold one of those loops' executors while it hands a last answer
  // to a strand. Runs once; a second call does nothing.
  void stop() {
    if (serving_.valid()) {
      EXPECT_TRUE(shutdown(std::chrono::seconds(2)));
    }
    if (queue_ && !closed_) {
      closed_ = true;
      const Status closing = queue_->close();
      EXPECT_TRUE(closing) << closing.error().message;
    }
  }

  [[nodiscard]] StoreQueue& queue() const { return *queue_; }
  [[nodiscard]] Server& server() const { return *server_; }
  [[nodiscard]] std::uint16_t port() const { return http_->port(); }

 private:
  // Destroyed bottom up: the HTTP server (its loops) before the Server its handlers call,
  // the queue before the store it alone uses once built.
  std::unique_ptr<Store> store_;
  std::unique_ptr<StoreQueue> queue_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<HttpServer> http_;
  std::future<Status> serving_;
  bool closed_ = false;
};

}  // namespace vantrelle::test
