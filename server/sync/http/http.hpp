// The request and response records that the HTTP server hands to the service and back.
// Plain data, except for the one seam of a streamed answer: nothing here knows about sockets
// or Beast.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vantrelle {

struct Header {
  std::string name;
  std::string value;
};

// ASCII case-insensitive equality, as HTTP compares header names.
[[nodiscard]] bool equalsIgnoreCase(std::string_view a, std::string_view b);

// Decodes "%XX" escapes (and, in query and form text, "+" as a space). nullopt when a "%" is
// not followed by two hexadecimal digits.
[[nodiscard]] std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace);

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
  // connection was closed); the producer should then return.
  [[nodiscard]] virtual boost::asio::awaitable<bool> write(std::string_view piece) = 0;
  // Fires when the stream must end from the server's side: the client went away or the
  // connection was closed (the server stops, a limit passed). Its callbacks run on whichever
  // thread ends it.
  [[nodiscard]] virtual std::stop_token ended() const = 0;

 protected:
  ~BodyStream() = default;
};

// Produces a streamed body: awaited once the head has been sent, and the body ends when it
// returns. It runs on the connection's event loop and must never block that thread.
using StreamProducer = std::function<boost::asio::awaitable<void>(BodyStream&)>;

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  // When set (and the answer is not to a HEAD request), `body` is ignored: the status and
  // headers are written at once, the body is chunked and holds what `stream` writes, and the
  // connection closes after it. The producer (and what it holds) is dropped when it returns
  // or when the answer is not sent at all. The Request is gone by the time it runs: it must
  // hold its own copy of whatever of the request it needs.
  StreamProducer stream;

  // Sets the header, replacing every earlier value of it.
  void set(std::string_view name, std::string value);
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

}  // namespace vantrelle
