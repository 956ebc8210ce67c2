// Streamed answers: the turns of their producer, their end by either side, and HTTP/1.0
// clients, which get no chunked framing.
#include "http/http_server.hpp"
#include "server_fixture.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vantrelle {
namespace {

using test::ServerFixture;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using namespace std::chrono_literals;

// A producer whose turns write the cause of each turn. With `wakeOnce`, begin() asks for one
// turn from a thread of its own; the first quiet turn ends the stream, or throws.
class CauseWriter final : public StreamProducer {
 public:
  struct Script {
    bool wakeOnce = false;
    std::chrono::milliseconds quiet = 50ms;
    bool throws = false;
  };
  CauseWriter(Script script, std::atomic<int>& begun, std::atomic<int>& gone)
      : script_(script), begun_(begun), gone_(gone) {}
  ~CauseWriter() override {
    if (waker_.joinable()) waker_.join();
    ++gone_;
  }

  void begin(std::function<void()> wake) override {
    ++begun_;
    if (script_.wakeOnce) waker_ = std::thread(std::move(wake));
  }
  std::chrono::milliseconds quiet() const override { return script_.quiet; }

  awaitable<bool> turn(BodyStream& out, Cause cause) override {
    static constexpr std::string_view kNames[] = {"begun\n", "woken\n", "quiet\n"};
    if (!co_await out.write("")) co_return false;  // nothing to send: no chunk, no end
    if (!co_await out.write(kNames[static_cast<int>(cause)])) co_return false;
    if (cause != Cause::quiet) co_return true;
    if (script_.throws) throw std::runtime_error("producer failed");
    co_return false;
  }

 private:
  const Script script_;
  std::atomic<int>& begun_;
  std::atomic<int>& gone_;
  std::thread waker_;
};

// A streamed answer: the head at once, a turn when the stream begins, one when the producer
// asks (from any thread), one when it has been quiet; each piece one chunk, the last chunk when
// a turn ends the stream, then the connection closes. HEAD gets the head only and never begins
// the producer; a producer that throws ends its connection only; a client that leaves ends its
// stream. The producer goes with its stream in every case.
TEST_F(ServerFixture, StreamedAnswers) {
  std::atomic<int> begun{0};
  std::atomic<int> gone{0};
  handler_ = [&](Request& r, Response& w) -> awaitable<void> {
    w.set("Content-Type", "text/plain");
    CauseWriter::Script script{.wakeOnce = r.path == "/stream"};
    if (r.path == "/throws") script.throws = true;
    if (r.path == "/left") script.quiet = 1h;
    w.stream = std::make_unique<CauseWriter>(script, begun, gone);
    co_return;
  };
  startServer();

  const std::string got = ask("GET /stream HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("Content-Length"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\n6\r\nbegun\n\r\n6\r\nwoken\n\r\n6\r\nquiet\n\r\n0\r\n\r\n"))
      << got;
  EXPECT_EQ(begun.load(), 1);
  EXPECT_EQ(gone.load(), 1);

  const std::string head = ask("HEAD /stream HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
  EXPECT_EQ(begun.load(), 1);
  EXPECT_EQ(gone.load(), 2);

  const std::string cut = ask("GET /throws HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(cut.ends_with("\r\n\r\n6\r\nbegun\n\r\n6\r\nquiet\n\r\n")) << cut;  // no last chunk
  EXPECT_EQ(gone.load(), 3);
  EXPECT_TRUE(ask("GET /other HTTP/1.1\r\n\r\n").ends_with("6\r\nquiet\n\r\n0\r\n\r\n"));
  EXPECT_EQ(gone.load(), 4);

  tcp::socket leaving = connect();
  send(leaving, "GET /left HTTP/1.1\r\n\r\n");
  std::string first;
  while (first.find("begun\n") == std::string::npos) {
    char buf[256];
    first.append(buf, leaving.read_some(asio::buffer(buf)));
  }
  leaving.close();
  for (int i = 0; i < 500 && gone.load() < 5; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(gone.load(), 5);
  EXPECT_EQ(begun.load(), 4);
}

// RFC 9112 6.1: no chunked framing to an HTTP/1.0 client; its stream's body is the bytes the
// producer writes, ended by closing the connection.
TEST_F(ServerFixture, StreamToAnHttp10ClientEndsWithTheConnection) {
  std::atomic<int> begun{0};
  std::atomic<int> gone{0};
  handler_ = [&](Request&, Response& w) -> awaitable<void> {
    w.set("Content-Type", "text/plain");
    w.stream = std::make_unique<CauseWriter>(CauseWriter::Script{.wakeOnce = true}, begun, gone);
    co_return;
  };
  startServer();
  const std::string got = ask("GET /stream HTTP/1.0\r\n\r\n");
  const std::size_t end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << got;
  const std::string head = got.substr(0, end + 2);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << head;
  EXPECT_EQ(got.substr(end + 4), "begun\nwoken\nquiet\n");
  EXPECT_EQ(gone.load(), 1);
}

// Waits on its own end: a quiet stream that writes one line when it begins and nothing more,
// so only the watch on its socket can see its client leave.
class QuietStream final : public StreamProducer {
 public:
  explicit QuietStream(std::promise<void>& gone) : gone_(gone) {}
  ~QuietStream() override { gone_.set_value(); }
  void begin(std::function<void()>) override {}
  std::chrono::milliseconds quiet() const override { return 1h; }
  awaitable<bool> turn(BodyStream& out, Cause) override { co_return co_await out.write("open\n"); }

 private:
  std::promise<void>& gone_;
};

// A stream notices its client leaving whatever followed its request on the connection: a
// stray line break, or a pipelined request, which a stream never answers.
TEST_F(ServerFixture, StreamSeesItsClientLeaveWhateverFollowedItsRequest) {
  // Each outlives the server, which ends a stream still open when it stops.
  std::vector<std::unique_ptr<std::promise<void>>> gone;
  handler_ = [&](Request& r, Response& w) -> awaitable<void> {
    if (r.path != "/events") {
      w.status = 200;
      w.body = "answered " + r.path;
      co_return;
    }
    w.stream = std::make_unique<QuietStream>(*gone.back());
  };
  startServer();
  for (const char* after : {"\r\n", "GET /next HTTP/1.1\r\n\r\n"}) {
    SCOPED_TRACE(after);
    gone.push_back(std::make_unique<std::promise<void>>());
    std::future<void> ended = gone.back()->get_future();
    tcp::socket socket = connect();
    send(socket, std::string("GET /events HTTP/1.1\r\n\r\n") + after);
    std::string got;
    while (got.find("open\n") == std::string::npos) {
      char buf[256];
      got.append(buf, socket.read_some(asio::buffer(buf)));
    }
    socket.close();
    EXPECT_EQ(ended.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(got.find("answered"), std::string::npos) << got;
  }
  server_->shutdown(2s);
  EXPECT_TRUE(serving_.get());
  server_.reset();
}

}  // namespace
}  // namespace vantrelle
