// The process-wide log: one line per message on standard error, prefixed with the local date
// and time ("2024/05/06 07:08:09 "), no levels. A fatal line ends the process with status 1.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace vantrelle {

// Writes one line. Safe from any thread.
void logLine(std::string_view message);

// Writes one line, then ends the process at once with exit status 1, skipping all clean-up.
[[noreturn]] void logFatal(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> format, Args&&... args) {
  logFatal(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace vantrelle
