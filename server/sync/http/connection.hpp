// One accepted connection of the HTTP server, from its accept to its close: the phases below,
// each with the limit that runs in it. The streamed answer's turns (phase 5s) are stream.hpp's;
// the acceptor, the loops and the stop are http_server.cpp's.
//
// A connection moves through these phases; the comment on each says which limit runs.
//  1. waiting: no byte of a request yet; the socket is only watched for readability, and the
//              connection holds its socket, its deadline timer and a few flags. For the first
//              request the read-header limit runs from the accept; on a kept-alive connection
//              the idle limit runs from the end of the last answer.
//  2. head:    reading the request line and headers (read-header limit, and the whole-request
//              limit from the same start: the accept for a first request, the first byte of
//              the request on a kept-alive connection)
//  2a. admit: the service checks the head (the session of its token) before any of the body
//              is read, and may find the body not worth reading: the handler then answers
//              without it, and a connection whose body was coming ends after the answer
//              (whole-request limit; a check that outlasts it has the connection closed
//              unanswered)
//  3. body:    reading the body (whole-request limit), through a read buffer of a few KiB:
//              the body is held once, in the request
//  4. handler: the handler is awaited on the connection's loop; the socket is watched to see
//              the client leave (the write limit runs on: a handler that finishes after it
//              has its answer dropped with the connection, and is not cancelled for it)
//  5. write:   writing the answer (write limit, from the end of the head)
//  5s. stream: a streamed answer's head is out. No coroutine runs while it waits: the
//              connection holds the producer, and the socket is watched to see the client
//              leave. The producer gets a turn when it asks for one (news) or when the stream
//              has been quiet for its quiet() (the connection's timer then stands for that);
//              no limit runs while it waits, and each piece a turn writes has a write limit of
//              its own, from the start of that write. A client that stops reading is cut off
//              by the first piece that does not get out in time.
//  6. linger:  an answer was sent and the connection ends: the sending side is shut, and what
//              the client still sends is read and dropped (linger limit, in time and bytes),
//              since closing with unread bytes makes the kernel reset the connection and
//              discard the answer still on its way
// A stop closes connections in phase 1, in phase 2 before any byte of a request arrived, and
// in phase 5s (a stream has no end to wait for); the others finish their current request and
// then close.
//
// The read buffer, the parser and the request exist from the first byte of a request to the
// end of its answer (the buffer longer only while it holds bytes of a next request), so an
// idle connection costs little more than its socket.
//
// Nothing thrown on an I/O thread may end the process: the request coroutine catches what its
// steps throw, the few completion handlers outside it run inside Connection::guard, both
// log it and close that one connection, and the run loop catches whatever still gets through.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http.hpp"
#include "http/http_server.hpp"
#include "http/io_thread.hpp"
#include "http/request_reader.hpp"

namespace vantrelle::httpd {

namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

enum class Phase : std::uint8_t { waiting, head, admit, body, handler, write, stream, linger };

// The bytes an idle connection keeps to read the start of its next request into: a request
// line, a token and a few headers; the rest of a longer request is read into the request's
// buffer, one receive more. Sized so that the connection with its shared_ptr control block
// fits the allocator's 768-byte class (connection.cpp).
inline constexpr std::size_t kFirstRead = 368;

// An answer as Beast writes it.
using Answer = bhttp::response<bhttp::string_body>;

// The Beast form of a handler's answer: its fields in order, a Date unless it set one, the
// length (none for 1xx, 204 and 304; for a HEAD request that of the body it would have had,
// the body itself left out), and "Connection: close" when the connection ends after it.
// Throws for what Beast will not hold (a field of 64 KiB or more, a status over 999).
void buildAnswer(Answer& res, Response w, bool closeAfter, bool headOnly);

// Writes into `out` the head of an ordinary answer, byte for byte what serializing
// buildAnswer's message writes, without building one: the common answer's way out. False,
// and `out` to be ignored, for one Beast has more to say about (a status out of 100-999, a
// field too long, framing or connection fields the handler set): that one takes buildAnswer.
[[nodiscard]] bool plainHead(const Response& w, bool closeAfter, std::string& out);

class Connection;

// Per event loop: the connections whose handler began since the loop last turned, each to
// start watching its socket once that handler has first suspended (Connection::probeSoon).
// One posted turn takes them all, in place of a post for each. Used on the loop's own thread.
class ProbeBatch final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit ProbeBatch(asio::execution_context& context) : service(context) {}

