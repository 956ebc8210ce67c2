/*
 * Reads and writes UTF-8 one code point at a time, and builds trimming and case-insensitive
 * comparison on top of that. decodeUtf8 is the base: decodeLastUtf8 runs it on ever longer tails,
 * trimSpace uses both, and equalFold passes its results through foldCase, which searches a sorted
 * table. A decoded length of 0 is the signal for malformed or empty input, so callers must test it
 * before they advance by it. The functions keep no state between calls.
 */
#include "core/text.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace vantrelle::text {
namespace {

// One run of code points that fold by the same delta: first, first + stride, first + 2 * stride
// and so on up to last. With stride 2, every second code point is mapped and those between are
// left alone.
struct FoldRun {
  char32_t first;
  char32_t last;
  std::int32_t delta;
  std::uint8_t stride;
};

// Must stay in ascending order, because foldCase searches it by halving.
constexpr FoldRun kFoldRuns[] = {
#include "core/casefold.inc"
};

constexpr bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

Decoded decodeUtf8(std::string_view s) {
  if (s.empty()) return {};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  std::size_t length = 0;
  char32_t cp = 0;
  // The bounds of the second byte exclude overlong forms, surrogates and values past U+10FFFF
  // in one test, as the table of well-formed sequences in the Unicode standard has them.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, cp = b0 & 0x0F;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return {};
  }
  // The size test comes first, so p[1] is read only when it exists.
  if (s.size() < length || p[1] < low || p[1] > high) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if (!isContinuation(p[i])) return {};
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  return {cp, length};
}

Decoded decodeLastUtf8(std::string_view s) {
  for (std::size_t length = 1; length <= 4 && length <= s.size(); ++length) {
    const Decoded d = decodeUtf8(s.substr(s.size() - length));
    // The sequence must fill the whole tail; a shorter one would leave stray bytes after it.
    if (d.length == length) return d;
    // A byte that is not a continuation can only start a sequence, so a longer tail cannot
    // succeed.
    if (!isContinuation(static_cast<unsigned char>(s[s.size() - length]))) break;
  }
  return {};
}

void appendUtf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool isSpace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trimSpace(std::string_view s) {
  for (Decoded d = decodeUtf8(s); d.length != 0 && isSpace(d.codePoint); d = decodeUtf8(s)) {
    s.remove_prefix(d.length);
  }
  for (Decoded d = decodeLastUtf8(s); d.length != 0 && isSpace(d.codePoint);
       d = decodeLastUtf8(s)) {
    s.remove_suffix(d.length);
  }
  return s;
}

char32_t foldCase(char32_t cp) {
  // The first run that ends at or after cp; the runs do not overlap.
  const FoldRun* run = std::lower_bound(std::begin(kFoldRuns), std::end(kFoldRuns), cp,
                                        [](const FoldRun& r, char32_t c) { return r.last < c; });
  // The run found may begin after cp, when cp lies in a gap, or may step over it. The end test
  // must precede any read through run.
  if (run == std::end(kFoldRuns) || cp < run->first || (cp - run->first) % run->stride != 0) {
    return cp;
  }
  return static_cast<char32_t>(static_cast<std::int32_t>(cp) + run->delta);
}

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[j]);
    // Both bytes must be ASCII for this shortcut: "k" against the three-byte Kelvin sign has to
    // reach foldCase.
    if (x < 0x80 && y < 0x80) {
      if (asciiLower(static_cast<char>(x)) != asciiLower(static_cast<char>(y))) return false;
      ++i, ++j;
      continue;
    }
    const Decoded dx = decodeUtf8(a.substr(i));
    const Decoded dy = decodeUtf8(b.substr(j));
    if (dx.length == 0 || dy.length == 0) {
      if (dx.length != dy.length || x != y) return false;
      ++i, ++j;
      continue;
    }
    if (foldCase(dx.codePoint) != foldCase(dy.codePoint)) return false;
    i += dx.length;
    j += dy.length;
  }
  // One string may have run out first, so "ab" does not equal "abc".
  return i == a.size() && j == b.size();
}

bool equalAsciiFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return asciiLower(x) == asciiLower(y);
         });
}

std::string clip(std::string_view s, std::size_t max) {
  return std::string(s.substr(0, std::min(s.size(), max)));
}

}  // namespace vantrelle::text
