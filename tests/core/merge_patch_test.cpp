// JSON Merge Patch on stored text: RFC 7396's own examples, and the text rules that keep what
// a patch leaves alone exactly as it was stored.
#include "core/merge_patch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrelle::json {
namespace {

// One merge and the exact text it must give. The result is compared as a string and not as parsed
// JSON, so member order, number spelling, escapes and spacing all count.
struct MergeCase {
  const char* what;
  std::string target;
  std::string patch;
  std::string result;
};

// Runs each case through mergePatch. A refused merge trips the ASSERT, which returns from this
// helper and leaves the rest of the table untried; a wrong text is only an EXPECT, so the later
// cases still run.
void expectCases(const std::vector<MergeCase>& cases) {
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto merged = mergePatch(c.target, c.patch);
    ASSERT_TRUE(merged) << merged.error().message;
    EXPECT_EQ(*merged, c.result);
  }
}

// A null in the patch removes a member, while a null already stored is data and stays:
// `{"e":null}` patched with `{"a":1}` keeps `e`. A target that is not an object counts as empty
// once the patch is one, so `[1,2]` with `{"a":"b","c":null}` gives `{"a":"b"}`, the null having
// nothing to remove. Arrays are replaced whole and never merged by element.
TEST(MergePatch, TheExamplesOfRfc7396) {
  expectCases({
      {"replace", R"({"a":"b"})", R"({"a":"c"})", R"({"a":"c"})"},
      {"add", R"({"a":"b"})", R"({"b":"c"})", R"({"a":"b","b":"c"})"},
      {"remove", R"({"a":"b"})", R"({"a":null})", R"({})"},
      {"remove one of two", R"({"a":"b","b":"c"})", R"({"a":null})", R"({"b":"c"})"},
      {"array by string", R"({"a":["b"]})", R"({"a":"c"})", R"({"a":"c"})"},
      {"string by array", R"({"a":"c"})", R"({"a":["b"]})", R"({"a":["b"]})"},
      {"nested merge and removal", R"({"a":{"b":"c"}})", R"({"a":{"b":"d","c":null}})",
       R"({"a":{"b":"d"}})"},
      {"array replaced whole", R"({"a":[{"b":"c"}]})", R"({"a":[1]})", R"({"a":[1]})"},
      {"array by array", R"(["a","b"])", R"(["c","d"])", R"(["c","d"])"},
      {"object by array", R"({"a":"b"})", R"(["c"])", R"(["c"])"},
      {"object by null", R"({"a":"foo"})", "null", "null"},
      {"object by string", R"({"a":"foo"})", R"("bar")", R"("bar")"},
      {"stored null kept", R"({"e":null})", R"({"a":1})", R"({"e":null,"a":1})"},
      {"array target becomes object", "[1,2]", R"({"a":"b","c":null})", R"({"a":"b"})"},
      {"nulls inside a new object dropped", "{}", R"({"a":{"bb":{"ccc":null}}})",
       R"({"a":{"bb":{}}})"},
  });
}

