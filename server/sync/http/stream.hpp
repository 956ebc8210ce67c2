// The turns of a streamed answer (Response::stream), once its head is out: phase 5s of
// connection.hpp. The model: no coroutine waits for news. The connection keeps the producer,
// its socket (watched, to see the client leave) and its timer; a turn is a short coroutine of
// its own, started when the producer asks for one (its wake, posted from any thread) or when
// the stream has been quiet for the producer's quiet(), and ended when the turn has written
// what was due. One turn runs at a time: a wake during a turn gives one more turn after it.
// No limit runs between turns; each piece a turn writes has the write limit from the start of
// that write, so a client that stops reading is cut off by the first piece that does not get
// out in time. The stream ends when a turn says so, when the client leaves, or when the server
// stops: the body's last chunk is written (none to an HTTP/1.0 client, whose body the close
// ends) and the connection lingers and closes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "http/http.hpp"

namespace vantrelle::httpd {

class Connection;

// Where a streamed answer's producer writes during a turn: each piece one chunk (as it is,
// to an HTTP/1.0 client), under a write limit of its own. A piece that does not get out
// closes the connection.
class ChunkWriter final : public BodyStream {
 public:
  explicit ChunkWriter(Connection& connection) : c_(connection) {}

  boost::asio::awaitable<bool> write(std::string_view piece) override;

 private:
  Connection& c_;
};

}  // namespace vantrelle::httpd
