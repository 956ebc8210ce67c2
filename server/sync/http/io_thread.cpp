#include "http/io_thread.hpp"

#include <array>
#include <ctime>

#include "core/log.hpp"

namespace vantrelle::httpd {

std::string_view httpDate() {
  struct Cached {
    std::time_t second = -1;
    std::array<char, 64> text{};
    std::size_t size = 0;
  };
  thread_local Cached cached;
  const std::time_t now = std::time(nullptr);
  if (now != cached.second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    cached.size = std::strftime(cached.text.data(), cached.text.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.second = now;
  }
  return {cached.text.data(), cached.size};
}

std::unique_ptr<beast::flat_buffer> BufferPool::take(std::size_t maxSize) {
  auto& kept = pool();
  std::unique_ptr<beast::flat_buffer> buffer;
  if (kept.empty()) {
    buffer = std::make_unique<beast::flat_buffer>(maxSize);
  } else {
    buffer = std::move(kept.back());
    kept.pop_back();
    buffer->max_size(maxSize);
  }
  return buffer;
}

void BufferPool::give(std::unique_ptr<beast::flat_buffer>& buffer) noexcept {
  if (!buffer) return;
  auto& kept = pool();
  if (buffer->capacity() <= kKeptCapacity && kept.size() < kKept) {
    buffer->clear();
    try {
      kept.push_back(std::move(buffer));
    } catch (...) {
      // Not kept, then: freed below.
    }
  }
  buffer.reset();
}

std::vector<std::unique_ptr<beast::flat_buffer>>& BufferPool::pool() {
  thread_local std::vector<std::unique_ptr<beast::flat_buffer>> kept;
  return kept;
}

void logThrown(std::string_view where, std::exception_ptr thrown) noexcept {
  try {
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