// A replaced member stays in its place and new ones go to the end: with `z,m,a` stored and `q,b,m`
// patched, the order is `z,m,a,q,b`, not sorted. Stored duplicates are touched only when the patch
// names them. Then the earlier ones go and the last takes the change where it stands, so
// `a:1,b:2,a:3` patched on `a` comes out as `b` and then `a`.
TEST(MergePatch, KeepsTheStoredTextOfWhatItLeavesAlone) {
  expectCases({
      {"order and spellings kept, new members last in patch order",
       R"({"z":1.0,"m":1e2,"a":-0})", R"({"q":2,"b":3,"m":5})", R"({"z":1.0,"m":5,"a":-0,"q":2,"b":3})"},
      {"string escapes kept", R"({"s":"\u00e9\/","t":1})", R"({"t":2})", R"({"s":"\u00e9\/","t":2})"},
      {"escaped name matches its decoded twin, stored spelling kept", R"({"\u0061":1})",
       R"({"a":2})", R"({"\u0061":2})"},
      {"patch text taken as sent, compacted", R"({"a":1})", "{ \"a\" : [ 1.50 , \"x\" ] }",
       R"({"a":[1.50,"x"]})"},
      {"names are not case-folded", R"({"a":1})", R"({"A":2})", R"({"a":1,"A":2})"},
      {"later of two names in the patch wins", R"({"a":1})", R"({"a":2,"a":null})", R"({})"},
      {"stored duplicates the patch does not name stay as stored", R"({"a":1,"b":2,"a":3})",
       R"({"c":4})", R"({"a":1,"b":2,"a":3,"c":4})"},
      {"of stored duplicates the patch names, the later counts", R"({"a":1,"b":2,"a":3})",
       R"({"a":{"x":1}})", R"({"b":2,"a":{"x":1}})"},
      {"a stored duplicate merged into is the later one", R"({"a":{"p":1},"a":{"q":2}})",
       R"({"a":{"r":3}})", R"({"a":{"q":2,"r":3}})"},
      {"deep removal", R"({"a":{"b":{"c":1,"d":2}},"e":3})", R"({"a":{"b":{"c":null}}})",
       R"({"a":{"b":{"d":2}},"e":3})"},
      {"object replaces scalar and merges from empty", R"({"a":1})", R"({"a":{"b":null,"c":1}})",
       R"({"a":{"c":1}})"},
      {"the service's escapes applied", R"({"a":1})", R"({"h":"<&>"})",
       R"({"a":1,"h":"\u003c\u0026\u003e"})"},
      {"no document patches an empty object", "", R"({"a":null,"b":1})", R"({"b":1})"},
      {"whitespace around the target", " {\"a\":1} ", R"({"b":2})", R"({"a":1,"b":2})"},
      {"empty patch leaves the document", R"({"a":[1,2]})", "{}", R"({"a":[1,2]})"},
  });
}

// Members left alone are copied as they stand only when the stored text is compact already;
// anything else the writing rules would change comes out compacted, wherever it sits.
TEST(MergePatch, WritesCompactWhateverTheStoredTextWas) {
  // The prefix has 26 characters, so what follows it is neither in the first step nor at the start
  // of one. In the long-stretch case the `<` comes after 26 + 2 + 26 = 54 bytes of string, with an
  // escaped quote between that must not be taken for the end of the string.
  const std::string longPrefix = "0123456789abcdef0123456789";  // past one 16-byte step
  // Compaction reaches members the patch does not name, which is why most cases change only `b`
  // and look at what became of its neighbour. An ill-formed byte such as 0xFF is written as the
  // replacement character, EF BF BD. In the last case `k5` is replaced in place and `k9` removed,
  // while `k1`, named twice in the patch, takes its later value and its later position, after
  // `k8`.
  expectCases({
      {"spaces between tokens", R"({ "a" : [ 1 , 2 ] , "b" : 1 })", R"({"b":2})",
       R"({"a":[1,2],"b":2})"},
      {"a line break deep inside a member left alone", "{\"a\":{\"x\":\n1},\"b\":1}",
       R"({"c":1})", R"({"a":{"x":1},"b":1,"c":1})"},
      {"unescaped HTML characters", R"({"h":"<b>&","b":1})", R"({"b":2})",
       R"({"h":"\u003cb\u003e\u0026","b":2})"},
      {"one past a long plain stretch", "{\"s\":\"" + longPrefix + "\\\"" + longPrefix + "<\",\"b\":1}",
       R"({"b":2})", "{\"s\":\"" + longPrefix + "\\\"" + longPrefix + "\\u003c\",\"b\":2}"},
      {"line and paragraph separators", "{\"s\":\"\xE2\x80\xA8\xE2\x80\xA9\",\"b\":1}", R"({"b":2})",
       R"({"s":"\u2028\u2029","b":2})"},
      {"ill-formed UTF-8", "{\"s\":\"" + longPrefix + "\xFF\",\"b\":1}", R"({"b":2})",
       "{\"s\":\"" + longPrefix + "\xEF\xBF\xBD\",\"b\":2}"},
      {"spaces in strings and other UTF-8 are compact and stay",
       "{\"s\":\"a b \xC3\xA9\",\"\xE5\x90\x8D\":1,\"b\":1}", "{\"\xE5\x90\x8D\":2}",
       "{\"s\":\"a b \xC3\xA9\",\"\xE5\x90\x8D\":2,\"b\":1}"},
      {"a spaced object merged into inside a compact one", R"({"a":{ "x" : 1 , "y":2},"b":1})",
       R"({"a":{"x":3}})", R"({"a":{"x":3,"y":2},"b":1})"},
      {"members removed between runs left alone", R"({"a":1,"b":2,"c":3,"d":4,"e":5})",
       R"({"b":null,"d":null})", R"({"a":1,"c":3,"e":5})"},
      {"a patch of many members", R"({"a":1,"k5":0,"b":2,"k9":0})",
       R"({"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":null,"k1":10})",
       R"({"a":1,"k5":5,"b":2,"k2":2,"k3":3,"k4":4,"k6":6,"k7":7,"k8":8,"k1":10})"},
  });
}