  using Due = std::vector<std::pair<std::weak_ptr<Connection>, unsigned>>;
  Due due;      // waiting for the posted turn
  Due running;  // the turn's own, while it runs

 private:
  void shutdown() override {
    due.clear();
    running.clear();
  }
};

// The server's list of live connections; each connection knows its place in it.
using ConnectionList = std::list<std::weak_ptr<Connection>>;

// What the connections share of their server. All of it is constant once serving begins, but
// the stopping flag; the hooks are called on connections' loops, any number at once.
struct ConnectionHost {
  ConnectionHost(HttpServer::Handle h, HttpServer::BodyLimit b, HttpServerOptions o,
                 HttpServer::Admit a)
      : handle(std::move(h)),
        bodyLimit(std::move(b)),
        admit(std::move(a)),
        options(o),
        limits{.head = o.headerLimit} {}
  ConnectionHost(const ConnectionHost&) = delete;
  ConnectionHost& operator=(const ConnectionHost&) = delete;

  // Called once by each listed connection as it ends, on whichever thread lets it go last.
  virtual void connectionEnded(ConnectionList::iterator self) = 0;

  HttpServer::Handle handle;
  HttpServer::BodyLimit bodyLimit;
  HttpServer::Admit admit;
  HttpServerOptions options;
  RequestLimits limits;
  std::atomic<bool> stopping{false};

 protected:
  ~ConnectionHost() = default;
};

