// The service's JSON rules: what the writer puts out byte for byte, and how the reader maps
// request and provider bodies onto fields.
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrelle::json {
namespace {

using namespace std::string_literals;

// The three UTF-8 bytes of U+FFFD, the replacement character. The expected texts below use one for
// each invalid byte, not one for a whole broken sequence.
constexpr std::string_view kFFFD = "\xEF\xBF\xBD";

// ---- writing ------------------------------------------------------------------------------

struct QuoteCase {
  const char* what;
  std::string in;
  std::string out;  // without the surrounding quotes
};

TEST(JsonQuote, EscapesByTheWritingRules) {
  // A std::string copy lets the rows join it to literals with +.
  const std::string r(kFFFD);
  const std::vector<QuoteCase> cases = {
      {"empty", "", ""},
      {"plain ASCII", "hello, world /x", "hello, world /x"},
      {"html characters", "<a href=\"x\">&amp;</a>",
       "\\u003ca href=\\\"x\\\"\\u003e\\u0026amp;\\u003c/a\\u003e"},
      {"line and paragraph separators", "a\u2028b\u2029c", "a\\u2028b\\u2029c"},
      {"U+2027 is not escaped", "\u2027", "\u2027"},
      {"quotation mark and backslash", "\"\\", "\\\"\\\\"},
      {"named controls", "\n\r\t\b\f", "\\n\\r\\t\\b\\f"},
      {"other controls in lower-case hex", "\x01\x1f\x0b"s, "\\u0001\\u001f\\u000b"},
      {"NUL", "a\0b"s, "a\\u0000b"},
      {"DEL is not escaped", "\x7f", "\x7f"},
      {"Chinese unescaped", "服务器内部错误", "服务器内部错误"},
      {"four-byte character unescaped", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"literal U+FFFD kept", r, r},
      {"stray continuation byte", "a\x80z", "a" + r + "z"},
      {"byte 0xFF", "\xff", r},
      {"two-byte lead at the end", "a\xc3", "a" + r},
      {"overlong slash, one per byte", "\xc0\xaf", r + r},
      {"overlong three-byte form", "\xe0\x80\xaf", r + r + r},
      {"encoded surrogate, one per byte", "\xed\xa0\x80", r + r + r},
      {"truncated three-byte sequence", "\xe4\xb8", r + r},
      {"truncated sequence before ASCII", "\xe4\xb8x", r + r + "x"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", r + r + r + r},
      {"lead byte 0xF5", "\xf5\x80\x80\x80", r + r + r + r},
      {"invalid byte between valid text", "中\xff文", "中" + r + "文"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // quote() and Writer::string() are two ways to the same escaping, so both are held to the same
    // bytes.
    EXPECT_EQ(quote(c.in), "\"" + c.out + "\"");
    EXPECT_EQ(Writer().string(c.in).text(), "\"" + c.out + "\"");
  }
}

// Long plain text is scanned many bytes at a time: each byte value, at each place in and around
// such a block, is escaped as it is on its own.
TEST(JsonQuote, EveryByteAtEveryPlaceOfALongString) {
  for (int b = 0; b < 256; ++b) {
    const std::string alone(1, static_cast<char>(b));
    const std::string quotedAlone = quote(alone);
    const std::string escaped = quotedAlone.substr(1, quotedAlone.size() - 2);
    for (std::size_t at = 0; at < 40; ++at) {
      // The text is 41 bytes whatever the position. The neighbours are ASCII, so a byte from 0x80
      // up can never join them into a valid sequence and must be replaced on its own.
      const std::string before(at, 'a'), after(40 - at, 'z');
      ASSERT_EQ(quote(before + alone + after), "\"" + before + escaped + after + "\"")
          << "byte " << b << " at " << at;
    }
  }
  // A multibyte character across the end of a block stays whole.
  const std::string pad(15, 'x');
  // After 15 plain bytes the first three-byte character fills offsets 15 to 17 and so crosses
  // offset 16. The next line puts U+2028 there, which has to be recognised as a whole to be
  // escaped.
  EXPECT_EQ(quote(pad + "中文" + pad), "\"" + pad + "中文" + pad + "\"");
  EXPECT_EQ(quote(pad + "\u2028" + pad), "\"" + pad + "\\u2028" + pad + "\"");
}

// A stored document's strings go through the same scan, escapes kept as stored.
TEST(JsonCompact, LongStringsKeepTheirEscapesAndEscapeTheRest) {
  // Twenty characters are more than a block of sixteen, so the bytes to escape, and the escapes to
  // keep, come after a stretch that can be passed over in bulk.
  const std::string pad(20, 'p');
  EXPECT_EQ(compact("{ \"" + pad + "\" : \"" + pad + "<b>&" + pad + "\\\"" + pad + "\\u00e9\" }"),
            "{\"" + pad + "\":\"" + pad + "\\u003cb\\u003e\\u0026" + pad + "\\\"" + pad +
                "\\u00e9\"}");
  // The invalid byte is replaced here too, although the rest of the string is copied as stored.
  EXPECT_EQ(compact("[\"" + pad + "\xff" + pad + "\"]"),
            "[\"" + pad + std::string(kFFFD) + pad + "\"]");
}

// A text with nothing to change comes out as it is; one byte that changes it, anywhere (inside a
// string or between tokens, early or late in a block of sixteen), is handled where it stands.
TEST(JsonCompact, OneChangingByteAnywhereInALongText) {
  const std::string doc =
      R"({"alpha":"bravo","charlie":[1,2,{"delta":"echo-foxtrot"}],"golf":true})";
  EXPECT_EQ(compact(doc), doc);
  // `at` is the gap the extra byte goes into. Starting from 1 keeps the opening brace ahead of it,
  // and ending before size() keeps the closing one behind it.
  for (std::size_t at = 1; at < doc.size(); ++at) {
    SCOPED_TRACE(at);
    const std::string before = doc.substr(0, at), after = doc.substr(at);
    // An odd number of quotation marks before the gap means it lies inside a string. This counting
    // works only while `doc` holds no escaped quotation marks.
    const bool inString = std::count(before.begin(), before.end(), '"') % 2 == 1;
    // Inside a string the blank is content and stays; elsewhere it goes. The gaps inside the
    // literal true count as elsewhere: "t rue" comes out as "true", so compact() drops blanks
    // without checking that tokens are whole.
    EXPECT_EQ(compact(before + " " + after), inString ? before + " " + after : doc);
    // The other bytes are tried only inside strings, since between tokens they would not be JSON
    // at all.
    if (inString) {
      EXPECT_EQ(compact(before + "<" + after), before + "\\u003c" + after);
      EXPECT_EQ(compact(before + "\xff" + after), before + std::string(kFFFD) + after);
      EXPECT_EQ(compact(before + "é" + after), before + "é" + after);
    }
  }
}

TEST(JsonWriter, WritesCompactTextInTheCallersOrder) {
  Writer w;
  // The calls chain on one writer, which puts in the commas and colons itself. The expected text
  // checks the places where that could go wrong: after an empty array or object, between two
  // objects in an array, and before a key that follows a closed container.
  w.beginObject()
      .key("version").integer(3)
      .key("device").string("phone")
      .key("flags").beginArray().boolean(true).boolean(false).null().endArray()
      .key("empty").beginArray().endArray()
      .key("nested").beginObject().endObject()
      .key("list").beginArray().beginObject().key("a").integer(1).endObject()
      .beginObject().endObject().endArray()
      .endObject();
  EXPECT_EQ(w.text(),
            R"({"version":3,"device":"phone","flags":[true,false,null],"empty":[],)"
            R"("nested":{},"list":[{"a":1},{}]})");
  // take() hands out the finished text as a string of its own; the test does not use the writer
  // after it.
  const std::string taken = w.take();
  EXPECT_EQ(taken.front(), '{');
  EXPECT_EQ(taken.back(), '}');
}

TEST(JsonWriter, Integers) {
  // INT64_MIN is the row to watch: its magnitude, 9223372036854775808, does not fit in int64_t, so
  // code that negates the value before printing digits would overflow.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0"},
      {42, "42"},
      {-7, "-7"},
      {INT64_MAX, "9223372036854775807"},
      {INT64_MIN, "-9223372036854775808"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    // A lone number is a complete text, with no container around it.
    EXPECT_EQ(Writer().integer(value).text(), text);
  }
  // Inside an array the second number needs a comma in front, and its minus sign follows that
  // comma directly.
  EXPECT_EQ(Writer().beginArray().integer(1).integer(-2).endArray().text(), "[1,-2]");
}

TEST(JsonWriter, KeysAreEscapedToo) {
  EXPECT_EQ(Writer().beginObject().key("a<b").integer(1).endObject().text(),
            R"({"a\u003cb":1})");
}

TEST(JsonWriter, ErrorBodyIsByteExact) {
  const std::string body =
      Writer().beginObject().key("error").string("服务器内部错误").endObject().take();
  // The body is compared once as spelled-out UTF-8 bytes and once as readable text. The first
  // check does not depend on how the compiler reads the characters in the source.
  EXPECT_EQ(body, "{\"error\":\"\xE6\x9C\x8D\xE5\x8A\xA1\xE5\x99\xA8\xE5\x86\x85\xE9\x83\xA8"
                  "\xE9\x94\x99\xE8\xAF\xAF\"}");
  EXPECT_EQ(body, R"({"error":"服务器内部错误"})");
}

TEST(JsonWriter, AmpersandInAValue) {
  // The ampersand is escaped in plain values too, not only next to angle brackets; the blanks
  // around it stay.
  EXPECT_EQ(Writer().beginObject().key("name").string("A & B").endObject().text(),
            R"({"name":"A \u0026 B"})");
}

TEST(JsonWriter, RawValueIsCompacted) {
  Writer w;
  // raw() takes a finished JSON text and puts it through the rules of compact(): outer and inner
  // blanks go, "z" stays ahead of "a", and the angle brackets are escaped. The writer must still
  // put a comma before the key that follows.
  w.beginObject()
      .key("device").string("")
      .key("document").raw(" { \"z\" : 1 ,\n \"a\" : \"<b>\" } ")
      .key("version").integer(2)
      .endObject();
  EXPECT_EQ(w.text(), R"({"device":"","document":{"z":1,"a":"\u003cb\u003e"},"version":2})");
}

// One row of the compact() table. Unlike QuoteCase, `out` is the whole text, so a scalar string
// keeps its quotes in it.
struct CompactCase {
  const char* what;
  std::string in;
  std::string out;
};

TEST(JsonCompact, RemovesWhitespaceAndKeepsTheRest) {
  const std::string r(kFFFD);
  const std::vector<CompactCase> cases = {
      {"spaced document keeps member order",
       " {\n\t\"theme\" : \"dark\" ,\r\n \"b\" : [ 1 , 2 ] , \"a\" : { } }\n",
       R"({"theme":"dark","b":[1,2],"a":{}})"},
      {"duplicate members kept", R"({"a": 1, "a": 2})", R"({"a":1,"a":2})"},
      {"blanks inside strings kept", R"({"k y": " a  b "})", R"({"k y":" a  b "})"},
      {"stored escapes kept as written",
       R"(["\u003C\u00e9\n\"\\\/\t", "\uD83D\uDE00"])",
       R"(["\u003C\u00e9\n\"\\\/\t","\uD83D\uDE00"])"},
      {"escaped quote does not end the string", R"(["a\" , b"])", R"(["a\" , b"])"},
      {"backslash before the closing quote", R"(["a\\" , "b"])", R"(["a\\","b"])"},
      {"raw html characters escaped", R"({"<k>": "a&b"})", R"({"\u003ck\u003e":"a\u0026b"})"},
      {"raw U+2028 and U+2029 escaped", "[\"a\u2028b\u2029\"]", R"(["a\u2028b\u2029"])"},
      {"non-ASCII kept", R"({"名": "值"})", R"({"名":"值"})"},
      {"invalid UTF-8 replaced", "[\"a\xff\xc3\"]", "[\"a" + r + r + "\"]"},
      {"number spelling kept", "[1.0, 1E0, -0, 1e400, 0.10]", "[1.0,1E0,-0,1e400,0.10]"},
      {"literals kept", "[ true , false , null ]", "[true,false,null]"},
      {"scalar document", "  \"x\"  ", R"("x")"},
      {"already compact", R"({"a":[{"b":null}]})", R"({"a":[{"b":null}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(compact(c.in), c.out);
  }
}

TEST(JsonCompact, DeepNestingNeedsNoRecursion) {
  // This is a hundred times deeper than the reader accepts, so the reader's nesting limit does not
  // apply to compact(). A call per level would need a million stack frames.
  constexpr std::size_t depth = 1'000'000;
  std::string in;
  for (std::size_t i = 0; i < depth; ++i) in += "[ ";
  for (std::size_t i = 0; i < depth; ++i) in += "] ";
  const std::string out = compact(in);
  // The input has two bytes per bracket and the output one. Checking the size with ASSERT first
  // stops the test before two strings of two million characters are compared and printed.
  ASSERT_EQ(out.size(), 2 * depth);
  EXPECT_EQ(out, std::string(depth, '[') + std::string(depth, ']'));
}

// ---- reading ------------------------------------------------------------------------------

TEST(JsonDecodeObject, MatchesNamesExactlyThenIgnoringCase) {
  struct Case {
    const char* text;
    std::string code;
    std::string verifier;
  };
  const std::vector<Case> cases = {
      {R"({"code":"c","verifier":"v"})", "c", "v"},
      {R"({"CODE":"c","Verifier":"v"})", "c", "v"},
      {R"({"cOdE":"c"})", "c", ""},
      {R"({"\u0063ode":"c"})", "c", ""},
      {R"({"code ":"c","codes":"x"})", "", ""},
      {R"({"extra":1,"nested":{"code":"no","x":["}", "]"]},"code":"c","more":[1,{"a":null}]})",
       "c", ""},
      {R"({})", "", ""},
      {R"(  {  "code"  :  "c"  }  )", "c", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The targets are declared anew for each row because a member that is absent leaves its target
    // alone; a shared string would carry the last row's value along.
    std::string code;
    std::string verifier;
    // The caller lists names with pointers, and the pointer's type decides which JSON type is
    // accepted. Members that match no name are skipped.
    const Status s = decodeObject(c.text, {{"code", &code}, {"verifier", &verifier}});
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(verifier, c.verifier);
  }
}