// The flat merge (a compact stored text without escapes, a patch of plain distinct names) must
// give the walk's text byte for byte. Each case is tried behind a first member of every length
// up to past two 64-byte blocks, so that what it turns on falls on every place of a block.
TEST(MergePatch, TheFlatMergeGivesTheWalksText) {
  // A case for flatMergePatch and walkMergePatch side by side. With `flat` false the flat merge
  // must decline, which is no error: mergePatch still has to give the walk's text.
  struct FlatCase {
    const char* what;
    std::string target;  // after "{" and the padding member
    std::string patch;
    bool flat;  // whether the flat merge takes it
  };
  // What makes the flat merge decline is a backslash, a space between tokens, or a character in
  // the stored text that would have to be rewritten, and in the patch an escaped, HTML or repeated
  // name. Spacing inside a patch value does not matter. Names match only at the top level and only
  // as names: `theme` as a value, or nested in `o`, is passed over, so in the nested case the
  // patch adds a fourth `theme` at the end.
  const std::vector<FlatCase> cases = {
      {"replace", R"("theme":"dark","b":1})", R"({"theme":"0001"})", true},
      {"replace the last member", R"("a":1,"theme":"dark"})", R"({"theme":2})", true},
      {"remove the first and the last", R"("a":1,"b":2,"c":3})", R"({"a":null,"c":null})", true},
      {"remove the only named", R"("a":1})", R"({"pad":null,"a":null})", true},
      {"add", R"("a":1})", R"({"b":[1, 2],"c":null})", true},
      {"empty patch", R"("a":{"b":[1,{"c":2}]}})", "{}", true},
      {"the name as a value and inside strings", R"("v":"theme","w":"x,\"theme\":","theme":1})",
       R"({"theme":2})", false},
      {"the name as a value", R"("v":"theme","w":["theme",{"theme":0}],"theme":1})",
       R"({"theme":2})", true},
      {"brackets and colons in strings", R"("s":"{[:,","theme":"}]","t":1})", R"({"theme":3})",
       true},
      {"the name nested deeper only", R"("o":{"theme":1,"x":{"theme":2}},"a":[{"theme":3}]})",
       R"({"theme":4})", true},
      {"stored duplicates", R"("a":1,"b":2,"a":3,"c":4})", R"({"a":5})", true},
      {"stored duplicate removed", R"("a":{"p":1},"b":2,"a":{"q":2}})", R"({"a":null})", true},
      {"merge into a stored object", R"("a":{"p":1,"q":{"r":2}},"b":2})",
       R"({"a":{"q":{"r":null,"s":3},"t":4}})", true},
      {"merge into a stored scalar", R"("a":"x","b":2})", R"({"a":{"n":null,"m":1}})", true},
      {"names of other leads", R"("apple":1,"banana":2})", R"({"banana":3,"apple":null})", true},
      {"a name that is a prefix of another", R"("theme2":1,"them":2,"theme":3})",
       R"({"theme":4})", true},
      {"the empty name", R"("":1,"a":2})", R"({"":3})", true},
      {"UTF-8 kept", "\"s\":\"\xC3\xA9\xE5\x90\x8D\xF0\x9F\x98\x80\",\"a\":1}", R"({"a":2})", true},
      {"spaces inside strings", R"("s":"a b  c","a":1})", R"({"a":2})", true},
      {"a patch value spaced out", R"("a":1})", R"({"a" : { "b" : [ 1 , 2 ] } })", true},
      {"a space between tokens", R"("a":1, "b":2})", R"({"b":3})", false},
      {"a stored escape", R"("s":"\n","a":1})", R"({"a":2})", false},
      {"a stored escaped name", R"("\u0061":1})", R"({"a":2})", false},
      {"unescaped HTML characters", R"("h":"<&>","a":1})", R"({"a":2})", false},
      {"ill-formed UTF-8", "\"s\":\"\xC3\",\"a\":1}", R"({"a":2})", false},
      {"a line separator", "\"s\":\"\xE2\x80\xA8\",\"a\":1}", R"({"a":2})", false},
      {"an escaped name in the patch", R"("a":1})", R"({"\u0061":2})", false},
      {"an HTML character in a patch name", R"("a":1})", R"({"<":2})", false},
      {"duplicate names in the patch", R"("a":1})", R"({"a":2,"a":3})", false},
  };
  for (const FlatCase& c : cases) {
    // The text before the case's own part is 8 bytes of `{"pad":"`, the padding, and 2 bytes of
    // `",`. That part therefore starts at each offset from 10 to 150, 141 in a row, which covers
    // every position of a 64-byte block at least twice.
    for (std::size_t pad = 0; pad <= 140; ++pad) {
      SCOPED_TRACE(std::string(c.what) + ", padding " + std::to_string(pad));
      const std::string target = "{\"pad\":\"" + std::string(pad, 'p') + "\"," + c.target;
      auto walked = walkMergePatch(target, c.patch);
      // The answer has two layers: the outer one fails when the patch is refused, and the inner
      // optional is empty when the flat merge leaves the work to the walk. Hence `*flat` is the
      // optional and `**flat` the text.
      auto flat = flatMergePatch(target, c.patch);
      ASSERT_TRUE(walked && flat);
      ASSERT_EQ(flat->has_value(), c.flat);
      if (*flat) {
        ASSERT_EQ(**flat, *walked);
      }
      // Whichever way mergePatch chooses, its text must be the walk's, also for the cases the flat
      // merge declined.
      auto merged = mergePatch(target, c.patch);
      ASSERT_TRUE(merged);
      ASSERT_EQ(*merged, *walked);
    }
  }
  // No document, and a target that is not an object, are merged as `{}`: by the walk.
  EXPECT_EQ(**flatMergePatch("", R"({"a":1,"b":null})"), R"({"a":1})");
  // Declined, not refused: the outer result holds an empty optional. The same goes for a patch
  // that is valid JSON but not an object.
  EXPECT_FALSE(flatMergePatch("[1]", R"({"a":1})")->has_value());
  EXPECT_FALSE(flatMergePatch(R"({"a":1})", "[1]")->has_value());
  // Broken JSON fails the outer result itself, so there is no optional to look into.
  EXPECT_FALSE(flatMergePatch(R"({"a":1})", "{"));
  // A patch of many members is the walk's: the flat merge matches names one by one.
  std::string many = "{";
  // Gives `{"k0":0,"k1":1,` and so on up to `k39`, each member followed by a comma.
  for (int i = 0; i < 40; ++i) {
    many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  }
  // The last comma is overwritten by the closing brace, which keeps the patch valid JSON.
  many.back() = '}';
  EXPECT_FALSE(flatMergePatch(R"({"k1":0})", many)->has_value());
  EXPECT_EQ(*mergePatch(R"({"k1":0})", many), *walkMergePatch(R"({"k1":0})", many));
}

