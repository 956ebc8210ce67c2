// What the system says of this test process: its threads and its resident memory, for the
// tests that show a load adds no thread and what it costs.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace vantrelle::test {

// Threads of this process now, from /proc/self/task.
inline std::size_t threadCount() {
  std::size_t count = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++count;
  }
  return count;
}

// VmRSS of this process, in KiB; -1 when /proc does not say.
inline long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace vantrelle::test
