// The strict CBOR reader: RFC 8949's examples within the subset read and write back to the
// same bytes; everything outside the subset, truncated or beyond the limits is refused with
// its own problem.
#include "core/cbor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrelle::cbor {
namespace {

std::string hex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  }
  return out;
}

TEST(Cbor, RfcExamplesReadAndWriteBack) {
  // RFC 8949 appendix A, the items of our subset.
  for (const char* h : {"00",
                        "01",
                        "0a",
                        "17",
                        "1818",
                        "1819",
                        "1864",
                        "1903e8",
                        "1a000f4240",
                        "1b000000e8d4a51000",
                        "1bffffffffffffffff",
                        "20",
                        "29",
                        "3863",
                        "3903e7",
                        "3bffffffffffffffff",
                        "40",
                        "4401020304",
                        "60",
                        "6161",
                        "6449455446",
                        "62c3bc",
                        "63e6b0b4",
                        "64f0908591",
                        "80",
                        "83010203",
                        "8301820203820405",
                        "98190102030405060708090a0b0c0d0e0f101112131415161718181819",
                        "a0",
                        "a201020304",
                        "a26161016162820203",
                        "826161a161626163",
                        "f4",
                        "f5",
                        "f6"}) {
    SCOPED_TRACE(h);
    const std::string bytes = hex(h);
    const auto value = readExactly(bytes);
    ASSERT_TRUE(value) << describe(value.error());
    EXPECT_EQ(write(*value), bytes);
  }
}

TEST(Cbor, ValuesAsRead) {
  EXPECT_EQ(readExactly(hex("1903e8"))->integer(), 1000);
  EXPECT_EQ(readExactly(hex("3903e7"))->integer(), -1000);
  EXPECT_EQ(readExactly(hex("1bffffffffffffffff"))->integer(), std::nullopt);
  EXPECT_EQ(readExactly(hex("3b7fffffffffffffff"))->integer(), INT64_MIN);

  const auto map = readExactly(hex("a3016161206162636b6579f5"));  // {1:"a", -1:"b", "key":true}
  ASSERT_TRUE(map) << describe(map.error());
  EXPECT_EQ(map->mapSize(), 3u);
  ASSERT_NE(map->find(1), nullptr);
  EXPECT_EQ(map->find(1)->bytes, "a");
  EXPECT_EQ(map->find(-1)->bytes, "b");
  EXPECT_EQ(map->find("key")->type, Type::boolean);
  EXPECT_EQ(map->find(2), nullptr);
  EXPECT_EQ(map->find("a"), nullptr);  // a value, not a key

  const auto prefix = readPrefix(hex("820102ff"));
  ASSERT_TRUE(prefix);
  EXPECT_EQ(prefix->length, 3u);
}

