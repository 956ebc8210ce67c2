/*
 * Checks percent-decoding, the parsing of `name=value` pairs into a Form, and the encoding of a
 * Form back into text. Decoding is tried alone first, then as part of parsePairs, which appends to
 * the Form it is given and has a strict and a lenient way with malformed pairs. The encoding cases
 * close the circle: each encoded text is parsed strictly into a new Form that must equal the one
 * it came from.
 */
#include "core/url_codec.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vantrelle {
namespace {

// A `%` needs two hex digits after it, or the whole text is refused, even when earlier escapes
// were good, as in `ok%41%`. Only a literal `+` can turn into a space; `%2B` stays a plus either
// way.
TEST(PercentDecode, EscapesPlusAndMalformedText) {
  struct Case {
    std::string text;
    bool plusIsSpace;
    std::optional<std::string> decoded;  // nullopt: refused
  } cases[] = {
      {"", false, ""},
      {"plain", false, "plain"},
      {"a%20b%2Fc", false, "a b/c"},
      {"%e2%80%a6%C3%A9", false, "\xE2\x80\xA6\xC3\xA9"},  // either case of hex digit
      {"%00x", false, std::string("\0x", 2)},              // a NUL decodes like any byte
      {"%2B+x", false, "++x"},                             // a path segment keeps "+"
      {"%2B+x", true, "+ x"},                              // query and form text read it as a space
      {"a b\"<", true, "a b\"<"},  // characters a URL may not hold are taken as they are
      {"%", false, std::nullopt},
      {"%4", false, std::nullopt},
      {"a%4", true, std::nullopt},
      {"%4G", false, std::nullopt},
      {"%G4x", false, std::nullopt},
      {"%%41", false, std::nullopt},
      {"ok%41%", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + (c.plusIsSpace ? " (+ as space)" : ""));
    EXPECT_EQ(percentDecode(c.text, c.plusIsSpace), c.decoded);
  }
}

// Strict parsing stops at the first bad pair, returns false and keeps the pairs before it:
// `b=1&c=%zz&d=2` leaves `b` but no `d`. Lenient parsing drops just that pair and returns true.
// Splitting comes before decoding, so `%26` and a second `=` stay inside the value.
TEST(ParsePairs, SplitsDecodesAndAppendsStrictlyOrLeniently) {
  struct Case {
    std::string text;
    bool strict;
    bool accepted;
    Form form;  // after parsing into {"a": ["0"]}
  } cases[] = {
      {"", true, true, {{"a", {"0"}}}},
      {"b=1&a=2", true, true, {{"a", {"0", "2"}}, {"b", {"1"}}}},
      {"a&&b=&=x", true, true, {{"", {"x"}}, {"a", {"0", ""}}, {"b", {""}}}},
      {"k=x+y%26z=1", true, true, {{"a", {"0"}}, {"k", {"x y&z=1"}}}},
      {"k=v=w", true, true, {{"a", {"0"}}, {"k", {"v=w"}}}},
      {"b=1&c=%zz&d=2", true, false, {{"a", {"0"}}, {"b", {"1"}}}},
      {"b=1&c=%zz&d=2", false, true, {{"a", {"0"}}, {"b", {"1"}}, {"d", {"2"}}}},
      {"%=1&b=2", false, true, {{"a", {"0"}}, {"b", {"2"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + (c.strict ? " (strict)" : " (lenient)"));
    Form form{{"a", {"0"}}};
    EXPECT_EQ(parsePairs(c.text, form, c.strict), c.accepted);
    EXPECT_EQ(form, c.form);
  }
  // A name without values and a name that is absent both read as an empty string.
  const Form form{{"a", {"1", "2"}}, {"b", {}}};
  EXPECT_EQ(firstValue(form, "a"), "1");
  EXPECT_EQ(firstValue(form, "b"), "");
  EXPECT_EQ(firstValue(form, "c"), "");
}

// Names go out in byte order, so `B` precedes `a`, while the values of one name keep their order,
// `2` before `1`.
TEST(FormEncoding, SortsNamesKeepsValueOrderAndEscapesEveryOtherByte) {
  struct Case {
    Form form;
    std::string encoded;
  } cases[] = {
      {{{"state", {"x y"}}, {"client_id", {"a/b"}}}, "client_id=a%2Fb&state=x+y"},
      {{{"scope", {"read:user user:email"}}}, "scope=read%3Auser+user%3Aemail"},
      {{{"redirect_uri", {"https://h.example/cb?a=1&b=2"}}},
       "redirect_uri=https%3A%2F%2Fh.example%2Fcb%3Fa%3D1%26b%3D2"},
      {{{"k", {"AZaz09-_.~"}}}, "k=AZaz09-_.~"},
      {{{"k", {"é+%\x01\xff"}}}, "k=%C3%A9%2B%25%01%FF"},
      {{{"k", {std::string("\0", 1)}}}, "k=%00"},
      {{{"b", {"2", "1"}}, {"a", {"x"}}, {"B", {"y"}}}, "B=y&a=x&b=2&b=1"},
      {{{"a b", {""}}}, "a+b="},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(encodeForm(c.form), c.encoded);
    // What the service encodes, it reads back as it was.
    Form back;
    EXPECT_TRUE(parsePairs(c.encoded, back, true));
    EXPECT_EQ(back, c.form);
  }
  EXPECT_EQ(formEscape("x y/z"), "x+y%2Fz");
}

}  // namespace
}  // namespace vantrelle
