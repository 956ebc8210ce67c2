// Turns the bytes of one connection into one request at a time, with the server's limits:
// the head cap, refusal of request-smuggling shapes, and bounds on the chunked framing that
// the parser would otherwise buffer without end. It knows no sockets, so the server and the
// request fuzzer drive the very same code.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace vantrelle {

// The longest chunk-size line, extensions included, that a chunked body may carry.
inline constexpr std::size_t kChunkLineLimit = 4096;

struct RequestLimits {
  std::size_t head = 1024 * 1024;         // request line and headers; also the trailer section
  std::size_t chunkLine = kChunkLineLimit;  // one chunk-size line without its CRLF
};

class RequestReader {
 public:
  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

  enum class Outcome {
    more,         // every buffered byte is taken; read more and call again
    done,         // the head (readHead) or the whole request (readBody) is read
    bodyTooLarge,  // the body ran past the limit set with limitBody
    refused,      // answer `status` and close
    broken,       // the parser failed in a way that leaves nothing to answer; close
  };
  struct Step {
    Outcome outcome;
    unsigned status = 0;  // with `refused`: 400, or 431 for a head too large to serve
  };

  explicit RequestReader(RequestLimits limits);
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // The buffer a connection reads into: large enough for a head at the cap plus one read,
  // so a read never has to be refused for room before a limit has refused the request.
  [[nodiscard]] static std::size_t bufferSize(const RequestLimits& limits);

  // Takes bytes from the front of `buffer` until the head is complete and acceptable. Empty
  // lines before the request line are dropped; a head line that ends in a LF without its CR
  // is refused (400) as soon as it is here. Never throws.
  [[nodiscard]] Step readHead(boost::beast::flat_buffer& buffer) noexcept;

  // After the head: the most body bytes to accept.
  void limitBody(std::size_t limit) { parser_.body_limit(limit); }

  // Takes bytes from the front of `buffer` until the request is complete; bytes after it
  // stay in the buffer for the next request. Never throws.
  [[nodiscard]] Step readBody(boost::beast::flat_buffer& buffer) noexcept;

  [[nodiscard]] Parser& parser() { return parser_; }
  // Whether any byte of a request (not an empty line before it) has arrived.
  [[nodiscard]] bool started() const { return parser_.got_some(); }
  // Whether the connection may carry another request after this one.
  [[nodiscard]] bool keepAlive() const;

 private:
  enum class Framing { line, data, trailer };

  enum class Fed { on, more, failed };
  Fed put(boost::beast::flat_buffer& buffer, std::size_t size, Step& failure);
  Step readChunked(boost::beast::flat_buffer& buffer);
  [[nodiscard]] Step checkHead();

  RequestLimits limits_;
  Parser parser_;
  // Where the chunked body stands; the parser itself does not say.
  Framing framing_ = Framing::line;
  bool afterData_ = false;          // a chunk's data ended: its CRLF comes first
  std::uint64_t dataLeft_ = 0;      // of the current chunk
  std::size_t lastLineEnd_ = 0;     // offset of the CRLF that ends the last-chunk line
  std::uint64_t chunkSize_ = 0;     // set by the chunk-header callback
  bool sawChunkHeader_ = false;
  std::function<void(std::uint64_t, boost::beast::string_view, boost::beast::error_code&)>
      onChunkHeader_;
};

}  // namespace vantrelle
