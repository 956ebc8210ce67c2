#include "http/request_reader.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string_view>

namespace vantrelle {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::size_t kNotFound = std::string_view::npos;

std::string_view view(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// A head line ended by a LF alone: RFC 9112 2.2 lets a recipient either take it as a line end
// or refuse the message. It is refused, at once: the parser would refuse it anyway once the
// head's CRLF CRLF came, which a client that ends its lines so never sends, and a head read
// differently here than by a proxy in front is how requests are smuggled.
constexpr std::size_t kBareLineFeed = kNotFound - 1;

// Where the head's final CRLF CRLF begins, kNotFound while it has not come, or kBareLineFeed.
std::size_t headEnd(std::string_view bytes) {
  for (std::size_t lf = bytes.find('\n'); lf != kNotFound; lf = bytes.find('\n', lf + 1)) {
    if (lf == 0 || bytes[lf - 1] != '\r') return kBareLineFeed;
    if (lf >= 3 && bytes.substr(lf - 3, 4) == "\r\n\r\n") return lf - 3;
  }
  return kNotFound;
}

RequestReader::Step refusal(unsigned status) {
  return {RequestReader::Outcome::refused, status};
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

RequestReader::RequestReader(RequestLimits limits) : limits_(limits) {
  parser_.header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(limits.head, std::numeric_limits<std::uint32_t>::max())));
  parser_.body_limit(boost::none);  // set per route once the head is known
  onChunkHeader_ = [this](std::uint64_t size, beast::string_view, beast::error_code&) {
    chunkSize_ = size;
    sawChunkHeader_ = true;
  };
  parser_.on_chunk_header(onChunkHeader_);
}

std::size_t RequestReader::bufferSize(const RequestLimits& limits) {
  // The head cap plus one read of the connection, with room for a chunk line before a
  // trailer at the cap.
  return limits.head + limits.chunkLine + 2 * 65536;
}

bool RequestReader::keepAlive() const {
  const auto& head = parser_.get();
  // An HTTP/1.0 peer may not understand chunked framing the way we do: the body's end is not
  // trusted as the start of a next request.
  if (head.version() < 11 && head.count(bhttp::field::transfer_encoding) > 0) return false;
  return head.keep_alive();
}

// Hands the first `size` buffered bytes to the parser and drops what it took. Beast's fields
// refuse a name or value of 64 KiB or more by throwing; the callers catch that.
RequestReader::Fed RequestReader::put(beast::flat_buffer& buffer, std::size_t size,
                                      Step& failure) {
  beast::error_code ec;
  const std::size_t used = parser_.put(asio::buffer(buffer.data().data(), size), ec);
  buffer.consume(used);
  if (ec == bhttp::error::need_more) return used > 0 ? Fed::on : Fed::more;
  if (!ec) {
    if (used == 0 && !parser_.is_done()) {
      failure = {Outcome::broken};  // no progress and no error: never loop on it
      return Fed::failed;
    }
    return Fed::on;
  }
  if (ec == bhttp::error::body_limit) {
    failure = {Outcome::bodyTooLarge};
  } else if (ec == bhttp::error::header_limit) {
    failure = refusal(431);
  } else {
    failure = refusal(400);
  }
  return Fed::failed;
}

RequestReader::Step RequestReader::readHead(beast::flat_buffer& buffer) noexcept {
  try {
    if (!parser_.got_some()) {
      // Empty lines before a request line are dropped (a client may end a body with a line
      // break the length did not count).
      const std::string_view bytes = view(buffer);
      std::size_t skip = 0;
      while (skip < bytes.size()) {
        if (bytes[skip] == '\n') {
          ++skip;
        } else if (bytes.substr(skip, 2) == "\r\n") {
          skip += 2;
        } else {
          break;
        }
      }
      buffer.consume(skip);
    }
    // The parser looks at a head only once it is complete. Handed a part, it refuses some
    // malformed heads at once and waits for the rest of others, so the same bytes would get a
    // 400 or a 431 depending on how they were split into reads.
    const std::string_view bytes = view(buffer);
    const std::size_t end = headEnd(bytes.substr(0, limits_.head));
    if (end == kBareLineFeed) return refusal(400);
    if (end == kNotFound) {
      if (bytes.size() >= limits_.head) return refusal(431);
      return {Outcome::more};
    }
    Step failure{Outcome::broken};
    if (put(buffer, end + 4, failure) == Fed::failed) return failure;
    if (!parser_.is_header_done()) return {Outcome::broken};
    return checkHead();
  } catch (const std::length_error&) {
    return refusal(431);
  } catch (...) {
    return {Outcome::broken};
  }
}

// Request-smuggling shapes: a body framed two ways, or by a coding other than chunked alone.
RequestReader::Step RequestReader::checkHead() {
  const auto& head = parser_.get();
  const std::size_t codings = head.count(bhttp::field::transfer_encoding);
  if (codings > 0) {
    if (codings > 1 || head.count(bhttp::field::content_length) > 0) return refusal(400);
    if (lower(head[bhttp::field::transfer_encoding]) != "chunked") return refusal(400);
  }
  return {Outcome::done};
}

RequestReader::Step RequestReader::readBody(beast::flat_buffer& buffer) noexcept {
  try {
    if (!parser_.is_header_done()) return {Outcome::broken};
    if (parser_.chunked()) return readChunked(buffer);
    while (!parser_.is_done()) {
      if (buffer.size() == 0) return {Outcome::more};
      Step failure{Outcome::broken};
      switch (put(buffer, buffer.size(), failure)) {
        case Fed::on:
          break;
        case Fed::more:
          return {Outcome::more};
        case Fed::failed:
          return failure;
      }
    }
    return {Outcome::done};
  } catch (const std::length_error&) {
    return refusal(431);
  } catch (...) {
    return {Outcome::broken};
  }
}

// The parser buffers a chunk-size line, its extensions and the whole trailer section until
// each is complete, with no bound of its own. So the bytes go to it one framing element at a
// time: a chunk-size line only once its CRLF is here and within the line limit, chunk data as
// it comes, and the trailer only once its empty line is here and within the head cap. The
// outcome is therefore the same however the bytes were split into reads.
RequestReader::Step RequestReader::readChunked(beast::flat_buffer& buffer) {
  while (!parser_.is_done()) {
    const std::string_view bytes = view(buffer);
    Step failure{Outcome::broken};
    switch (framing_) {
      case Framing::data: {
        if (bytes.empty()) return {Outcome::more};
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(dataLeft_, bytes.size()));
        const std::size_t before = buffer.size();
        const Fed fed = put(buffer, take, failure);
        if (fed == Fed::failed) return failure;
        if (fed == Fed::more) return {Outcome::broken};  // data is always taken
        dataLeft_ -= before - buffer.size();
        if (dataLeft_ == 0) {
          framing_ = Framing::line;
          afterData_ = true;
        }
        break;
      }
      case Framing::line: {
        // After chunk data its CRLF comes first; the line is what follows up to the next CRLF.
        const std::size_t from = afterData_ ? 2 : 0;
        const std::size_t end = bytes.size() > from ? bytes.find("\r\n", from) : kNotFound;
        if (end == kNotFound) {
          std::size_t have = bytes.size() > from ? bytes.size() - from : 0;
          if (have > 0 && bytes.back() == '\r') --have;
          if (have > limits_.chunkLine) return refusal(400);
          return {Outcome::more};
        }
        if (end - from > limits_.chunkLine) return refusal(400);
        sawChunkHeader_ = false;
        const Fed fed = put(buffer, end + 2, failure);
        if (fed == Fed::failed) return failure;
        if (fed == Fed::more) {
          // Only the last chunk waits for more than its line: the trailer section.
          framing_ = Framing::trailer;
          lastLineEnd_ = end;
          break;
        }
        if (!sawChunkHeader_ || chunkSize_ == 0) return {Outcome::broken};
        dataLeft_ = chunkSize_;
        framing_ = Framing::data;
        afterData_ = false;
        break;
      }
      case Framing::trailer: {
        // The section ends with the first empty line, searched from the line's own CRLF.
        const std::size_t start = lastLineEnd_ + 2;
        const std::size_t eom = bytes.find("\r\n\r\n", lastLineEnd_);
        if (eom == kNotFound) {
          // At least one more byte is to come.
          if (bytes.size() - start + 1 > limits_.head) return refusal(400);
          return {Outcome::more};
        }
        if (eom + 4 - start > limits_.head) return refusal(400);
        const Fed fed = put(buffer, eom + 4, failure);
        if (fed == Fed::failed) return failure;
        if (!parser_.is_done()) return {Outcome::broken};
        break;
      }
    }
  }
  return {Outcome::done};
}

}  // namespace vantrelle