TEST(Cbor, RefusesWhatIsOutsideTheSubset) {
  struct Case {
    const char* hex;
    Problem problem;
    std::size_t offset;
  };
  const std::vector<Case> cases = {
      {"", Problem::truncated, 0},
      {"18", Problem::truncated, 1},
      {"1a0000", Problem::truncated, 3},
      {"44010203", Problem::truncated, 4},
      {"830102", Problem::truncated, 3},
      {"a101", Problem::truncated, 2},
      {"a20102", Problem::truncated, 3},
      // Counts and lengths beyond the input are refused before anything is reserved.
      {"9bffffffffffffffff", Problem::truncated, 9},
      {"bbffffffffffffffff", Problem::truncated, 9},
      {"5bffffffffffffffff00", Problem::truncated, 10},
      {"79010000", Problem::truncated, 4},
      {"0000", Problem::trailing_bytes, 1},
      {"a0ff", Problem::trailing_bytes, 1},
      {"1817", Problem::not_shortest, 0},
      {"1900ff", Problem::not_shortest, 0},
      {"1a0000ffff", Problem::not_shortest, 0},
      {"1b00000000ffffffff", Problem::not_shortest, 0},
      {"3817", Problem::not_shortest, 0},
      {"5801ff", Problem::not_shortest, 0},
      {"9800", Problem::not_shortest, 0},
      {"8118", Problem::truncated, 2},
      {"c074323031332d30332d32315432303a30343a30305a", Problem::unsupported, 0},  // tag 0
      {"c24101", Problem::unsupported, 0},                                        // bignum
      {"f93c00", Problem::unsupported, 0},                                        // half float
      {"fb3ff199999999999a", Problem::unsupported, 0},
      {"f7", Problem::unsupported, 0},        // undefined
      {"e0", Problem::unsupported, 0},        // simple(0)
      {"f820", Problem::unsupported, 0},      // simple(32)
      {"5f4101ff", Problem::unsupported, 0},  // indefinite byte string
      {"9fff", Problem::unsupported, 0},
      {"bfff", Problem::unsupported, 0},
      {"ff", Problem::unsupported, 0},  // a lone break
      {"1c", Problem::unsupported, 0},  // reserved additional information
      {"8201c0", Problem::unsupported, 2},
      {"a201020103", Problem::duplicate_key, 3},
      {"a2616101616102", Problem::duplicate_key, 4},
      {"a1400f", Problem::bad_map_key, 1},
      {"a18001", Problem::bad_map_key, 1},
      {"a1f501", Problem::bad_map_key, 1},
      {"62c328", Problem::invalid_utf8, 0},
      {"6180", Problem::invalid_utf8, 0},
      {"63eda080", Problem::invalid_utf8, 0},  // an encoded surrogate
      {"62c0af", Problem::invalid_utf8, 0},    // overlong
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const auto value = readExactly(hex(c.hex));
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().problem, c.problem) << describe(value.error());
    EXPECT_EQ(value.error().offset, c.offset);
  }
}

TEST(Cbor, DepthAndItemLimits) {
  const auto nested = [](std::size_t levels) { return std::string(levels, '\x81') + '\x00'; };
  EXPECT_TRUE(readExactly(nested(16)));
  const auto deep = readExactly(nested(17));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().problem, Problem::too_deep);
  EXPECT_EQ(deep.error().offset, 16u);
  EXPECT_FALSE(readExactly(nested(3), {.maxDepth = 2}));
  EXPECT_TRUE(readExactly(nested(2), {.maxDepth = 2}));

  // An array of n zeros is n + 1 items.
  const auto zeros = [](std::size_t n) {
    return "\x99" + std::string(1, static_cast<char>(n >> 8)) + static_cast<char>(n & 0xFF) +
           std::string(n, '\0');
  };
  EXPECT_TRUE(readExactly(zeros(4095)));
  const auto many = readExactly(zeros(4096));
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().problem, Problem::too_many_items);
  // Counted across containers too: ten arrays of 9 zeros are 101 items.
  std::string spread = "\x8a";
  for (int i = 0; i < 10; ++i) spread += "\x89" + std::string(9, '\0');
  EXPECT_TRUE(readExactly(spread, {.maxItems = 101}));
  EXPECT_EQ(readExactly(spread, {.maxItems = 100}).error().problem, Problem::too_many_items);
}

TEST(Cbor, WritesShortestHeads) {
  EXPECT_EQ(write(Value::integerOf(23)), hex("17"));
  EXPECT_EQ(write(Value::integerOf(24)), hex("1818"));
  EXPECT_EQ(write(Value::integerOf(256)), hex("190100"));
  EXPECT_EQ(write(Value::integerOf(65536)), hex("1a00010000"));
  EXPECT_EQ(write(Value::integerOf(4294967296)), hex("1b0000000100000000"));
  EXPECT_EQ(write(Value::integerOf(-257)), hex("390100"));
  EXPECT_EQ(write(Value::integerOf(INT64_MIN)), hex("3b7fffffffffffffff"));
  EXPECT_EQ(write(Value::mapOf({Value::integerOf(1), Value::textOf("x")})), hex("a1016178"));
}

}  // namespace
}  // namespace vantrelle::cbor