TEST(JsonDecodeObject, NamesMatchUnderUnicodeSimpleCaseFolding) {
  struct Case {
    std::string text;
    std::string state;
    std::string key;
  };
  // The long s and the Kelvin sign take two and three bytes in UTF-8 but fold to the one-byte
  // letters s and k, so names of different byte length can be equal. Looking alike is not enough,
  // and the last row fails because it has one letter more than "state".
  const std::vector<Case> cases = {
      {"{\"\u017ftate\":\"s\",\"\u212aey\":\"k\"}", "s", "k"},  // long s, Kelvin sign
      {R"({"\u017FTATE":"s","\u212Aey":"k"})", "s", "k"},        // the same, escaped
      {"{\"\u0455tate\":\"x\"}", "", ""},  // Cyrillic dze looks like s but is another letter
      {"{\"\u0138ey\":\"x\"}", "", ""},    // kra is not k
      {"{\"\u017f\u017ftate\":\"x\"}", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string state;
    std::string key;
    const Status st = decodeObject(c.text, {{"state", &state}, {"key", &key}});
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(state, c.state);
    EXPECT_EQ(key, c.key);
  }
  std::string sigma;
  // Here the listed name needs folding as well: the capital sigma in the text and the final sigma
  // at the end of the listed name both fold to the ordinary small sigma.
  ASSERT_TRUE(decodeObject("{\"\u03a3\u0391\u03a3\":\"x\"}", {{"\u03c3\u03b1\u03c2", &sigma}}));
  EXPECT_EQ(sigma, "x");
}

TEST(JsonDecodeObject, ExactNamePreferredOverCaseInsensitive) {
  std::string lower;
  std::string upper;
  // "Code" also matches the first listed field when case is ignored, yet the exact match further
  // down the list gets the value.
  ASSERT_TRUE(decodeObject(R"({"Code":"x"})", {{"code", &lower}, {"Code", &upper}}));
  EXPECT_EQ(lower, "");
  EXPECT_EQ(upper, "x");
  lower.clear();
  // `upper` still holds "x" from the first call, and a field that gets no value is not reset by
  // the reader.
  upper.clear();
  // "CODE" is exact for neither field, so the first one in the list takes it.
  ASSERT_TRUE(decodeObject(R"({"CODE":"y"})", {{"code", &lower}, {"Code", &upper}}));
  EXPECT_EQ(lower, "y");
  EXPECT_EQ(upper, "");
}

TEST(JsonDecodeObject, LaterDuplicateWins) {
  // Members are applied in the order of the text, and a spelling that differs only in case counts
  // as the same field: an exact "code" is overwritten by a later "Code". A later null does not
  // undo the earlier value.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"code":"a","code":"b"})", "b"},
      {R"({"code":"a","Code":"b"})", "b"},
      {R"({"Code":"a","code":"b"})", "b"},
      {R"({"code":"a","code":null})", "a"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    std::string code;
    ASSERT_TRUE(decodeObject(text, {{"code", &code}}));
    EXPECT_EQ(code, want);
  }
  std::int64_t n = 0;
  bool b = false;
  // The same holds for numbers and booleans: "N" and "B" come last, so n ends as 2 and b as false.
  ASSERT_TRUE(decodeObject(R"({"n":1,"b":true,"N":2,"B":false})", {{"n", &n}, {"b", &b}}));
  EXPECT_EQ(n, 2);
  EXPECT_FALSE(b);
}

TEST(JsonDecodeObject, NullLeavesEveryFieldUntouched) {
  // The starting values differ from the defaults of their types, so a null that reset a field to
  // empty, false or zero would be noticed.
  std::string s = "keep";
  bool b = true;
  std::int64_t n = 7;
  int calls = 0;
  // A callback is not run for a null member, so it need not handle one; the counter proves it.
  const Nested nested = [&](std::string_view) -> Status {
    ++calls;
    return {};
  };
  const Status st = decodeObject(R"({"s":null,"b":null,"n":null,"o":null})",
                                 {{"s", &s}, {"b", &b}, {"n", &n}, {"o", nested}});
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(s, "keep");
  EXPECT_TRUE(b);
  EXPECT_EQ(n, 7);
  EXPECT_EQ(calls, 0);
}

TEST(JsonDecodeObject, TopLevelNullSetsNothing) {
  for (const char* text : {"null", "  null\n"}) {
    SCOPED_TRACE(text);
    std::string s = "keep";
    RawJson raw;
    // A null in place of the whole object succeeds like an object without members. RawJson stays
    // absent here, while a member whose value is null marks it present.
    ASSERT_TRUE(decodeObject(text, {{"s", &s}, {"raw", &raw}}));
    EXPECT_EQ(s, "keep");
    EXPECT_FALSE(raw.present);
  }
}

TEST(JsonDecodeObject, AssignsEachTargetType) {
  std::string s;
  // `t` starts false and `f` starts true, so both have to be written for the test to pass.
  bool t = false;
  bool f = true;
  std::int64_t n = 0;
  const Status st = decodeObject(R"({"s":"text","t":true,"f":false,"n":-12})",
                                 {{"s", &s}, {"t", &t}, {"f", &f}, {"n", &n}});
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(s, "text");
  EXPECT_TRUE(t);
  EXPECT_FALSE(f);
  EXPECT_EQ(n, -12);
}

TEST(JsonDecodeObject, WrongTypesAreErrors) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The message quotes the member's name as the text spells it, so "AUD" stays in capitals
  // although the field is listed as "aud". A number is quoted with its spelling; for other types
  // only the kind is named.
  const std::vector<Case> cases = {
      {R"({"aud":["x"]})", "json: cannot decode array into string member \"aud\""},
      {R"({"aud":{"x":1}})", "json: cannot decode object into string member \"aud\""},
      {R"({"aud":12})", "json: cannot decode number 12 into string member \"aud\""},
      {R"({"aud":true})", "json: cannot decode bool into string member \"aud\""},
      {R"({"AUD":false})", "json: cannot decode bool into string member \"AUD\""},
      {R"({"verified":"true"})", "json: cannot decode string into bool member \"verified\""},
      {R"({"verified":1})", "json: cannot decode number 1 into bool member \"verified\""},
      {R"({"verified":[]})", "json: cannot decode array into bool member \"verified\""},
      {R"({"id":"1"})", "json: cannot decode string into int64 member \"id\""},
      {R"({"id":true})", "json: cannot decode bool into int64 member \"id\""},
      {R"({"id":{}})", "json: cannot decode object into int64 member \"id\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string aud;
    bool verified = false;
    std::int64_t id = 0;
    const Status st =
        decodeObject(c.text, {{"aud", &aud}, {"verified", &verified}, {"id", &id}});
    // Nothing is converted between types: the string "true" is no bool, 1 is no bool, and "1" is
    // no integer.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, ErrorKind::invalid);
    EXPECT_EQ(st.error().message, c.message);
  }
}

TEST(JsonDecodeObject, Int64) {
  struct Case {
    const char* value;
    bool ok;
    std::int64_t want;
  };
  // The spelling decides, not the value: 1e3 and 1.0 are whole numbers but are refused for having
  // an exponent or a fraction. The two values one step outside the range fail, and so does
  // 18446744073709551616, which is 2^64 and would wrap to 0 in unchecked arithmetic.
  const std::vector<Case> cases = {
      {"0", true, 0},
      {"-0", true, 0},
      {"42", true, 42},
      {"-42", true, -42},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"18446744073709551616", false, 0},
      {"1.0", false, 0},
      {"0.5", false, 0},
      {"1e3", false, 0},
      {"1E3", false, 0},
      {"1e-3", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // No row expects 99, so a call that reports success without writing the field is caught.
    std::int64_t id = 99;
    const Status st = decodeObject(std::string(R"({"id":)") + c.value + "}", {{"id", &id}});
    EXPECT_EQ(static_cast<bool>(st), c.ok);
    if (c.ok) {
      EXPECT_EQ(id, c.want);
    } else {
      EXPECT_EQ(st.error().kind, ErrorKind::invalid);
      EXPECT_EQ(st.error().message,
                std::string("json: cannot decode number ") + c.value + " into int64 member \"id\"");
    }
  }
}

TEST(JsonNumbers, EveryNumberTheGrammarAllowsIsValidAndKeepsItsSpelling) {
  // The exponents go past 32-bit and 64-bit counters and the digit runs past any built-in number
  // type. They are still valid, because the reader checks the spelling without working out a value
  // until a typed field asks for one.
  const std::vector<std::string> numbers = {
      "1e2147483648",
      "-1E-2147483649",
      "1e+99999999999999999999999999",
      "0.0e-0000000000000000000000000000000000001",
      "-0",
      "123456789012345678901234567890123456789012345678901234567890",
      "0." + std::string(5000, '1') + "e" + std::string(5000, '9'),
  };
  for (const auto& n : numbers) {
    SCOPED_TRACE(n.substr(0, 60));
    // The number stands before a comma, a closing bracket and a closing brace, the three
    // characters that can end it inside a container.
    const std::string doc = R"({"a":[)" + n + "," + n + R"(],"n":)" + n + "}";
    EXPECT_TRUE(isObject(doc));
    EXPECT_EQ(compact(doc), doc);
    RawJson document;
    std::string other = "kept";
    // "big" is not listed, so its number is checked for grammar and skipped; it has no type to be
    // out of range for.
    const Status st =
        decodeObject(R"({"document":)" + doc + R"(,"big":)" + n + "}", {{"document", &document}});
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(document.text, doc);
    const Status array = decodeArray("[" + n + "]", [&](std::string_view raw) -> Status {
      // The callback sees the number exactly as written, all its digits included.
      EXPECT_EQ(raw, n);
      return {};
    });
    EXPECT_TRUE(array) << array.error().message;
  }
}

TEST(JsonNumbers, OutOfRangeIsTheTypedFieldsError) {
  std::int64_t id = 7;
  bool flag = false;
  std::string name;
  // The members come in the order name, id, flag, which differs from the order of the list. The
  // text's order is the one that counts: name is set before id fails.
  const Status st = decodeObject(R"({"name":"n","id":1e2147483648,"flag":true})",
                                 {{"id", &id}, {"flag", &flag}, {"name", &name}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::invalid);
  EXPECT_EQ(st.error().message, R"(json: cannot decode number 1e2147483648 into int64 member "id")");
  // A failed conversion leaves the target as it was. Callers must still expect fields set by
  // earlier members, as the next line shows.
  EXPECT_EQ(id, 7);
  EXPECT_EQ(name, "n");  // members before the bad one were decoded; nothing was a parse error
  // For a bool any number is the wrong type, so the message is the same as for a small one and
  // still quotes the spelling.
  const Status b = decodeObject(R"({"flag":-1E-2147483649})", {{"flag", &flag}});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message, R"(json: cannot decode number -1E-2147483649 into bool member "flag")");
}

TEST(JsonNumbers, SpellingsOutsideTheGrammarAreRefused) {
  // The rows break the number grammar in different ways: a leading zero, no digit after the minus
  // sign, the point or the exponent, no digit before the point, a leading plus, and words or
  // notations from other languages.
  for (const char* n : {"01", "-", "-01", "1.", ".5", "1e", "1e+", "1E-", "+1", "0x10", "1.5.5",
                        "Infinity", "-Infinity", "NaN", "1_000", "1e5.5", "--1"}) {
    SCOPED_TRACE(n);
    // Each spelling is tried as a member's value and as an array element, and the second check
    // makes sure the array reader is just as strict.
    EXPECT_FALSE(isObject(std::string(R"({"n":)") + n + "}"));
    EXPECT_FALSE(decodeArray(std::string("[") + n + "]", [](std::string_view) -> Status { return {}; }));
  }
}

TEST(JsonDecodeObject, StringsAreDecoded) {
  const std::string r(kFFFD);
  struct Case {
    const char* what;
    std::string value;  // the JSON string literal, quotes included
    std::string want;
  };
  const std::vector<Case> cases = {
      {"simple escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"unicode escapes", R"("\u00e9\u4E2D\u0026")", "é中&"},
      {"NUL escape", R"("a\u0000b")", "a\0b"s},
      {"surrogate pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"lone high surrogate", R"("\ud800")", r},
      {"lone low surrogate", R"("x\udc00y")", "x" + r + "y"},
      {"high surrogate then a plain escape", R"("\ud800\u0041")", r + "A"},
      {"two high surrogates then a low one", R"("\ud800\ud83d\ude00")", r + "\xF0\x9F\x98\x80"},
      {"raw non-ASCII", "\"服务器 😀\"", "服务器 😀"},
      {"invalid byte", "\"a\xff" "b\"", "a" + r + "b"},
      {"overlong form, one per byte", "\"\xc0\xaf\"", r + r},
      {"encoded surrogate, one per byte", "\"\xed\xa0\x80\"", r + r + r},
      {"truncated before the closing quote", "\"\xe4\xb8\"", r + r},
      {"html characters raw", R"("<&>")", "<&>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string s;
    // The literal is pasted into the body with its quotes, so a row can also hold raw bytes that
    // are not valid UTF-8; those are replaced one by one, not refused.
    const Status st = decodeObject(R"({"s":)" + c.value + "}", {{"s", &s}});
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(s, c.want);
  }
}

TEST(JsonDecodeObject, LoneSurrogateKeepsLaterMembers) {
  std::string a;
  std::string b;
  // The lone surrogate is the last thing before the closing quote, so looking ahead for its
  // partner must not run past the end of the string.
  ASSERT_TRUE(decodeObject(R"({"a":"\uDBFF","b":"x"})", {{"a", &a}, {"b", &b}}));
  EXPECT_EQ(a, kFFFD);
  EXPECT_EQ(b, "x");
}

TEST(JsonDecodeObject, TextThatIsNotOneValueFails) {
  // The rows cover blank input, a second value or stray text after the first, broken object
  // syntax, bad numbers and escapes, a raw tab inside a string, comments, and a byte order mark in
  // front. Blanks after the value are fine, but nothing else is.
  const std::vector<std::string> cases = {
      "",
      "   ",
      "{} {}",
      "{}{}",
      R"({"a":1} x)",
      R"({"a":1},)",
      R"({"a":1)",
      R"({"a":1,})",
      R"({"a" 1})",
      R"({a:1})",
      R"({'a':1})",
      R"({"a":01})",
      R"({"a":NaN})",
      R"({"a":+1})",
      R"({"a":1.})",
      R"({"a":"\x"})",
      R"({"a":"\ud8zz"})",
      R"({"a":"\u12"})",
      "{\"a\":\"tab\there\"}",
      "{\"a\":1} // comment",
      "/* c */ {}",
      "\xEF\xBB\xBF{}",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    std::string a;
    const Status st = decodeObject(text, {{"a", &a}});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, ErrorKind::invalid);
  }
}

TEST(JsonDecodeObject, TopLevelNonObjectFails) {
  // The third text is a string that happens to contain an object; it is not unwrapped. null is
  // left out of this list because it is accepted.
  for (const char* text : {"[]", R"(["code"])", R"("{\"code\":\"c\"}")", "1", "true", "false"}) {
    SCOPED_TRACE(text);
    std::string code;
    const Status st = decodeObject(text, {{"code", &code}});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, ErrorKind::invalid);
    EXPECT_EQ(code, "");
  }
  // The type of the top-level value is checked even when no fields are asked for, and the message
  // names the type found.
  const Status st = decodeObject("[1]", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "json: cannot decode array into object");
}

TEST(JsonDecodeObject, RawJsonKeepsTheExactText) {
  struct Case {
    const char* body;
    bool present;
    const char* text;
  };
  // The text kept runs from the first to the last byte of the value: blanks inside stay, blanks
  // around it do not. A null member counts as present with the text "null", which lets a caller
  // tell it from a missing one. A later duplicate replaces the earlier text.
  const std::vector<Case> cases = {
      {R"({"device":"d"})", false, ""},
      {R"({"document": { "a" : [1, 2.50, "\u003c"] } , "device":"d"})", true,
       R"({ "a" : [1, 2.50, "\u003c"] })"},
      {R"({"document":null})", true, "null"},
      {R"({"document":"text"})", true, R"("text")"},
      {R"({"document":1.0E+2})", true, "1.0E+2"},
      {R"({"document":true})", true, "true"},
      {R"({"document":[ ]})", true, "[ ]"},
      {R"({"document":{"a":1},"Document":{"b":2}})", true, R"({"b":2})"},
      {R"({"document":{"a":"}\"{"}})", true, R"({"a":"}\"{"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    RawJson document;
    std::string device;
    const Status st = decodeObject(c.body, {{"document", &document}, {"device", &device}});
    ASSERT_TRUE(st) << st.error().message;
    // `present` is what tells a missing member from one that was given, since `text` is empty only
    // in the first case.
    EXPECT_EQ(document.present, c.present);
    EXPECT_EQ(document.text, c.text);
  }
}

TEST(JsonDecodeObject, RawJsonKeepsInvalidUtf8Bytes) {
  RawJson document;
  // Raw text is not repaired, unlike a string field, where the same byte becomes U+FFFD. The
  // replacement happens when the text is put through compact().
  ASSERT_TRUE(decodeObject("{\"document\":{\"a\":\"\xff\"}}", {{"document", &document}}));
  EXPECT_EQ(document.text, "{\"a\":\"\xff\"}");
}

TEST(JsonDecodeObject, NestedObjectsThroughCallbacks) {
  std::string first;
  std::string last;
  std::string seen;
  // A Nested field receives the raw text of the member's value and can call decodeObject() on it
  // again. "email" is not listed and is passed over after the nested object.
  const Status st = decodeObject(
      R"({"name": {"firstName":"Ada" , "lastName":"Lovelace"}, "email":"a@b"})",
      {{"name", Nested([&](std::string_view raw) -> Status {
          // The copy into a string is needed because the view is read after the call, and the
          // callback is promised nothing about it beyond its own run.
          seen = raw;
          return decodeObject(raw, {{"firstName", &first}, {"lastName", &last}});
        })}});
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(seen, R"({"firstName":"Ada" , "lastName":"Lovelace"})");
  EXPECT_EQ(first, "Ada");
  EXPECT_EQ(last, "Lovelace");
}

TEST(JsonDecodeObject, NestedErrorIsReturned) {
  std::string first;
  // The error of the inner call comes out unchanged: it names "firstName" and adds no path through
  // "name".
  const Status st = decodeObject(
      R"({"name":{"firstName":1}})",
      {{"name", Nested([&](std::string_view raw) -> Status {
          return decodeObject(raw, {{"firstName", &first}});
        })}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "json: cannot decode number 1 into string member \"firstName\"");

  // With a string where the object should be, the caller gets the same wording as for a wrong
  // top-level value, with no member name in it.
  const Status wrong = decodeObject(
      R"({"name":"Ada"})",
      {{"name", Nested([&](std::string_view raw) -> Status {
          return decodeObject(raw, {{"firstName", &first}});
        })}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "json: cannot decode string into object");
}

TEST(JsonDecodeObject, DeeplyNestedDocumentIsKeptRaw) {
  std::string doc;
  // Each round opens an object and an array, so 4000 rounds make 8000 levels and the enclosing
  // body one more, still below the limit of 10000.
  for (int i = 0; i < 4000; ++i) doc += R"({"a":[)";
  for (int i = 0; i < 4000; ++i) doc += "]}";
  RawJson document;
  const Status st = decodeObject(R"({"document":)" + doc + "}", {{"document", &document}});
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(document.text, doc);
  EXPECT_TRUE(isObject(document.text));
}

TEST(JsonDecodeArray, NestingIsCappedAtTenThousandLevels) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  const auto ignore = [](std::string_view) -> Status { return {}; };
  // The outermost array counts as level one, so ten thousand brackets are the last depth accepted
  // and one more is refused as invalid input.
  const Status deepest = decodeArray(nested(10000), ignore);
  EXPECT_TRUE(deepest) << deepest.error().message;
  const Status tooDeep = decodeArray(nested(10001), ignore);
  ASSERT_FALSE(tooDeep);
  EXPECT_EQ(tooDeep.error().kind, ErrorKind::invalid);
}

TEST(JsonDecodeObject, BodyOfNestedArraysFailsWithoutCrashing) {
  // This is 64 KiB of opening brackets, so a reader that recursed for each one would go 65536
  // calls deep before finding out that nothing closes.
  const std::string body(65536, '[');
  const Status st = decodeObject(body, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::invalid);
  // The same size but properly closed, 32768 levels deep: it has no syntax error and is refused
  // for its depth and for being an array.
  const std::string balanced = std::string(32768, '[') + std::string(32768, ']');
  EXPECT_FALSE(decodeObject(balanced, {}));
  EXPECT_FALSE(isObject(balanced));
}

// Runs `body` on a thread of its own whose stack is `stackBytes` large.
void onSmallStack(std::size_t stackBytes, const std::function<void()>& body) {
  // The ASSERT macros return from the function on failure, which is why this helper returns void.
  // A failure here ends only the helper, not the calling test.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stackBytes), 0);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer that pthread_create wants, so
  // `body` has to travel through the void pointer.
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // The const_cast is there only because pthread_create takes a non-const pointer; `run` casts it
  // back to const. The thread borrows `body` by address, which holds because this function joins
  // it before returning.
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
  // The attributes are read when the thread is created, so they can be released while it still
  // runs.
  pthread_attr_destroy(&attr);
  // Joining also makes everything the thread wrote visible here, so a caller can read variables
  // that `body` captured by reference.
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

// Every depth the reader accepts is reached on a 128 KiB stack: validation, member lookup,
// raw spans and compact() keep their open containers on the heap.
TEST(JsonNesting, TheDeepestTextsPassOnASmallStack) {
  // The same limit as in the array test above. With 128 KiB shared by 10000 levels there are about
  // 13 bytes per level, far too few for a function call each.
  constexpr std::size_t kDeepest = 10000;
  const auto arrays = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  std::string objects;
  for (std::size_t i = 0; i < kDeepest - 1; ++i) objects += R"({"a":)";
  // The innermost {} is a level too, so 9999 wrappers around it reach exactly 10000.
  objects += "{}" + std::string(kDeepest - 1, '}');
  std::string mixed;
  std::string mixedCompact;
  // Each round opens an object and an array, two levels, so half as many rounds reach the limit.
  // `mixedCompact` is built alongside without the blanks, as the text compact() should give.
  for (std::size_t i = 0; i < kDeepest / 2; ++i) {
    mixed += R"({ "k" : [ 1 , )";
    mixedCompact += R"({"k":[1,)";
  }
  mixed += "2";
  mixedCompact += "2";
  for (std::size_t i = 0; i < kDeepest / 2; ++i) {
    mixed += " ] }";
    mixedCompact += "]}";
  }
  const std::string document = arrays(kDeepest - 1);  // the deepest a body can carry

  // The thread only sets these flags, and they are checked after it has been joined, so building
  // failure messages does not use the small stack. Starting at false, they also fail the test if
  // the body never runs.
  bool arraysValid = false, objectsValid = false, mixedValid = false, tooDeepRefused = false;
  bool unclosedRefused = false, documentKept = false, compacted = false;
  onSmallStack(128 * 1024, [&] {
    arraysValid = decodeArray(arrays(kDeepest), [](std::string_view) -> Status { return {}; })
                      .has_value();
    objectsValid = isObject(objects);
    mixedValid = isObject(mixed);
    // `objects` is already at the limit, so one more wrapper makes 10001 levels. Both ways past
    // the limit must be refused for the flag to be set.
    tooDeepRefused = !isObject(R"({"a":)" + objects + "}") &&
                     !decodeArray(arrays(kDeepest + 1), [](std::string_view) -> Status {
                        return {};
                      }).has_value();
    unclosedRefused = !decodeObject(std::string(65536, '['), {}).has_value();
    RawJson raw;
    // The body's own object takes one level, so a document of 9999 arrays brings the total to
    // 10000. Success alone is not enough: the stored text must equal the document.
    documentKept = decodeObject(R"({"document":)" + document + "}", {{"document", &raw}})
                       .has_value() &&
                   raw.text == document;
    compacted = compact(mixed) == mixedCompact;
  });
  EXPECT_TRUE(arraysValid);
  EXPECT_TRUE(objectsValid);
  EXPECT_TRUE(mixedValid);
  EXPECT_TRUE(tooDeepRefused);
  EXPECT_TRUE(unclosedRefused);
  EXPECT_TRUE(documentKept);
  EXPECT_TRUE(compacted);
}

TEST(JsonDecodeArray, CallsBackPerElementInOrder) {
  struct Case {
    const char* text;
    std::vector<std::string> elements;
  };
  // null in place of the array counts as an empty one, but a null element is passed to the
  // callback like any other, unlike a null member of an object. Brackets and commas inside strings
  // do not split elements.
  const std::vector<Case> cases = {
      {"null", {}},
      {"[]", {}},
      {" [ ] ", {}},
      {R"([1, "a" ,{"b": [2]} , null,true,[ ],-1.5e3])",
       {"1", R"("a")", R"({"b": [2]})", "null", "true", "[ ]", "-1.5e3"}},
      {R"(["]",",","[{"])", {R"("]")", R"(",")", R"("[{")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> seen;
    const Status st = decodeArray(c.text, [&](std::string_view raw) -> Status {
      // The element is copied into a string because the view is compared only after the walk is
      // over.
      seen.emplace_back(raw);
      return {};
    });
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(seen, c.elements);
  }
}

TEST(JsonDecodeArray, EmailListOfObjects) {
  struct Email {
    std::string email;
    // The defaults matter: a member that is null or missing leaves them in place, which is why the
    // second entry's "verified":null ends as false.
    bool primary = false;
    bool verified = false;
  };
  std::vector<Email> emails;
  const Status st = decodeArray(
      R"([{"email":"a@x","primary":true,"verified":true,"visibility":"public"},
          {"email":"b@x","primary":false,"verified":null}])",
      [&](std::string_view raw) -> Status {
        // A fresh object for each element keeps the first entry's true values from showing through
        // in the second.
        Email e;
        auto s = decodeObject(raw, {{"email", &e.email}, {"primary", &e.primary},
                                    {"verified", &e.verified}});
        // An entry is stored only if it decoded, and returning the status hands an error to
        // decodeArray(), which then stops.
        if (s) emails.push_back(e);
        return s;
      });
  ASSERT_TRUE(st) << st.error().message;
  ASSERT_EQ(emails.size(), 2u);
  EXPECT_EQ(emails[0].email, "a@x");
  EXPECT_TRUE(emails[0].primary);
  EXPECT_TRUE(emails[0].verified);
  EXPECT_EQ(emails[1].email, "b@x");
  EXPECT_FALSE(emails[1].primary);
  EXPECT_FALSE(emails[1].verified);
}

TEST(JsonDecodeArray, Failures) {
  // The whole text is checked before the first callback. In "[1,]" and "[1" the element 1 is fine
  // by itself, but the callback must not see it, so callers never act on part of a malformed list.
  for (const char* text : {"", "{}", R"("[]")", "1", "[1] [2]", "[1,]", "[1"}) {
    SCOPED_TRACE(text);
    int calls = 0;
    const Status st = decodeArray(text, [&](std::string_view) -> Status {
      ++calls;
      return {};
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, ErrorKind::invalid);
    EXPECT_EQ(calls, 0);
  }
}

TEST(JsonDecodeArray, CallbackErrorStopsTheWalk) {
  int calls = 0;
  const Status st = decodeArray("[1,2,3]", [&](std::string_view raw) -> Status {
    ++calls;
    // The callback's own error comes back unchanged. Elements 1 and 2 are visited and 3 is not,
    // hence two calls; whatever the callback did for element 1 stays done.
    if (raw == "2") return fail(ErrorKind::invalid, "stop at 2");
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "stop at 2");
  EXPECT_EQ(calls, 2);
}

TEST(JsonIsObject, Table) {
  // The whole text has to be one object: an opening brace is not enough, and neither is an object
  // followed by another. null is false here although decodeObject() accepts it. An invalid UTF-8
  // byte inside a string does not make the text invalid.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"theme":"dark","n":[1,2]})", true},
      {"{}", true},
      {" \n{ }\t", true},
      {"[]", false},
      {R"("str")", false},
      {R"("{\"a\":1}")", false},
      {"1", false},
      {"true", false},
      {"null", false},
      {"", false},
      {"{", false},
      {"{} {}", false},
      {R"({"a":})", false},
      {"{\"a\":\"\xff\"}", true},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(isObject(text), want);
  }
}

}  // namespace
}  // namespace vantrelle::json
