// The text unit: strict UTF-8 decoding, Unicode white space, and simple case folding checked
// against the Unicode data files where the system has them.
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace vantrelle::text {
namespace {

using namespace std::string_literals;

// Two kinds of check work together here: short tables of edge cases, and sweeps over the code
// points up to U+10FFFF. The sweeps for white space and folding take their expected values from
// files in this directory through unicodeRows and skip themselves when it yields nothing, so
// without the files only the tables cover those functions. The round trip needs no file, since it
// sets the encoder behind utf8 against both decoders. Throughout, a refused sequence is code point
// U+FFFD with length 0, and the length is what tells it from a real U+FFFD.
const std::string kUnicodeDir = "/usr/share/unicode/";

// The lines of a Unicode data file without comments, split at ';' and trimmed; empty when the
// file is missing.
std::vector<std::vector<std::string>> unicodeRows(const std::string& name) {
  std::vector<std::vector<std::string>> rows;
  std::ifstream in(kUnicodeDir + name);
  for (std::string line; std::getline(in, line);) {
    // Without a '#', find gives npos and substr keeps the whole line. A line that is all comment
    // becomes empty and is dropped by the next check.
    line = line.substr(0, line.find('#'));
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    std::vector<std::string> fields;
    std::stringstream ss(line);
    // Fields keep their position even when empty, so callers can index them. "0041; C; 0061; "
    // gives "0041", "C", "0061" and an empty fourth field from the blank after the last ';'.
    for (std::string field; std::getline(ss, field, ';');) {
      const auto b = field.find_first_not_of(' ');
      const auto e = field.find_last_not_of(' ');
      // A blank field has no first character to start from, and substr at npos would throw, hence
      // the separate case. For " C" both b and e are 1, which gives a length of 1.
      fields.push_back(b == std::string::npos ? "" : field.substr(b, e - b + 1));
    }
    rows.push_back(std::move(fields));
  }
  return rows;
}

std::string utf8(char32_t cp) {
  std::string out;
  appendUtf8(out, cp);
  return out;
}

// ---- decoding -----------------------------------------------------------------------------

TEST(TextDecodeUtf8, AcceptsWellFormedSequencesOnly) {
  struct Case {
    const char* what;
    // A std::string and not a C string, because the NUL row needs its zero byte to count: "\0"s
    // has length 1, while a plain literal would arrive empty.
    std::string bytes;
    char32_t codePoint;  // U+FFFD when refused
    std::size_t length;  // 0 when refused
  };
  // Accepted rows sit at the edges of each sequence length, and many refused rows lie one step
  // beyond. E0 9F BF would work out to 7FF, which fits in two bytes, so it is overlong; F4 90 80
  // 80 would work out to 110000, one past the last code point.
  const std::vector<Case> cases = {
      {"NUL", "\0"s, 0, 1},
      {"last one-byte", "\x7f", 0x7F, 1},
      {"first two-byte", "\xc2\x80", 0x80, 2},
      {"last two-byte", "\xdf\xbf", 0x7FF, 2},
      {"first three-byte", "\xe0\xa0\x80", 0x800, 3},
      {"last before the surrogates", "\xed\x9f\xbf", 0xD7FF, 3},
      {"first after the surrogates", "\xee\x80\x80", 0xE000, 3},
      {"last three-byte", "\xef\xbf\xbf", 0xFFFF, 3},
      {"first four-byte", "\xf0\x90\x80\x80", 0x10000, 4},
      {"last code point", "\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"only the first sequence counts", "\xc3\xa9z", 0xE9, 2},
      {"empty", "", 0xFFFD, 0},
      {"stray continuation", "\x80", 0xFFFD, 0},
      {"overlong NUL", "\xc0\x80", 0xFFFD, 0},
      {"overlong space", "\xc0\xa0", 0xFFFD, 0},
      {"overlong two-byte at its top", "\xc1\xbf", 0xFFFD, 0},
      {"overlong three-byte", "\xe0\x9f\xbf", 0xFFFD, 0},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", 0xFFFD, 0},
      {"first surrogate", "\xed\xa0\x80", 0xFFFD, 0},
      {"last surrogate", "\xed\xbf\xbf", 0xFFFD, 0},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 0xFFFD, 0},
      {"lead byte F5", "\xf5\x80\x80\x80", 0xFFFD, 0},
      {"byte FF", "\xff", 0xFFFD, 0},
      {"cut short", "\xe4\xb8", 0xFFFD, 0},
      {"ASCII where a continuation belongs", "\xe4\x41\x41", 0xFFFD, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Decoded d = decodeUtf8(c.bytes);
    EXPECT_EQ(d.length, c.length);
    EXPECT_EQ(static_cast<std::uint32_t>(d.codePoint), static_cast<std::uint32_t>(c.codePoint));
  }
}

TEST(TextDecodeUtf8, RoundTripsEveryScalarValue) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates have no UTF-8 form. The encoder writes U+FFFD in their place, so they could not
    // come back as themselves.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::string bytes = utf8(cp);
    const Decoded first = decodeUtf8(bytes);
    // The leading "x" makes the backward decoder find where the sequence starts: for U+00E9 it
    // must report 2 bytes, not 3.
    const Decoded last = decodeLastUtf8("x" + bytes);
    // The lengths matter as much as the code points: U+FFFD itself decodes to the same value as a
    // refusal, and only its length of 3 shows that it was accepted.
    if (first.codePoint != cp || first.length != bytes.size() || last.codePoint != cp ||
        last.length != bytes.size()) {
      FAIL() << "U+" << std::hex << static_cast<std::uint32_t>(cp);
    }
  }
  // The encoder never passes on a value that UTF-8 cannot hold: a surrogate and a number past
  // U+10FFFF both become the three bytes of U+FFFD.
  EXPECT_EQ(utf8(0xD800), "\xEF\xBF\xBD");
  EXPECT_EQ(utf8(0x110000), "\xEF\xBF\xBD");
}

TEST(TextDecodeLastUtf8, FindsTheSequenceThatEndsTheText) {
  EXPECT_EQ(decodeLastUtf8("a\xe3\x80\x80").length, 3u);
  EXPECT_EQ(decodeLastUtf8("a\xe3\x80\x80").codePoint, U'\u3000');
  EXPECT_EQ(decodeLastUtf8("ab").codePoint, U'b');
  EXPECT_EQ(decodeLastUtf8("").length, 0u);
  EXPECT_EQ(decodeLastUtf8("a\xe3\x80").length, 0u);       // cut short
  EXPECT_EQ(decodeLastUtf8("\xc0\xa0").length, 0u);        // overlong
  // Five continuation bytes are more than the longest sequence of four, so there is no lead byte
  // to be found within reach.
  EXPECT_EQ(decodeLastUtf8("\x80\x80\x80\x80\x80").length, 0u);
}

// ---- white space --------------------------------------------------------------------------

TEST(TextIsSpace, IsUnicodesWhiteSpaceProperty) {
  std::set<char32_t> want;
  for (const auto& row : unicodeRows("PropList.txt")) {
    if (row.size() < 2 || row[1] != "White_Space") continue;
    // The first field is a single code point or an inclusive range. "0009..000D" puts five values
    // into the set; without dots, first and last are the same.
    const auto dots = row[0].find("..");
    const auto first = static_cast<char32_t>(std::stoul(row[0].substr(0, dots), nullptr, 16));
    const auto last = dots == std::string::npos
                          ? first
                          : static_cast<char32_t>(std::stoul(row[0].substr(dots + 2), nullptr, 16));
    for (char32_t cp = first; cp <= last; ++cp) want.insert(cp);
  }
  if (want.empty()) GTEST_SKIP() << "no " << kUnicodeDir << "PropList.txt (package unicode-data)";
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Compares in both directions, so a space that is not recognised fails just like a character
    // wrongly taken for one.
    if (isSpace(cp) != want.contains(cp)) FAIL() << "U+" << std::hex << std::uint32_t(cp);
  }
}

