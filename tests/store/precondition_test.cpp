// The conditional-write rule both stores apply: every kind of condition, alone and together,
// against no document and against a stored one.
#include "store/precondition.hpp"

#include <gtest/gtest.h>

namespace vantrelle {
namespace {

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
  } cases[] = {
      {"none given", make(std::nullopt, false, false, {}), true, true},
      {"If-Match 7", make(V{7}, false, false, {}), false, true},
      {"If-Match 6", make(V{6}, false, false, {}), false, false},
      {"If-Match list naming 7", make(V{3, 7, 9}, false, false, {}), false, true},
      {"If-Match naming no version", make(V{}, false, false, {}), false, false},
      {"If-Match 0, which no document has", make(V{0}, false, false, {}), false, false},
      {"If-Match *", make(std::nullopt, true, false, {}), false, true},
      {"If-None-Match *", make(std::nullopt, false, true, {}), true, false},
      {"If-None-Match 7", make(std::nullopt, false, false, V{7}), true, false},
      {"If-None-Match 6", make(std::nullopt, false, false, V{6}), true, true},
      {"If-None-Match list naming 7", make(std::nullopt, false, false, V{1, 7}), true, false},
      {"If-Match 7 and If-None-Match 7", make(V{7}, false, false, V{7}), false, false},
      {"If-Match 7 and If-None-Match 6", make(V{7}, false, false, V{6}), false, true},
      {"If-Match * and If-None-Match *", make(std::nullopt, true, true, {}), false, false},
      {"If-Match 7 and If-None-Match *", make(V{7}, false, true, {}), false, false},
  };
  const Settings seven{7, "{}", "phone", {}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(preconditionHolds(c.condition, std::nullopt), c.onNone);
    EXPECT_EQ(preconditionHolds(c.condition, seven), c.onSeven);
  }
}

}  // namespace
}  // namespace vantrelle
