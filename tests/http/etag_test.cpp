/*
 * Checks the reading and comparing of entity tags in HTTP header fields. A raw value goes through
 * parseEntityTags, which yields a kind and the tags in order; entityTagsOf does the same for the
 * lines of one named field in a request, taken together. The resulting tags are what strongMatch
 * and weakMatch compare. The tests share no state and can run in any order.
 */
#include "http/etag.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrelle {
namespace {

using Kind = EntityTagField::Kind;

TEST(EntityTagsTest, FieldValues) {
  struct Case {
    std::string value;
    Kind kind;
    // Stays empty for every malformed case, so a refused value must not hand back the tags read
    // before the error, as in "7" "8".
    std::vector<EntityTag> tags;
  };
  // A comma inside quotes belongs to the tag, so "x,y" is one element. The NUL case passes its
  // length, 5, because a plain literal would end at the NUL and test an unterminated tag instead.
  const Case cases[] = {
      {R"("7")", Kind::list, {{false, "7"}}},
      {R"(W/"7")", Kind::list, {{true, "7"}}},
      {R"( "3" ,W/"7",	"x,y" )", Kind::list, {{false, "3"}, {true, "7"}, {false, "x,y"}}},
      {R"("", "a")", Kind::list, {{false, ""}, {false, "a"}}},
      {R"(, "1" ,, )", Kind::list, {{false, "1"}}},  // empty elements stand for nothing
      {"", Kind::list, {}},
      {" * ", Kind::any, {}},
      {"7", Kind::malformed, {}},         // no quotes
      {R"("7)", Kind::malformed, {}},     // unterminated
      {R"(w/"7")", Kind::malformed, {}},  // the weak mark is case-sensitive
      {R"(W/ "7")", Kind::malformed, {}},
      {R"("7" "8")", Kind::malformed, {}},  // no comma between
      {R"("7"x)", Kind::malformed, {}},
      {R"(*, "7")", Kind::malformed, {}},  // "*" stands alone
      {R"("7", *)", Kind::malformed, {}},
      {"**", Kind::malformed, {}},
      {"\"a b\"", Kind::malformed, {}},  // a blank is no tag character
      {"\"a\x7f\"", Kind::malformed, {}},
      {std::string("\"a\0b\"", 5), Kind::malformed, {}},
      {"\"\xe7\x89\x88\"", Kind::list, {{false, "\xe7\x89\x88"}}},  // obs-text is allowed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const EntityTagField field = parseEntityTags(c.value);
    EXPECT_EQ(field.kind, c.kind);
    EXPECT_EQ(field.tags, c.tags);
  }
}

TEST(EntityTagsTest, AListOfMoreThanTheCapIsMalformedAndAHugeOneParsesInLinearTime) {
  std::string atCap;
  // Each tag ends with a comma, and a trailing comma adds no element, so the list holds exactly
  // the cap and appending "x" goes one over.
  for (std::size_t i = 0; i < kMaxEntityTags; ++i) atCap += "\"" + std::to_string(i) + "\",";
  EXPECT_EQ(parseEntityTags(atCap).kind, Kind::list);
  EXPECT_EQ(parseEntityTags(atCap).tags.size(), kMaxEntityTags);
  EXPECT_EQ(parseEntityTags(atCap + "\"x\"").kind, Kind::malformed);

  // A head-sized value of commas, or of one unterminated tag, is read once and refused.
  EXPECT_EQ(parseEntityTags(std::string(1 << 20, ',')).kind, Kind::list);
  EXPECT_EQ(parseEntityTags("\"" + std::string(1 << 20, 'a')).kind, Kind::malformed);
}

TEST(EntityTagsTest, FieldLinesOfOneRequestMakeOneList) {
  auto request = [](std::vector<Header> headers) {
    Request r;
    r.headers = std::move(headers);
    return r;
  };
  // A missing field is absent, unlike an empty value, which is a list without tags.
  EXPECT_EQ(entityTagsOf(request({{"Other", "\"1\""}}), "If-Match").kind, Kind::absent);

  // Names match in any case, and the unrelated line between does not split the list.
  const EntityTagField both = entityTagsOf(
      request({{"if-match", "\"1\""}, {"X", "y"}, {"IF-MATCH", "W/\"2\""}}), "If-Match");
  EXPECT_EQ(both.kind, Kind::list);
  EXPECT_EQ(both.tags, (std::vector<EntityTag>{{false, "1"}, {true, "2"}}));

  EXPECT_EQ(entityTagsOf(request({{"If-Match", "*"}, {"If-Match", "\"1\""}}), "If-Match").kind,
            Kind::malformed);
  EXPECT_EQ(entityTagsOf(request({{"If-Match", "\"1\""}, {"If-Match", "1"}}), "If-Match").kind,
            Kind::malformed);
  std::string half;
  // With a cap of 10, each line would hold 6 tags and pass alone, but 12 together are too many.
  // Repeated tags count each time.
  for (std::size_t i = 0; i < kMaxEntityTags / 2 + 1; ++i) half += "\"a\",";
  EXPECT_EQ(entityTagsOf(request({{"If-Match", half}, {"If-Match", half}}), "If-Match").kind,
            Kind::malformed);
}

TEST(EntityTagsTest, StrongAndWeakComparison) {
  struct Case {
    EntityTag a, b;
    // Strong needs equal text and no weak mark on either side; weak compares the text only.
    bool strong, weak;
  };
  const Case cases[] = {
      {{false, "1"}, {false, "1"}, true, true},   {{true, "1"}, {false, "1"}, false, true},
      {{false, "1"}, {true, "1"}, false, true},   {{true, "1"}, {true, "1"}, false, true},
      {{false, "1"}, {false, "2"}, false, false}, {{true, "1"}, {true, "2"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.opaque + (c.a.weak ? " weak " : " strong ") + c.b.opaque);
    EXPECT_EQ(strongMatch(c.a, c.b), c.strong);
    EXPECT_EQ(weakMatch(c.a, c.b), c.weak);
  }
}

}  // namespace
}  // namespace vantrelle
