// Feeds bytes through the server's request reader the way a connection does (head, then the
// route's body limit, then the body, then the next request on the same bytes) and checks that
// nothing thrown escapes, that every request ends in the same verdict however the bytes were
// split into reads, and that an accepted request keeps to the limits and framing rules.
//
// The first input byte picks the limits: the server's own, or smaller ones that inputs of a
// few KiB can reach. The rest is what the client sent.
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/request_reader.hpp"

namespace {

using vantrelle::RequestLimits;
using vantrelle::RequestReader;
using Outcome = RequestReader::Outcome;
namespace bhttp = boost::beast::http;

[[noreturn]] void broken(const char* what, std::string_view input) {
  std::fprintf(stderr, "invariant broken: %s\n  input: ", what);
  for (std::size_t i = 0; i < input.size() && i < 300; ++i) {
    const unsigned char c = static_cast<unsigned char>(input[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      std::fputc(c, stderr);
    } else {
      std::fprintf(stderr, "\\x%02x", c);
    }
  }
  std::fputc('\n', stderr);
  std::abort();
}

#define CHECK(cond, input)                \
  do {                                    \
    if (!(cond)) broken(#cond, (input));  \
  } while (false)

// What a connection makes of one request.
struct Verdict {
  Outcome outcome = Outcome::more;  // `more`: the bytes ended before the request did
  unsigned status = 0;
  std::string method;
  std::string target;
  std::string body;
  bool keepAlive = false;

  bool operator==(const Verdict&) const = default;
};

struct Config {
  RequestLimits limits;
  std::size_t bodyLimit;
};

// Hands the input over in reads; `sizes` gives the length of each read in turn (cycled), as a
// socket might deliver them. The buffer is the connection's own, bounded the same way.
class Feed {
 public:
  Feed(std::string_view input, const std::vector<std::size_t>& sizes, std::size_t bufferSize)
      : input_(input), sizes_(sizes), buffer_(bufferSize) {}

  boost::beast::flat_buffer& buffer() { return buffer_; }

  // False when the input has ended; "refused for room" when the buffer is full.
  enum class Read { got, ended, full };
  Read more() {
    if (at_ == input_.size()) return Read::ended;
    const std::size_t room = buffer_.max_size() - buffer_.size();
    if (room == 0) return Read::full;
    std::size_t n = sizes_[next_++ % sizes_.size()];
    n = std::min({n, room, input_.size() - at_});
    auto space = buffer_.prepare(n);
    boost::asio::buffer_copy(space, boost::asio::buffer(input_.data() + at_, n));
    buffer_.commit(n);
    at_ += n;
    return Read::got;
  }

 private:
  std::string_view input_;
  const std::vector<std::size_t>& sizes_;
  std::size_t next_ = 0;
  std::size_t at_ = 0;
  boost::beast::flat_buffer buffer_;
};

// One connection over the input, request after request, until one ends it.
std::vector<Verdict> serve(std::string_view input, const Config& config,
                           const std::vector<std::size_t>& sizes) {
  std::vector<Verdict> verdicts;
  Feed feed(input, sizes, RequestReader::bufferSize(config.limits));
  while (verdicts.size() < 64) {
    RequestReader reader(config.limits);
    Verdict v;
    // Reads until `step` stops asking for more; false when the input or the room ran out.
    auto drive = [&](auto step) -> RequestReader::Step {
      while (true) {
        const RequestReader::Step s = step();
        if (s.outcome != Outcome::more) return s;
        const Feed::Read r = feed.more();
        if (r == Feed::Read::ended) return s;
        if (r == Feed::Read::full) return {Outcome::refused, 400};
      }
    };
    RequestReader::Step s = drive([&] { return reader.readHead(feed.buffer()); });
    if (s.outcome == Outcome::done) {
      auto& parser = reader.parser();
      const auto& head = parser.get();
      v.method = std::string(head.method_string());
      v.target = std::string(head.target());
      v.keepAlive = reader.keepAlive();
      // The framing rules every accepted head keeps.
      const std::size_t codings = head.count(bhttp::field::transfer_encoding);
      CHECK(codings <= 1, input);
      CHECK(codings == 0 || head.count(bhttp::field::content_length) == 0, input);
      CHECK(codings == 0 || parser.chunked(), input);
      CHECK(!(head.version() < 11 && codings > 0) || !v.keepAlive, input);
      const auto length = parser.content_length();
      if (!parser.is_done() && length && *length > config.bodyLimit) {
        s = {Outcome::bodyTooLarge};
      } else if (!parser.is_done()) {
        reader.limitBody(config.bodyLimit);
        s = drive([&] { return reader.readBody(feed.buffer()); });
      }
      if (s.outcome == Outcome::done) {
        CHECK(parser.is_done(), input);
        v.body = parser.get().body();
        CHECK(v.body.size() <= config.bodyLimit, input);
      }
    }
    v.outcome = s.outcome;
    v.status = s.status;
    if (s.outcome == Outcome::refused) {
      CHECK(s.status == 400 || s.status == 431, input);
    } else {
      CHECK(s.status == 0, input);
    }
    CHECK(feed.buffer().size() <= RequestReader::bufferSize(config.limits), input);
    verdicts.push_back(std::move(v));
    if (s.outcome != Outcome::done || !verdicts.back().keepAlive) break;
  }
  return verdicts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const Config config = (pick & 1) == 0
                            ? Config{RequestLimits{}, 64 * 1024}
                            : Config{RequestLimits{.head = 256u + (pick >> 1) * 16u,
                                                   .chunkLine = 8u + (pick >> 4) * 8u},
                                     std::size_t(pick >> 2) * 8};

  // All at once, byte by byte, and in uneven reads picked from the input itself.
  const std::vector<std::size_t> whole{input.size() + 1};
  const std::vector<std::size_t> bytes{1};
  std::vector<std::size_t> uneven;
  for (std::size_t i = 0; i < 7; ++i) uneven.push_back(1 + (pick * 31 + i * 17) % 97);

  const std::vector<Verdict> first = serve(input, config, whole);
  CHECK(serve(input, config, uneven) == first, input);
  if (input.size() <= 8192) CHECK(serve(input, config, bytes) == first, input);
  return 0;
}
