/*
 * Keeps a formatted date line and a stock of read buffers in thread_local storage, so threads
 * share neither and need no lock around them. Both date functions return views into one cached
 * line. A buffer leaves through take and comes back through give, joining the pool of whichever
 * thread returns it.
 */
#include "http/io_thread.hpp"

#include <algorithm>
#include <array>
#include <ctime>

#include "core/log.hpp"

namespace vantrelle::httpd {

namespace {

// The thread's Date field, "Date: <text>\r\n", formatted again when the second changes.
std::string_view dateLine() {
  struct Cached {
    std::time_t second = -1;
    std::array<char, 64> text{};
    std::size_t size = 0;
  };
  thread_local Cached cached;
  const std::time_t now = std::time(nullptr);
  // The initial -1 makes a thread's first call format. Views returned earlier see their text
  // overwritten here, so callers must copy before a later second's call.
  if (now != cached.second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    constexpr std::string_view kName = "Date: ";
    std::copy(kName.begin(), kName.end(), cached.text.begin());
    const std::size_t n = std::strftime(cached.text.data() + kName.size(),
                                        cached.text.size() - kName.size() - 2,
                                        "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.text[kName.size() + n] = '\r';
    cached.text[kName.size() + n + 1] = '\n';
    cached.size = kName.size() + n + 2;
    cached.second = now;
  }
  return {cached.text.data(), cached.size};
}

}  // namespace

std::string_view httpDate() {
  const std::string_view line = dateLine();
  // Cuts the 6 characters of "Date: " and the final CRLF: a 37-byte line leaves 29.
  return line.substr(6, line.size() - 8);
}

std::string_view httpDateLine() { return dateLine(); }

std::unique_ptr<beast::flat_buffer> BufferPool::take(std::size_t maxSize) {
  auto& kept = pool();
  std::unique_ptr<beast::flat_buffer> buffer;
  if (kept.empty()) {
    buffer = std::make_unique<beast::flat_buffer>(maxSize);
  } else {
    buffer = std::move(kept.back());
    kept.pop_back();
    // A pooled buffer still carries its previous user's limit.
    buffer->max_size(maxSize);
  }
  return buffer;
}

void BufferPool::give(std::unique_ptr<beast::flat_buffer>& buffer) noexcept {
  if (!buffer) return;
  auto& kept = pool();
  if (buffer->capacity() <= kKeptCapacity && kept.size() < kKept) {
    // Empties the buffer but keeps its allocation, which is what reuse saves.
    buffer->clear();
    try {
      kept.push_back(std::move(buffer));
    } catch (...) {
      // Not kept, then: freed below.
    }
  }
  // Leaves the caller's pointer null whether the buffer was kept or not.
  buffer.reset();
}

std::vector<std::unique_ptr<beast::flat_buffer>>& BufferPool::pool() {
  thread_local std::vector<std::unique_ptr<beast::flat_buffer>> kept;
  return kept;
}

void logThrown(std::string_view where, std::exception_ptr thrown) noexcept {
  try {
    // The inner try sorts the exception by type; the outer one swallows a throw from logging
    // itself. `thrown` must not be null.
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      logf("{}：{}", where, e.what());
    } catch (...) {
      logf("{}：未知异常", where);
    }
  } catch (...) {
    // Not even the log line could be written.
  }
}


}  // namespace vantrelle::httpd