TEST(TextTrimSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  // Trimming goes by decoded characters, so a byte that does not decode ends it on that side: "
  // \xff a \x80 " loses only its outer blanks. The literals before and after "Ada" are split
  // because a hex escape takes in every hex digit that follows, and A, d and a are all hex digits.
  const std::vector<Case> cases = {
      {"nothing to trim", "Ada Lovelace", "Ada Lovelace"},
      {"ASCII blanks and controls", " \t\n\v\f\rAda\r\n ", "Ada"},
      {"ideographic space and no-break space", "\u3000Ada\u00a0", "Ada"},
      {"next line, separators, narrow no-break", "\u0085\u2028Ada\u2029\u202f", "Ada"},
      {"inner white space kept", " a \u3000 b ", "a \u3000 b"},
      {"only white space", " \u2003\u3000 ", ""},
      {"empty", "", ""},
      {"zero-width space is not white space", "\u200bAda\u200b", "\u200bAda\u200b"},
      {"byte-order mark is not white space", "\ufeffAda", "\ufeffAda"},
      {"overlong space is not a space", "\xc0\xa0" "Ada\xc0\xa0", "\xc0\xa0" "Ada\xc0\xa0"},
      {"overlong ideographic space", "\xf0\x83\x80\x80x", "\xf0\x83\x80\x80x"},
      {"invalid bytes stop the trim", " \xff a \x80 ", "\xff a \x80"},
      {"a space after a cut-short sequence", "x\xe3\x80 ", "x\xe3\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(trimSpace(c.in), c.out);
  }
}

// ---- case folding -------------------------------------------------------------------------

TEST(TextFoldCase, KnownPairs) {
  // Folding is not the same as lower-casing: the small Cherokee letter U+AB70 folds to the capital
  // U+13A0. Several characters may share one target, as U+212B and U+00C5 do with U+00E5, and a
  // character without a simple folding maps to itself.
  const std::vector<std::pair<char32_t, char32_t>> cases = {
      {U'A', U'a'},         {U'Z', U'z'},         {U'a', U'a'},         {U'@', U'@'},
      {U'[', U'['},         {U'1', U'1'},         {U'\u017f', U's'},    {U'\u212a', U'k'},
      {U'\u212b', U'\u00e5'}, {U'\u00c5', U'\u00e5'}, {U'\u03a3', U'\u03c3'},
      {U'\u03c2', U'\u03c3'}, {U'\u03c3', U'\u03c3'}, {U'\u00b5', U'\u03bc'},
      {U'\u1e9e', U'\u00df'}, {U'\u00df', U'\u00df'}, {U'\u0130', U'\u0130'},
      {U'\u0131', U'\u0131'}, {U'\u0100', U'\u0101'}, {U'\u0101', U'\u0101'},
      {U'\u13f8', U'\u13f0'}, {U'\uab70', U'\u13a0'}, {U'\u2c00', U'\u2c30'},
      {U'\U00010400', U'\U00010428'}, {U'\U0001e900', U'\U0001e922'},
      {U'\u4e2d', U'\u4e2d'}, {U'\u00d7', U'\u00d7'}, {U'\U0010ffff', U'\U0010ffff'},
  };
  for (const auto& [from, to] : cases) {
    EXPECT_EQ(static_cast<std::uint32_t>(foldCase(from)), static_cast<std::uint32_t>(to))
        << "U+" << std::hex << static_cast<std::uint32_t>(from);
  }
}

TEST(TextFoldCase, IsUnicodesSimpleFoldingForEveryCodePoint) {
  std::map<char32_t, char32_t> want;
  for (const auto& row : unicodeRows("CaseFolding.txt")) {
    // Only the common (C) and simple (S) rows map one character to one character. Full (F) rows
    // may give several and Turkic (T) rows depend on the language, so reading them would overwrite
    // or add wrong expectations.
    if (row.size() < 3 || (row[1] != "C" && row[1] != "S")) continue;
    want[static_cast<char32_t>(std::stoul(row[0], nullptr, 16))] =
        static_cast<char32_t>(std::stoul(row[2], nullptr, 16));
  }
  if (want.empty()) GTEST_SKIP() << "no " << kUnicodeDir << "CaseFolding.txt (package unicode-data)";
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    const auto it = want.find(cp);
    // The file lists only characters that change; one that is not listed must fold to itself.
    const char32_t expected = it == want.end() ? cp : it->second;
    if (foldCase(cp) != expected) FAIL() << "U+" << std::hex << std::uint32_t(cp);
  }
}

