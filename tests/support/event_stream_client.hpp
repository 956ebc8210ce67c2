// A plain blocking client connection for the tests of event streams: it sends a request,
// reads an answer's head, and takes the chunked stream apart into its blocks and events.
// Every read gives up after 10 s, so a missing answer fails the test instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vantrelle::test {

class Client {
 public:
  explicit Client(std::uint16_t port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool send(std::string_view bytes) {
    while (connected_ && !bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return connected_;
  }

  // Reads more into raw_; false at the end of the stream, on an error or after 10 s.
  bool readMore() {
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    raw_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  // The answer's head (status line and headers), once it is all here.
  std::optional<std::string> head() {
    while (raw_.find("\r\n\r\n") == std::string::npos) {
      if (!readMore()) return std::nullopt;
    }
    const std::size_t end = raw_.find("\r\n\r\n") + 4;
    std::string out = raw_.substr(0, end);
    raw_.erase(0, end);
    return out;
  }

  // Everything until the server closes (for answers sent with "Connection: close").
  std::string rest() {
    while (readMore()) {
    }
    return std::exchange(raw_, {});
  }

  // The next block of the chunked event stream ("...\n\n"), or nullopt when the stream ended
  // (the last chunk, the connection closed) or nothing came for 10 s.
  std::optional<std::string> nextBlock() {
    while (true) {
      if (const std::size_t end = body_.find("\n\n"); end != std::string::npos) {
        std::string block = body_.substr(0, end + 2);
        body_.erase(0, end + 2);
        return block;
      }
      if (finished_) return std::nullopt;
      const std::size_t line = raw_.find("\r\n");
      if (line != std::string::npos) {
        const std::size_t size = std::stoul(raw_.substr(0, line), nullptr, 16);
        if (size == 0) {
          finished_ = true;
          continue;
        }
        if (raw_.size() >= line + 2 + size + 2) {
          body_ += raw_.substr(line + 2, size);
          raw_.erase(0, line + 2 + size + 2);
          continue;
        }
      }
      if (!readMore()) return std::nullopt;
    }
  }

  // The next event, comment lines skipped; nullopt when the stream ended or no event came
  // within 10 s (comment lines or not).
  std::optional<std::string> nextEvent() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (auto block = nextBlock()) {
      if (!block->starts_with(":")) return block;
      if (std::chrono::steady_clock::now() > until) break;
    }
    return std::nullopt;
  }

  // Whether the stream ends (its last chunk, or the connection closed) with no further event,
  // within 10 s.
  bool endsWithoutEvent() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (auto block = nextBlock()) {
      if (!block->starts_with(":") || std::chrono::steady_clock::now() > until) return false;
    }
    return finished_ || !readMore();
  }

  [[nodiscard]] bool finished() const { return finished_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string raw_;
  std::string body_;
  bool finished_ = false;
};

}  // namespace vantrelle::test
