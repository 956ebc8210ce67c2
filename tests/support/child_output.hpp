// What a child process of a test writes to its output pipe, collected by a thread of its own as
// it arrives, and waited on by the text it contains.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace vantrelle::test {

class ChildOutput {
 public:
  ChildOutput() = default;
  ChildOutput(const ChildOutput&) = delete;
  ChildOutput& operator=(const ChildOutput&) = delete;
  // Waits until the child has closed its end (it exited, or its pipe is gone).
  ~ChildOutput() {
    if (reader_.joinable()) reader_.join();
  }

  // Reads `fd` until end of file, then closes it. Called once, with the read end of the pipe
  // whose write end the child holds (the parent's copy already closed).
  void collect(int fd) {
    reader_ = std::thread([this, fd] {
      char buf[4096];
      while (true) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        text_.append(buf, static_cast<std::size_t>(n));
        changed_.notify_all();
      }
      close(fd);
      closed();
    });
  }

  // Marks the output complete without a reader: a child that never started.
  void closed() {
    std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }

  // Waits until `text` occurs at least `times` times; false when the output closed first or
  // `limit` passed.
  bool waitFor(std::string_view text, int times, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, limit, [&] { return countLocked(text) >= times || closed_; });
    return countLocked(text) >= times;
  }

  // How often `text` occurs so far.
  int count(std::string_view text) {
    std::lock_guard lock(mu_);
    return countLocked(text);
  }

  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  int countLocked(std::string_view text) const {
    int n = 0;
    for (std::size_t at = text_.find(text); at != std::string::npos;
         at = text_.find(text, at + text.size())) {
      ++n;
    }
    return n;
  }

  std::thread reader_;
  // Guarded by mu_; written by reader_.
  std::mutex mu_;
  std::condition_variable changed_;
  std::string text_;
  bool closed_ = false;
};

}  // namespace vantrelle::test
