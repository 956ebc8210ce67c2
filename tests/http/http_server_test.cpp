#include "http/http_server.hpp"
#include "server_fixture.hpp"
#include "core/metrics.hpp"
#include "http/request_reader.hpp"
#include "scrape.hpp"
#include "this_process.hpp"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio.hpp>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

namespace vantrelle {
namespace {

using vantrelle::test::threadCount;

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using namespace std::chrono_literals;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

using test::ServerFixture;
using test::readAll;

TEST_F(ServerFixture, KeepAliveAndPipelinedRequests) {
  startServer();
  tcp::socket socket = connect();
  std::string pending;
  send(socket, "GET /a?x=1 HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_NE(readResponse(socket, pending).find("GET /a x=1 []"), std::string::npos);
  // Two requests in one write, the second with a body.
  send(socket,
       "GET /b HTTP/1.1\r\nHost: t\r\n\r\n"
       "POST /c HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_NE(readResponse(socket, pending).find("GET /b  []"), std::string::npos);
  EXPECT_NE(readResponse(socket, pending).find("POST /c  [hello]"), std::string::npos);
  // Chunked bodies are read whole.
  send(socket,
       "PUT /d HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_NE(readResponse(socket, pending).find("PUT /d  [abcde]"), std::string::npos);
}

TEST_F(ServerFixture, HeadAnswersCarryNoBody) {
  startServer();
  tcp::socket socket = connect();
  send(socket, "HEAD /h HTTP/1.1\r\nHost: t\r\n\r\nGET /g HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string got;
  char buf[4096];
  while (got.find("GET /g") == std::string::npos) {
    const std::size_t n = socket.read_some(asio::buffer(buf));
    got.append(buf, n);
  }
  const std::size_t headEnd = got.find("\r\n\r\n");
  const std::string head = got.substr(0, headEnd);
  // The length a GET's body would have, and the next answer straight after the head.
  EXPECT_NE(head.find("Content-Length: 11"), std::string::npos) << head;
  EXPECT_TRUE(got.substr(headEnd + 4).starts_with("HTTP/1.1 200")) << got;
}

TEST_F(ServerFixture, BadRequestHeadsAreRefusedAndClosed) {
  startServer();
  struct Case {
    const char* name;
    std::string bytes;
    const char* status;
  };
  const std::string big(5000, 'a');
  const Case cases[] = {
      {"malformed request line", "GET\r\n\r\n", "HTTP/1.1 400"},
      {"bad header line", "GET / HTTP/1.1\r\nHost t\r\n\r\n", "HTTP/1.1 400"},
      {"oversized head", "GET / HTTP/1.1\r\nX-Big: " + big + "\r\n\r\n", "HTTP/1.1 431"},
      {"length and chunked", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 400"},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", "HTTP/1.1 400"},
      {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 400"},
      {"other coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nabc", "HTTP/1.1 400"},
      {"coding before chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::socket socket = connect();
    send(socket, c.bytes + "GET /after HTTP/1.1\r\n\r\n");
    const std::string got = readAll(socket);  // ends because the server closes
    EXPECT_TRUE(got.starts_with(c.status)) << got;
    EXPECT_EQ(got.find("/after"), std::string::npos) << "nothing after the refused request";
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << got;
  }
  // The server still serves everyone else.
  tcp::socket socket = connect();
  std::string pending;
  send(socket, "GET /ok HTTP/1.1\r\n\r\n");
  EXPECT_NE(readResponse(socket, pending).find("GET /ok"), std::string::npos);
}

TEST_F(ServerFixture, BodyOverTheRouteLimitReachesHandlerCutAndCloses) {
  startServer(shortLimits(), 4);
  for (const std::string& request :
       {std::string("POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"),
        std::string("POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")}) {
    tcp::socket socket = connect();
    send(socket, request);
    const std::string got = readAll(socket);
    EXPECT_NE(got.find("too-large"), std::string::npos) << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
  }
  tcp::socket socket = connect();
  std::string pending;
  send(socket, "POST /p HTTP/1.1\r\nContent-Length: 4\r\n\r\nhell");
  EXPECT_NE(readResponse(socket, pending).find("[hell]"), std::string::npos);
}

TEST_F(ServerFixture, TricklingHeadIsCutOffWithoutHoldingUpOthers) {
  startServer();
  tcp::socket slow = connect();
  send(slow, "GET / HTTP/1.1\r\n");
  // Meanwhile another client is served at once.
  tcp::socket other = connect();
  std::string pending;
  send(other, "GET /fast HTTP/1.1\r\n\r\n");
  EXPECT_NE(readResponse(other, pending).find("GET /fast"), std::string::npos);
  // The slow head never completes: the read-header limit closes the connection unanswered.
  boost::system::error_code ec;
  for (int i = 0; i < 20 && !ec; ++i) {
    std::this_thread::sleep_for(50ms);
    asio::write(slow, asio::buffer("X-A: b\r\n", 8), ec);
  }
  EXPECT_EQ(readAll(slow), "");
}

TEST_F(ServerFixture, TricklingBodyIsCutOffByTheWholeRequestLimit) {
  std::atomic<bool> handled = false;
  handler_ = [&](Request&, Response& w) -> awaitable<void> {
    handled = true;
    w.status = 204;
    co_return;
  };
  startServer();
  tcp::socket slow = connect();
  send(slow, "POST /b HTTP/1.1\r\nContent-Length: 40\r\n\r\n");
  // Each byte comes well within the read-header limit, the whole body never within 1.5 s.
  boost::system::error_code ec;
  for (int i = 0; i < 40 && !ec; ++i) {
    std::this_thread::sleep_for(100ms);
    asio::write(slow, asio::buffer("x", 1), ec);
  }
  EXPECT_EQ(readAll(slow), "");
  EXPECT_FALSE(handled);
}

TEST_F(ServerFixture, IdleKeptAliveConnectionIsClosed) {
  startServer();
  tcp::socket socket = connect();
  std::string pending;
  send(socket, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_NE(readResponse(socket, pending).find("200"), std::string::npos);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(readAll(socket), "");  // closed by the idle limit
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(ServerFixture, ExpectContinueGetsInterimAnswer) {
  startServer();
  tcp::socket socket = connect();
  send(socket, "POST /e HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  char buf[64];
  const std::size_t n = socket.read_some(asio::buffer(buf));
  EXPECT_EQ(std::string(buf, n), "HTTP/1.1 100 Continue\r\n\r\n");
  send(socket, "ok");
  std::string pending;
  EXPECT_NE(readResponse(socket, pending).find("[ok]"), std::string::npos);
}

// The handler awaits a timer that only the token's firing ends early; the client leaves
// meanwhile.
TEST_F(ServerFixture, ClientLeavingFiresTheCancellationToken) {
  std::promise<void> entered;
  std::promise<bool> sawCancel;
  handler_ = [&](Request& r, Response& w) -> awaitable<void> {
    asio::steady_timer wait(co_await asio::this_coro::executor, 10s);
    std::stop_callback cancel(r.cancel, [&] { wait.cancel(); });
    entered.set_value();
    co_await wait.async_wait(kNoThrow);
    sawCancel.set_value(r.cancel.stop_requested());
    w.status = 204;
  };
  startServer();
  {
    tcp::socket socket = connect();
    send(socket, "GET /slow HTTP/1.1\r\n\r\n");
    entered.get_future().wait();
    socket.close();
  }
  EXPECT_TRUE(sawCancel.get_future().get());
}

// On one I/O thread, a hundred handlers wait at once, each awaiting a gate that opens only
// once all of them are waiting and a fast request on another connection has been answered
// meanwhile: a handler that held the thread while it waited would never let that happen
// (the gate's own limit then ends the wait with "expired"). The process gains no thread.
TEST_F(ServerFixture, WaitingHandlersHoldNoThread) {
  constexpr int kSlow = 100;
  int waiting = 0;      // on the one I/O thread only
  bool fastDone = false;
  std::shared_ptr<asio::steady_timer> gate;
  std::promise<std::size_t> threadsWhileWaiting;
  auto openWhenReady = [&] {
    if (waiting == kSlow && fastDone) {
      threadsWhileWaiting.set_value(threadCount());
      gate->cancel();
    }
  };
  handler_ = [&](Request& r, Response& w) -> awaitable<void> {
    if (!gate) gate = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, 30s);
    w.status = 200;
    if (r.path == "/fast") {
      fastDone = true;
      w.body = "fast";
      openWhenReady();
      co_return;
    }
    ++waiting;
    openWhenReady();
    auto held = gate;
    auto [ec] = co_await held->async_wait(kNoThrow);
    w.body = ec == asio::error::operation_aborted ? "released" : "expired";
  };
  HttpServerOptions options = shortLimits();
  options.ioThreads = 1;
  options.writeTimeout = 60s;
  startServer(options);
  const std::size_t threadsBefore = threadCount();
  std::vector<tcp::socket> sockets;
  for (int i = 0; i < kSlow; ++i) {
    sockets.push_back(connect());
    send(sockets.back(), "GET /slow HTTP/1.1\r\n\r\n");
  }
  tcp::socket fast = connect();
  send(fast, "GET /fast HTTP/1.1\r\n\r\n");
  std::string pending;
  EXPECT_TRUE(readResponse(fast, pending).ends_with("fast"));
  for (tcp::socket& socket : sockets) {
    std::string rest;
    EXPECT_TRUE(readResponse(socket, rest).ends_with("released"));
  }
  EXPECT_EQ(threadsWhileWaiting.get_future().get(), threadsBefore);
}

// The write limit bounds the end of the answer: a handler that finishes after it has its
// answer dropped and the connection closed, though it was not cancelled.
TEST_F(ServerFixture, AnswerReadyAfterTheWriteLimitIsNotSent) {
  std::promise<bool> finishedUncancelled;
  handler_ = [&](Request& r, Response& w) -> awaitable<void> {
    if (r.path == "/late") {
      asio::steady_timer wait(co_await asio::this_coro::executor, 600ms);
      co_await wait.async_wait(kNoThrow);
      finishedUncancelled.set_value(!r.cancel.stop_requested());
    }
    w.status = 200;
    w.body = "answer " + r.path;
  };
  HttpServerOptions options = shortLimits();
  options.writeTimeout = 300ms;
  startServer(options);
  tcp::socket socket = connect();
  send(socket, "GET /late HTTP/1.1\r\n\r\n");
  EXPECT_EQ(readAll(socket), "");
  EXPECT_TRUE(finishedUncancelled.get_future().get());
  // An answer within the limit is sent as ever.
  EXPECT_NE(ask("GET /soon HTTP/1.1\r\nConnection: close\r\n\r\n").find("answer /soon"),
            std::string::npos);
}

TEST_F(ServerFixture, GracefulStopFinishesRequestsInProgressAndClosesIdleOnes) {
  std::promise<void> entered;
  std::shared_ptr<asio::steady_timer> gate;  // set on the strand before `entered`
  handler_ = [&](Request& r, Response& w) -> awaitable<void> {
    if (r.path == "/slow") {
      gate = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, 30s);
      auto held = gate;
      entered.set_value();
      co_await held->async_wait(kNoThrow);
    }
    w.status = 200;
    w.body = "done " + r.path;
  };
  startServer();
  tcp::socket idle = connect();
  std::string pending;
  send(idle, "GET /first HTTP/1.1\r\n\r\n");
  EXPECT_NE(readResponse(idle, pending).find("done /first"), std::string::npos);

  tcp::socket busy = connect();
  send(busy, "GET /slow HTTP/1.1\r\n\r\n");
  entered.get_future().wait();

  const std::uint16_t port = server_->port();
  std::thread stopper([this] { server_->shutdown(5s); });
  EXPECT_EQ(readAll(idle), "");  // the idle connection is closed by the stop
  // The listener closed before the idle connections: new connections are refused.
  boost::system::error_code ec;
  tcp::socket probe(io_);
  probe.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  EXPECT_TRUE(ec);
  asio::post(gate->get_executor(), [held = gate] { held->cancel(); });
  const std::string answer = readAll(busy);
  EXPECT_NE(answer.find("done /slow"), std::string::npos);
  EXPECT_NE(answer.find("Connection: close"), std::string::npos);
  busy.close();  // as a client does once the answer has ended
  stopper.join();
  EXPECT_TRUE(serving_.get());
  gate.reset();  // a timer goes before the server whose I/O context it uses
  server_.reset();
}

// Beast refuses a field name or value of 64 KiB or more by throwing; inside the head cap such
// a head gets a 431 like any head too large to serve, in the request head and in a chunked
// trailer alike, and the server goes on serving.
TEST_F(ServerFixture, FieldsTooLargeToServeAreRefusedWith431) {
  startServer(wideHead());
  const std::string huge(70'000, 'v');
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"long value", "GET / HTTP/1.1\r\nX-Long: " + huge + "\r\n\r\n"},
      {"long name", "GET / HTTP/1.1\r\nX-" + huge + ": v\r\n\r\n"},
      {"long trailer value",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-T: " + huge +
           "\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = ask(c.bytes + "GET /after HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 431")) << got.substr(0, 200);
    EXPECT_EQ(got.find("/after"), std::string::npos);
  }
  expectStillServing();
}

// An answer whose header cannot be built (a field over Beast's size) becomes a plain 500.
TEST_F(ServerFixture, AnswerThatCannotBeBuiltBecomes500) {
  handler_ = [](Request& r, Response& w) -> awaitable<void> {
    w.status = 301;
    w.set("Location", r.path == "/long" ? std::string(70'000, 'l') : std::string("/x"));
    co_return;
  };
  startServer();
  const std::string got = ask("GET /long HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 500")) << got.substr(0, 200);
  EXPECT_NE(got.find("Cache-Control: no-store"), std::string::npos) << got.substr(0, 300);
  EXPECT_NE(got.find("X-Content-Type-Options: nosniff"), std::string::npos);
  EXPECT_EQ(got.find("lll"), std::string::npos);
  EXPECT_TRUE(ask("GET /short HTTP/1.1\r\nConnection: close\r\n\r\n").starts_with("HTTP/1.1 301"));
}

TEST_F(ServerFixture, HandlerThatThrowsGets500WithTheCommonHeaders) {
  handler_ = [](Request&, Response&) -> awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  };
  startServer();
  const std::string got = ask("GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 500")) << got;
  EXPECT_NE(got.find("Cache-Control: no-store"), std::string::npos) << got;
  EXPECT_NE(got.find("X-Content-Type-Options: nosniff"), std::string::npos) << got;
}

// Chunk-size lines, their extensions and the trailer are framing the parser buffers whole:
// they are held to a bound and refused beyond it, long before the read limit.
TEST_F(ServerFixture, ChunkFramingIsBounded) {
  startServer();  // a head cap of 4096 bytes
  const std::string head = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string smallFields;
  while (smallFields.size() < 5000) smallFields += "X-T: 0123456789\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    bool endless;  // sent again and again until the server stops taking it
  };
  const Case cases[] = {
      {"endless extension", head + "5;ext=" + std::string(8192, 'e'), true},
      {"endless extension after a chunk", head + "1\r\na\r\n5;" + std::string(8192, 'e'), true},
      {"long extension", head + "1;" + std::string(kChunkLineLimit, 'e') + "\r\na\r\n0\r\n\r\n",
       false},
      {"endless last-chunk extension", head + "0;" + std::string(8192, 'e'), true},
      {"oversized trailer", head + "1\r\na\r\n0\r\n" + smallFields + "\r\n", false},
      {"endless trailer", head + "0\r\n" + smallFields, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::socket socket = connect();
    sendUntilRefused(socket, c.bytes);
    if (c.endless) {
      const std::string more(8192, c.bytes.back());
      boost::system::error_code ec;
      // 8 MiB at most; a server that buffers it all answers nothing before the read limit.
      for (int i = 0; i < 1024 && !ec; ++i) asio::write(socket, asio::buffer(more), ec);
    }
    const std::string got = readAll(socket);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400")) << got.substr(0, 200);
  }
  // Within the bounds, extensions and trailers are taken.
  const std::string got = ask(
      "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "3;a=b\r\nabc\r\n0;last\r\nX-T: 1\r\n\r\n");
  EXPECT_NE(got.find("POST /c  [abc]"), std::string::npos) << got;
}

// 1xx, 204 and 304 answers carry no body and no Content-Length, whatever the handler set.
TEST_F(ServerFixture, BodilessStatusesCarryNoLength) {
  handler_ = [](Request& r, Response& w) -> awaitable<void> {
    w.status = std::stoi(r.path.substr(1));
    if (r.query == "body") w.body = "dropped";
    co_return;
  };
  startServer();
  tcp::socket socket = connect();
  std::string pending;
  for (const char* request : {"GET /204 HTTP/1.1\r\n\r\n", "GET /304 HTTP/1.1\r\n\r\n",
                              "GET /204?body HTTP/1.1\r\n\r\n", "GET /200 HTTP/1.1\r\n\r\n"}) {
    SCOPED_TRACE(request);
    send(socket, request);
    const std::string got = readResponse(socket, pending);
    const bool bodiless = std::string_view(request).starts_with("GET /2") &&
                          !std::string_view(request).starts_with("GET /200");
    if (bodiless || std::string_view(request).starts_with("GET /304")) {
      EXPECT_EQ(got.find("Content-Length"), std::string::npos) << got;
      EXPECT_TRUE(got.ends_with("\r\n\r\n")) << got;
    } else {
      EXPECT_NE(got.find("Content-Length: 0"), std::string::npos) << got;
    }
  }
  EXPECT_EQ(pending, "");  // no stray body bytes after the bodiless answers
}

// A Transfer-Encoding in an HTTP/1.0 request cannot be trusted to frame the next request.
TEST_F(ServerFixture, Http10WithTransferEncodingIsClosedAfterTheAnswer) {
  startServer();
  tcp::socket socket = connect();
  send(socket,
       "POST /t HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n");
  const auto start = std::chrono::steady_clock::now();
  const std::string got = readAll(socket);
  EXPECT_NE(got.find("POST /t  [abc]"), std::string::npos) << got;
  EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms) << "closed at once, not when idle";
}

TEST_F(ServerFixture, EmptyLinesBeforeARequestLineAreIgnored) {
  startServer();
  tcp::socket socket = connect();
  std::string pending;
  send(socket, "\r\nGET /a HTTP/1.1\r\n\r\n");
  EXPECT_NE(readResponse(socket, pending).find("GET /a"), std::string::npos);
  // A client that ends a body with an extra line break, and one that sends a few.
  send(socket, "POST /b HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello\r\nGET /c HTTP/1.1\r\n\r\n");
  EXPECT_NE(readResponse(socket, pending).find("POST /b  [hello]"), std::string::npos);
  EXPECT_NE(readResponse(socket, pending).find("GET /c"), std::string::npos);
  send(socket, "\r\n\r\n\n\r\nGET /d HTTP/1.1\r\n\r\n");
  EXPECT_NE(readResponse(socket, pending).find("GET /d"), std::string::npos);
}

// The server answers a body over the route limit without reading it. Closing a socket with
// unread bytes makes the kernel reset the connection and drop what is still queued for the
// client: a large answer must still arrive whole, followed by an orderly end.
TEST_F(ServerFixture, UnreadBodyDoesNotDestroyTheAnswer) {
  constexpr std::size_t kAnswer = 4 * 1024 * 1024;
  handler_ = [](Request& r, Response& w) -> awaitable<void> {
    w.status = r.bodyTooLarge ? 413 : 200;
    w.body.assign(kAnswer, 'a');
    co_return;
  };
  startServer();
  tcp::socket socket(io_);
  socket.open(tcp::v4());
  socket.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
  send(socket, "POST /p HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n" + std::string(65'536, 'b'));
  std::string got;
  boost::system::error_code ec;
  char buf[65536];
  while (!ec) got.append(buf, socket.read_some(asio::buffer(buf), ec));
  EXPECT_EQ(ec, asio::error::eof) << ec.message();
  ASSERT_TRUE(got.starts_with("HTTP/1.1 413")) << got.substr(0, 200);
  EXPECT_EQ(got.size() - got.find("\r\n\r\n") - 4, kAnswer);
}

// Six connections, each left open in another state, are all counted at once; whichever way
// each then ends (the client leaving while idle, while its body is read, while its handler
// runs, after a 431 or a 400 refusal, or the stop closing it), the gauge comes back to zero
// once the server is gone: each connection counted open once and closed once. The server's
// own refusals count under "unmatched"; the requests its handler answered do not (the
// handler counts those).
TEST_F(ServerFixture, MetricsCountEveryConnectionOnceAndTheServersOwnRefusals) {
  metrics_ = std::make_unique<Metrics>();
  std::promise<void> entered;
  handler_ = [&](Request& r, Response& w) -> awaitable<void> {
    if (r.path == "/hold") {
      asio::steady_timer wait(co_await asio::this_coro::executor, 10s);
      std::stop_callback cancel(r.cancel, [&] { wait.cancel(); });
      entered.set_value();
      co_await wait.async_wait(kNoThrow);
    }
    w.status = 204;
  };
  HttpServerOptions options = shortLimits();
  options.idleTimeout = 30s;  // the idle ones stay until the test ends them
  options.readHeaderTimeout = 30s;
  options.readTimeout = 30s;
  options.metrics = metrics_.get();
  startServer(options);
  const auto open = [&] {
    return ::test::Scrape(metrics_->scrape()).value("vantrelle_sync_http_connections_open");
  };

  std::string pending;
  tcp::socket idleLeft = connect();
  send(idleLeft, "GET /a HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(readResponse(idleLeft, pending).starts_with("HTTP/1.1 204"));
  tcp::socket idleStopped = connect();
  send(idleStopped, "GET /b HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(readResponse(idleStopped, pending).starts_with("HTTP/1.1 204"));
  tcp::socket midBody = connect();
  send(midBody, "POST /up HTTP/1.1\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_TRUE(readResponse(midBody, pending).starts_with("HTTP/1.1 100"));
  send(midBody, "abc");
  tcp::socket inHandler = connect();
  send(inHandler, "GET /hold HTTP/1.1\r\n\r\n");
  entered.get_future().wait();
  // Refused connections stay counted while they linger for the client's close.
  tcp::socket tooLarge = connect();
  send(tooLarge, "GET / HTTP/1.1\r\nX-Big: " + std::string(5000, 'a') + "\r\n\r\n");
  EXPECT_TRUE(readAll(tooLarge).starts_with("HTTP/1.1 431"));
  tcp::socket badChunk = connect();
  send(badChunk, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  EXPECT_TRUE(readAll(badChunk).starts_with("HTTP/1.1 400"));
  EXPECT_EQ(open(), 6);

  for (tcp::socket* s : {&idleLeft, &midBody, &inHandler, &tooLarge, &badChunk}) s->close();
  server_->shutdown(2s);
  EXPECT_TRUE(serving_.get());
  server_.reset();
  const ::test::Scrape after(metrics_->scrape());
  EXPECT_EQ(after.value("vantrelle_sync_http_connections_open"), 0);
  EXPECT_EQ(after.value(R"(vantrelle_sync_http_requests_total{method="other",route="unmatched",status="431"})"), 1);
  EXPECT_EQ(after.value(R"(vantrelle_sync_http_requests_total{method="POST",route="unmatched",status="400"})"), 1);
  EXPECT_EQ(after.count(R"(vantrelle_sync_http_requests_total{method="GET",route="unmatched",status="204"})"), 0);
  EXPECT_EQ(after.value(R"(vantrelle_sync_http_request_duration_seconds_count{route="unmatched"})"), 2);
}

}  // namespace
}  // namespace vantrelle

namespace vantrelle {
namespace {

// A head whose lines end in a bare LF (wholly, or only its last line) is refused with 400 at
// once: the CRLF the head's end is searched by never comes, and nothing else would answer it.
TEST_F(ServerFixture, HeadWithBareLineFeedsIsRefusedAtOnce) {
  HttpServerOptions options = shortLimits();
  options.readHeaderTimeout = 3s;  // a head held until its limit shows as no answer at all
  options.readTimeout = 3s;
  startServer(options);
  for (const char* head : {"GET /h HTTP/1.1\nHost: x\n\n", "GET /h HTTP/1.1\r\nHost: x\r\n\n",
                           "GET /h HTTP/1.1\nHost: x\r\n\r\n"}) {
    SCOPED_TRACE(head);
    tcp::socket socket = connect();
    send(socket, head);
    const std::string got = readAll(socket);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400")) << got;
    EXPECT_EQ(got.find("GET /h"), std::string::npos) << got;
  }
  expectStillServing();
}

// RFC 9110 10.1.1: an HTTP/1.0 client's 100-continue expectation is ignored.
TEST_F(ServerFixture, Http10ExpectationIsIgnored) {
  startServer();
  const std::string got =
      ask("POST /e HTTP/1.0\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\nok");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  EXPECT_NE(got.find("[ok]"), std::string::npos) << got;
  EXPECT_EQ(got.find("100 Continue"), std::string::npos) << got;
}

}  // namespace
}  // namespace vantrelle

namespace vantrelle {
namespace {

// The check of the head runs before any of the body: a refusal is answered without the body
// being read or waited for (and without a 100 Continue), then the connection ends, since the
// unread body would be taken for a next request; with no body to skip it stays open. What
// the check leaves in the request reaches the handler; a check that throws gets a plain 500.
TEST_F(ServerFixture, HeadCheckRefusalIsAnsweredWithoutTheBody) {
  handler_ = [](Request& r, Response& w) -> awaitable<void> {
    w.status = 200;
    const auto* note = std::any_cast<std::string>(&r.admitted);
    w.body = r.path + " [" + r.body + "] " + (note != nullptr ? *note : "none");
    co_return;
  };
  auto admit = [](Request& r) -> awaitable<bool> {
    if (r.path == "/throws") throw std::runtime_error("check failed");
    r.admitted = std::string("checked");
    co_return !r.path.starts_with("/locked");
  };
  startServer(shortLimits(), 4096, admit);

  for (const char* expect : {"", "Expect: 100-continue\r\n"}) {
    SCOPED_TRACE(expect);
    tcp::socket socket = connect();
    // The body never comes: only the head check can answer before the limits run out.
    send(socket, "PUT /locked HTTP/1.1\r\nContent-Length: 1000\r\n" + std::string(expect) +
                     "\r\n");
    const std::string got = readAll(socket);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
    EXPECT_TRUE(got.ends_with("/locked [] checked")) << got;
    EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("100 Continue"), std::string::npos) << got;
  }

  tcp::socket socket = connect();
  std::string pending;
  send(socket, "GET /locked HTTP/1.1\r\n\r\nPOST /open HTTP/1.1\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_TRUE(readResponse(socket, pending).ends_with("/locked [] checked"));
  EXPECT_TRUE(readResponse(socket, pending).ends_with("/open [ok] checked"));

  const std::string thrown = ask("PUT /throws HTTP/1.1\r\nContent-Length: 1000\r\n\r\n");
  EXPECT_TRUE(thrown.starts_with("HTTP/1.1 500")) << thrown;
  EXPECT_NE(thrown.find("\r\nConnection: close\r\n"), std::string::npos) << thrown;
}

}  // namespace
}  // namespace vantrelle

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace vantrelle {
namespace {

// Heap bytes in use in this process.
std::size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// Whether every socket of this process on `port` (the server's side of its connections) has
// had all it received read.
bool serverReadEverything(std::uint16_t port, std::size_t connections) {
  std::size_t seen = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    const int fd = std::atoi(it->path().filename().c_str());
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != port) {
      continue;
    }
    sockaddr_in peer{};
    size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) continue;  // listener
    int unread = 0;
    if (::ioctl(fd, FIONREAD, &unread) != 0 || unread > 0) return false;
    ++seen;
  }
  return seen == connections;
}

// Uploads that stall one byte short of their end hold their body once: in the request, not in
// the read buffer as well.
TEST_F(ServerFixture, StalledUploadsHoldTheirBodyOnce) {
  constexpr std::size_t kBody = 65'536;
  constexpr std::size_t kUploads = 32;
  HttpServerOptions options = shortLimits();
  options.readHeaderTimeout = 30s;
  options.readTimeout = 30s;
  startServer(options, kBody);
  expectStillServing();  // the loops' first allocations are made before the count starts
  const std::string upload = "PUT /u HTTP/1.1\r\nContent-Length: " + std::to_string(kBody) +
                             "\r\n\r\n" + std::string(kBody - 1, 'b');
  const std::size_t before = heapInUse();
  std::vector<tcp::socket> sockets;
  for (std::size_t i = 0; i < kUploads; ++i) {
    sockets.push_back(connect());
    send(sockets.back(), upload);
  }
  bool read = false;
  for (int i = 0; i < 500 && !(read = serverReadEverything(server_->port(), kUploads)); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(read);
  const std::size_t perUpload = (heapInUse() - before) / kUploads;
  // The body and a little (the read buffer's few KiB, the parser, the connection; more under
  // a sanitizer): a second copy of the body would make it two bodies.
  EXPECT_LT(perUpload, kBody * 3 / 2) << perUpload;
  sockets.clear();
}

}  // namespace
}  // namespace vantrelle
