// The one way a fuzz target reports a broken invariant: the condition, the input's bytes in
// escaped form, and an abort that libFuzzer records as a crash with the input saved.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzzcheck {

inline std::string escaped(std::string_view bytes, std::size_t max = 400) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < max; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  if (bytes.size() > max) out += "...";
  return out;
}

[[noreturn]] inline void failed(const char* what, const char* file, int line,
                                std::string_view detail) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n  %s\n", file, line, what,
               escaped(detail).c_str());
  std::abort();
}

}  // namespace fuzzcheck

// CHECK(condition, detail): `detail` is any text that helps to read the failure (usually the
// input or the value that broke the rule).
#define CHECK(cond, detail) \
  do {                                                                           \
    if (!(cond)) ::fuzzcheck::failed(#cond, __FILE__, __LINE__, (detail));      \
  } while (0)