TEST(TextEqualFold, ComparesCodePointsAfterFolding) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  // Equal texts may differ in byte length, so a comparison cannot give up early on size. Invalid
  // bytes are equal only to themselves: FF and FE are both refused by the decoder, yet they must
  // not match through a shared U+FFFD.
  const std::vector<Case> cases = {
      {"", "", true},
      {"state", "STATE", true},
      {"state", "\u017ftate", true},  // long s: two bytes for one
      {"key", "\u212aey", true},      // Kelvin sign: three bytes for one
      {"\u03a3\u03b1\u03c3", "\u03c3\u0391\u03c2", true},
      {"stra\u00dfe", "STRA\u1e9eE", true},
      {"\u00e5", "\u212b", true},
      {"i", "\u0130", false},  // dotted capital I has only a full or Turkic folding
      {"i", "\u0131", false},
      {"ss", "\u00df", false},  // simple folding never changes the number of characters
      {"state", "stat", false},
      {"stat", "state", false},
      {"code", "c\u00f8de", false},
      {"\xff", "\xff", true},
      {"\xff", "\xfe", false},
      {"a\xc3", "a\xc3\xa9", false},
      {"\xc0\xa0", " ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " | " + c.b);
    EXPECT_EQ(equalFold(c.a, c.b), c.equal);
    // The swapped order catches a comparison that stops at the end of its first argument and so
    // takes "stat" for equal to "state".
    EXPECT_EQ(equalFold(c.b, c.a), c.equal);
  }
}

TEST(TextEqualAsciiFold, FoldsAsciiLettersOnly) {
  EXPECT_TRUE(equalAsciiFold("Content-Type", "content-TYPE"));
  EXPECT_FALSE(equalAsciiFold("Content-Type", "Content-Typ"));
  // The Kelvin sign equals "k" under equalFold but must not here, where only the 26 ASCII letters
  // have a second form.
  EXPECT_FALSE(equalAsciiFold("k", "\u212a"));
  // '@' and '`' are 40 and 60 in hex, '[' and '{' are 5B and 7B: each pair differs in the same
  // single bit as 'A' and 'a', so flipping that bit without a range check would make them equal.
  EXPECT_FALSE(equalAsciiFold("@", "`"));  // neighbours of the letters keep their case
  EXPECT_FALSE(equalAsciiFold("[", "{"));
  EXPECT_EQ(asciiLower('Q'), 'q');
  // A byte above 7F is part of a longer UTF-8 sequence, and changing it would turn the text into
  // other characters.
  EXPECT_EQ(asciiLower('\xc3'), '\xc3');
}

}  // namespace
}  // namespace vantrelle::text