// One connection: its pending wait for a request, or its request coroutine, owns it; the
// deadline timer and the watch on the socket while a handler runs hold it too. Everything
// here runs on the connection's event loop, whose one thread serialises it.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The connection counts as open for exactly the object's life: whichever path ends it (a
  // close, a time-out, a stop, a refusal, a throw, the server's destruction), the last owner
  // to let go runs the destructor once.
  Connection(ConnectionHost& server, tcp::socket socket);
  ~Connection();

  // Its place in the server's list; empty until it is listed (listing may throw).
  std::optional<ConnectionList::iterator> self;

  // Starts the connection on its loop: it waits for its first request.
  static void start(const std::shared_ptr<Connection>& me);

  // Called through the connection's loop when the server stops.
  void closeIfIdle();

 private:
  using Outcome = RequestReader::Outcome;

  // How one request left the connection. `stream`: its answer is a stream, left in streamed_
  // for serve() to send once the request's own frames are gone.
  enum class Next { keep, finish, close, stream };

  // For completion handlers outside the coroutine.
  template <class F>
  void guard(F&& step) noexcept {
    try {
      step();
    } catch (...) {
      logThrown("连接异常", std::current_exception());
      close();
    }
  }

  // Phase 1: waits for the first bytes of the next request. No coroutine is suspended and no
  // read buffer is held meanwhile: the wait is a plain completion handler, allocated to its
  // size, reading into the connection's small first-read array. A read rather than a
  // readiness wait: Asio registers a socket for readiness once, and a wait re-registers it (a
  // system call) every time; and most requests fit the array whole, so one read takes them.
  void awaitRequest(bool first);

  // Serves requests while their bytes are here, as one coroutine on its loop; once the
  // connection is idle again it goes back to waiting.
  static void spawn(const std::shared_ptr<Connection>& me);

  // Ends with the connection closed, or kept alive with no byte of a next request buffered.
  static asio::awaitable<void> serve(std::shared_ptr<Connection> me);

  std::size_t buffered() const { return buffer_ ? buffer_->size() : 0; }

  // Reads, answers and forgets one request.
  asio::awaitable<Next> serveOne();

  // The phases of that request: head, body, handler, write.
  asio::awaitable<Next> readAndAnswer();
  friend class ChunkWriter;

  // Phase 5 for a streamed answer: the head, under the request's write limit. `stream` when
  // the body is to follow, in phase 5s.
  asio::awaitable<Next> sendStreamHead();

  // Phase 5s begins: the producer may ask for turns from now on, and gets its first at once.
  // The watch on the socket stays on throughout, so a client that leaves ends the stream. It
  // is armed here if the handler's was not (bytes after the request were buffered, or came
  // while the handler ran): those went with the read buffer, as a stream answers no next
  // request.
  void beginStream();

  void wake();

  // Runs one turn of the producer as a coroutine of its own, which ends with the turn.
  void startTurn(StreamProducer::Cause cause);

  static asio::awaitable<bool> turn(std::shared_ptr<Connection> me, StreamProducer::Cause cause);

  void turned(const std::exception_ptr& thrown, bool more);

  // The producer is done, or the client left: the last chunk (an HTTP/1.0 client has none: the
  // close ends its body), then the connection ends.
  void endStream();

  static asio::awaitable<void> finishStream(std::shared_ptr<Connection> me);

  // RFC 9110 10.1.1: the expectation of an HTTP/1.0 client is ignored.
  bool expectsContinue();

  // Reads what the socket has into the buffer. A time-out, a stop or a client that left end
  // the connection unanswered; a full buffer (never reached within the limits) is a 400.
  // With `now`, what is already there is taken at once, without a turn of the event loop:
  // so the reads of a head, which the head cap bounds. Reads of a body go through the loop,
  // so that a client sending a large one fast cannot keep its thread from the other
  // connections. At most `most` bytes.
  asio::awaitable<Next> readMore(std::size_t most, bool now);

  // Watches the socket while the handler runs, to see the client leave. Bytes it finds belong
  // to the next request and go to the buffer; with bytes of a pipelined request already
  // buffered, the next read is that request's and the watch is not needed.
  void probe();

  // The watch begins once the handler has first suspended (or finished): most handlers never
  // wait, and for them the watch would cost two system calls and a cancelled completion
  // for nothing. A client that leaves is seen no later for it: nothing could have told the
  // handler while it ran without suspending.
  void probeSoon();

  // The posted turn of a loop's batch.
  static void probeDue(ProbeBatch& batch);

  void onProbe(unsigned round, beast::error_code ec);

  void stopProbe();

  // Phase 5 for an answer plainHead leaves to Beast. A coroutine of its own, so that the
  // frame of every request does not carry Beast's message and serializer: Asio reuses only
  // frames of up to about 1 KiB, and allocates larger ones each time.
  asio::awaitable<Next> writeThroughBeast(Response w, bool closeAfter);

  // Answers a request the reader refused, then ends the connection.
  asio::awaitable<Next> refuse(unsigned code);

  // Ends the connection after an answer: the sending side is shut at once, so the client sees
  // the end of the answer; what it still sends is dropped until it closes too, or the linger
  // limit passes.
  asio::awaitable<void> linger();

  // The one timer of the connection stands for whichever limit runs (deadline_): moving the
  // limit later costs nothing, moving it earlier resets the timer. When it passes, the
  // connection is closed, which ends the wait in progress.
  void setDeadline(Clock::time_point at);

  void watch();

  void onTimer();

  void close() noexcept;

  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

  // While waiting between requests only these live: the socket, the timer, the peer text and
  // a few flags.
  ConnectionHost& server_;
  tcp::socket socket_;
  asio::steady_timer timer_{socket_.get_executor(), Clock::time_point::max()};
  std::string peer_;
  Clock::time_point acceptedAt_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point requestStart_{};
  Clock::time_point headEnd_{};
  // From the first byte of a request to the end of its answer (the buffer also while it holds
  // bytes of the next request). Bounded: see RequestReader::bufferSize.
  std::unique_ptr<beast::flat_buffer> buffer_;
  std::unique_ptr<RequestReader> reader_;
  std::unique_ptr<Request> request_;
  std::unique_ptr<Response> streamed_;         // a streamed answer, from its handler to its head
  std::unique_ptr<StreamProducer> producer_;   // a streamed answer's, from its head to its end
  std::stop_source cancel_{std::nostopstate};  // the current request's, while it is handled
  ProbeBatch* probes_;  // the batch of the connection's loop
  // What the wait for a request read: the first bytes of the request, firstReadSize_ of them,
  // until its coroutine moves them to the read buffer.
  std::array<char, kFirstRead> firstRead_;
  unsigned probeRound_ = 0;  // a watch of an earlier round has nothing left to watch
  std::uint16_t firstReadSize_ = 0;
  Phase phase_ = Phase::waiting;
  bool watching_ = false;  // the watch of the current round is pending
  bool keepAlive_ = true;
  bool headOnly_ = false;
  bool http10_ = false;  // the request was HTTP/1.0: a stream to it is not chunked
  bool clientGone_ = false;
  bool closed_ = false;
  bool streaming_ = false;  // phase 5s began: the stream's turns, not a request, own it
  bool turning_ = false;    // a turn of the producer runs
  bool rewake_ = false;     // a wake came during that turn: one more turn follows
};

}  // namespace vantrelle::httpd
