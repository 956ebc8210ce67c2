// Running what deploy/ ships with the test's own addresses: the example's texts are replaced
// where they stand, and a text the test expects but the example no longer holds fails the test,
// so it never runs something other than the shipped file.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vantrelle::test {

// Replaces the one occurrence of `from` in `text`.
inline void swap(std::string& text, std::string_view from, const std::string& to) {
  const std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << "the example no longer holds: " << from;
  ASSERT_EQ(text.find(from, at + 1), std::string::npos) << "more than once: " << from;
  text.replace(at, from.size(), to);
}

}  // namespace vantrelle::test
