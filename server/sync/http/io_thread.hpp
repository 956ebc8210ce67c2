// What each I/O thread keeps for the connections on its loop, and the few helpers every part
// of the HTTP server uses there: the exact allocator of the long waits, the pool of read
// buffers, the cached Date text, and the log line of a throw that ends one connection.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrelle::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Allocates exactly what is asked, for the waits an idle connection or stream keeps pending
// for minutes (the wait for a request, the timer, the watch on the socket). Asio's default
// recycles freed blocks per thread, and hands a wait whichever cached block is large enough:
// often one that held a much larger operation, which the wait then keeps for its whole life.
template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() noexcept = default;
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) noexcept {}  // NOLINT: rebinding converts implicitly
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
  friend bool operator==(ExactAllocator, ExactAllocator) noexcept { return true; }
};

template <class Handler>
auto exactly(Handler&& handler) {
  return asio::bind_allocator(ExactAllocator<void>(), std::forward<Handler>(handler));
}

// Completion token of the connection's own waits: errors come back as values, since a client
// that leaves or a limit that passes is the ordinary end of a connection, not an exception.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// The Date header's text changes once a second, and formatting it takes the C library's
// time-zone lock; each I/O thread formats it once per second and copies it after that.
[[nodiscard]] std::string_view httpDate();
// The same as a whole header line: "Date: <httpDate()>\r\n".
[[nodiscard]] std::string_view httpDateLine();

// Read buffers come back here when their request ends, kept per I/O thread for the next
// request of any connection of that thread: a request then costs no allocation of its
// buffer, yet an idle connection holds none. Only buffers of the ordinary read size are
// kept (one that grew for a large head or body is freed), and only a few.
class BufferPool {
 public:
  static std::unique_ptr<beast::flat_buffer> take(std::size_t maxSize);
  static void give(std::unique_ptr<beast::flat_buffer>& buffer) noexcept;

 private:
  static constexpr std::size_t kKept = 16;
  static constexpr std::size_t kKeptCapacity = 128 * 1024;

  static std::vector<std::unique_ptr<beast::flat_buffer>>& pool();
};


// Logs what was thrown, prefixed by `where`; never throws itself.
void logThrown(std::string_view where, std::exception_ptr thrown) noexcept;

}  // namespace vantrelle::httpd
