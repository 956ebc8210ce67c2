// The request and response records that the HTTP server hands to the service and back.
// Plain data, except for the one seam of a streamed answer: nothing here knows about sockets
// or Beast.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <any>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vantrelle {

struct Route;  // router.hpp

struct Header {
  std::string name;
  std::string value;
};

// ASCII case-insensitive equality, as HTTP compares header names.
[[nodiscard]] bool equalsIgnoreCase(std::string_view a, std::string_view b);

struct Request {
  std::string method;  // as sent: "GET", "HEAD", ...
  std::string target;  // the request-target as sent: path and query
  std::string path;    // the part of target before "?"
  std::string query;   // the part after "?", without it; empty when there is none
  std::vector<Header> headers;  // in the order received
  std::string body;
  bool bodyTooLarge = false;  // the body ran past the route's limit; `body` holds what fit
  std::string peer;           // the connection's peer, "host:port" ("[::1]:port" for IPv6)
  std::stop_token cancel;     // fires when the client goes away while the handler runs
  std::map<std::string, std::string> params;  // path wildcards, percent-decoded ("provider")
  // The route the router found for this request, once it has looked (Router::match): null
  // when the router answers the request itself (301, 404, 405).
  std::optional<const Route*> route;
  // What the service's check of the head found (HttpServer::Admit), for its handler; empty
  // when the request had no such check.
  std::any admitted;

  // First value of the header, names compared without regard to case.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

// Where the producer of a streamed answer writes its body; the HTTP server implements it for
// the one connection the answer goes to. Used on that connection's event loop only.
class BodyStream {
 public:
  // Sends `piece` as the next part of the body. The write limit bounds this one write, not
  // the stream: a client that stops reading is cut off when one piece does not get out in
  // time. False when the piece could not be sent (the client left, the limit passed, the
  // connection was closed); the turn should then end the stream.
  [[nodiscard]] virtual boost::asio::awaitable<bool> write(std::string_view piece) = 0;

 protected:
  ~BodyStream() = default;
};

// Produces a streamed body in turns, so that a stream waiting for news holds no coroutine: its
// connection keeps the producer, its socket and its timer, and gives the producer a turn when
// the producer asks for one, or when the stream has been quiet for quiet(). Every member is
// called on the connection's event loop, one turn at a time; none may block that thread. The
// producer is destroyed when the stream ends, whichever side ends it.
class StreamProducer {
 public:
  enum class Cause { begun, woken, quiet };

  virtual ~StreamProducer() = default;

  // Called once the head is out, before the first turn (which follows at once). `wake` asks
  // for a turn soon; it may be called from any thread, any number of times (wakes that come
  // while a turn runs give one more turn after it), and does nothing once the stream has
  // ended. Copies of it may outlive the producer.
  virtual void begin(std::function<void()> wake) = 0;
  // How long the stream may stay quiet before the producer gets a turn anyway.
  [[nodiscard]] virtual std::chrono::milliseconds quiet() const = 0;
  // One turn: writes what is due. False ends the stream with the body's last chunk.
  [[nodiscard]] virtual boost::asio::awaitable<bool> turn(BodyStream& out, Cause cause) = 0;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  // When set (and the answer is not to a HEAD request), `body` is ignored: the status and
  // headers are written at once, the body is chunked (to an HTTP/1.0 client, ended by the
  // close instead) and holds what `stream` writes, and the connection closes after it. The producer (and what it holds) is dropped when the stream
  // ends or when the answer is not sent at all. The Request is gone by the time it runs: it
  // must hold its own copy of whatever of the request it needs.
  std::unique_ptr<StreamProducer> stream;

  // Sets the header, replacing every earlier value of it.
  void set(std::string_view name, std::string value);
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

}  // namespace vantrelle