// An empty patch is refused although an empty target is merged as `{}`. `{} {}` shows that the
// patch must be one value with nothing after it.
TEST(MergePatch, RefusesAPatchThatIsNotJson) {
  for (const char* patch : {"", "{", R"({"a":})", "[1,]", "{} {}"}) {
    SCOPED_TRACE(patch);
    EXPECT_FALSE(mergePatch(R"({"a":1})", patch));
  }
}

TEST(MergePatch, WalksDeepNestingWithoutRecursion) {
  // As deep as the reader allows: a recursive merge would need thousands of stack frames.
  constexpr int kDepth = 9'000;
  std::string target, patch, result;
  for (int i = 0; i < kDepth; ++i) {
    target += R"({"k":)";
    patch += R"({"k":)";
  }
  target += "1";
  // The innermost patch is an object laid over the stored `1`, which makes the patch one level
  // deeper than the target: 9,001 objects against 9,000.
  patch += R"({"x":null,"y":2})";
  // Taken before the closing braces go on, while the `1` is still the last character: it is cut
  // off and `{"y":2}` put in its place. The scalar counts as an empty object, so `x`, sent as
  // null, leaves no trace.
  result = target.substr(0, target.size() - 1) + R"({"y":2})";
  for (int i = 0; i < kDepth; ++i) {
    target += '}';
    patch += '}';
    result += '}';
  }
  auto merged = mergePatch(target, patch);
  ASSERT_TRUE(merged) << merged.error().message;
  EXPECT_EQ(*merged, result);
}

}  // namespace
}  // namespace vantrelle::json
