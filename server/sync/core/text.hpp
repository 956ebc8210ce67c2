// Text primitives shared by every unit that looks inside UTF-8: strict decoding, Unicode white
// space and trimming, and case folding (Unicode simple folding for JSON member names, ASCII
// folding for protocol tokens such as HTTP header names).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantrelle::text {

// One code point read from UTF-8. `length` is 0 when the bytes at the start do not form a
// well-formed sequence: a stray continuation byte, an overlong form, an encoded surrogate, a
// code point above U+10FFFF, or a sequence cut short. `codePoint` is then U+FFFD.
struct Decoded {
  char32_t codePoint = 0xFFFD;
  std::size_t length = 0;
};

// The code point at the start of `s` (length 0 for an empty `s`).
[[nodiscard]] Decoded decodeUtf8(std::string_view s);

// The code point that ends `s`: the well-formed sequence whose last byte is the last byte of
// `s`, or length 0 when there is none.
[[nodiscard]] Decoded decodeLastUtf8(std::string_view s);

// Appends the UTF-8 form of `cp`; a surrogate or a value above U+10FFFF appends U+FFFD.
void appendUtf8(std::string& out, char32_t cp);

// Unicode's White_Space property.
[[nodiscard]] bool isSpace(char32_t cp);

// `s` without the white space at either end. Bytes that are not well-formed UTF-8 are never
// white space, so an overlong encoding of a blank stays.
[[nodiscard]] std::string_view trimSpace(std::string_view s);

// Unicode simple case folding (CaseFolding.txt, status C and S); code points without a
// mapping fold to themselves.
[[nodiscard]] char32_t foldCase(char32_t cp);

// True when `a` and `b` hold the same code points after simple case folding, so "ſ" equals
// "s" and the Kelvin sign equals "k" even though their byte lengths differ. A byte that is not
// well-formed UTF-8 equals only the same byte.
[[nodiscard]] bool equalFold(std::string_view a, std::string_view b);

// ASCII-only folding, for names that protocols define as case-insensitive ASCII.
[[nodiscard]] constexpr char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
[[nodiscard]] bool equalAsciiFold(std::string_view a, std::string_view b);

// `s` cut to at most `max` bytes (a multi-byte character may be cut through).
[[nodiscard]] std::string clip(std::string_view s, std::size_t max);

}  // namespace vantrelle::text
