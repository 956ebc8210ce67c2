// The conditional-write rule both stores apply: every kind of condition, alone and together,
// against no document and against a stored one.
#include "store/precondition.hpp"

#include <gtest/gtest.h>

namespace vantrelle {
namespace {

// An absent ifMatch and an empty one are different inputs: std::nullopt sets no If-Match limit,
// while an empty list is a limit that no version meets, so the table has a row for each.
Precondition make(std::optional<std::vector<std::int64_t>> ifMatch, bool matchAny,
                  bool noneMatchAny, std::vector<std::int64_t> ifNoneMatch) {
  return Precondition{std::move(ifMatch), matchAny, noneMatchAny, std::move(ifNoneMatch)};
}

TEST(PreconditionTest, EveryKindOfCondition) {
  using V = std::vector<std::int64_t>;
  const struct {
    const char* name;
    Precondition condition;
    bool onNone;   // no document stored
    bool onSeven;  // version 7 stored
    // Empty when several versions pass, as with the list 3, 7, 9, and also when none can, as with
    // If-Match 7 together with If-None-Match 7. If-Match 7 with If-None-Match 6 still gives 7,
    // because excluding 6 takes nothing away.
    std::optional<std::int64_t> only;  // the one version it holds for, when it names one
  } cases[] = {
      {"none given", make(std::nullopt, false, false, {}), true, true, std::nullopt},
      {"If-Match 7", make(V{7}, false, false, {}), false, true, 7},
      {"If-Match 6", make(V{6}, false, false, {}), false, false, 6},
      {"If-Match list naming 7", make(V{3, 7, 9}, false, false, {}), false, true, std::nullopt},
      {"If-Match naming no version", make(V{}, false, false, {}), false, false, std::nullopt},
      {"If-Match 0, which no document has", make(V{0}, false, false, {}), false, false, 0},
      {"If-Match *", make(std::nullopt, true, false, {}), false, true, std::nullopt},
      {"If-None-Match *", make(std::nullopt, false, true, {}), true, false, std::nullopt},
      {"If-None-Match 7", make(std::nullopt, false, false, V{7}), true, false, std::nullopt},
      {"If-None-Match 6", make(std::nullopt, false, false, V{6}), true, true, std::nullopt},
      {"If-None-Match list naming 7", make(std::nullopt, false, false, V{1, 7}), true, false, std::nullopt},
      {"If-Match 7 and If-None-Match 7", make(V{7}, false, false, V{7}), false, false, std::nullopt},
      {"If-Match 7 and If-None-Match 6", make(V{7}, false, false, V{6}), false, true, 7},
      {"If-Match * and If-None-Match *", make(std::nullopt, true, true, {}), false, false, std::nullopt},
      {"If-Match 7 and If-None-Match *", make(V{7}, false, true, {}), false, false, std::nullopt},
  };
  const Settings seven{7, "{}", "phone", {}};
  for (const auto& c : cases) {
    // All rows share the same assertions, so the row's name is what tells a failure in one from a
    // failure in another.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(preconditionHolds(c.condition, std::nullopt), c.onNone);
    EXPECT_EQ(preconditionHolds(c.condition, seven), c.onSeven);
    EXPECT_EQ(onlyVersionHolding(c.condition), c.only);
    if (const auto only = onlyVersionHolding(c.condition)) {
      // Then the condition is exactly "version `only` is stored".
      EXPECT_FALSE(c.onNone);
      // For the If-Match 6 row this demands that onSeven be false; for If-Match 7 it demands true.
      EXPECT_EQ(c.onSeven, *only == 7);
      // Tries the condition on a document at the named version itself, which gives the rows for 6
      // and 0 a case that must hold; against version 7 they only ever fail.
      EXPECT_TRUE(preconditionHolds(c.condition, Settings{*only, "{}", "phone", {}}));
    }
  }
}

}  // namespace
}  // namespace vantrelle
