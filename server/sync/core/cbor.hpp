// Reads and writes the CBOR that authenticators send: definite-length maps and arrays,
// integers, byte and text strings, and the simple values false, true and null.
//
// A small strict reader of our own rather than Debian's libcbor (0.8 on bookworm): the subset
// is six major types, and our reader bounds depth and item count before it allocates and
// refuses non-shortest heads, duplicate map keys, tags, floats and indefinite lengths, rules
// that a general decoder leaves to its caller.
//
// Reading rules (RFC 8949 section 4.2.1's deterministic form, which CTAP2 authenticators use):
//   - every head is in its shortest form, so an accepted item written back by write() gives
//     the same bytes;
//   - tags, floats, indefinite lengths, `undefined` and other simple values are refused;
//   - map keys are integers or text strings, and a map never holds the same key twice (a COSE
//     key with two `alg` entries must not be read two ways); key order is not checked;
//   - text strings are well-formed UTF-8;
//   - a declared length or count beyond the bytes that remain is truncation, found before any
//     allocation; nesting and the total number of items are capped by Limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrelle::cbor {

enum class Type : std::uint8_t {
  unsigned_integer,
  negative_integer,
  byte_string,
  text_string,
  array,
  map,
  boolean,
  null,
};

struct Value {
  Type type = Type::null;
  // The head's argument: an unsigned integer's value, or n for the negative integer -1-n;
  // 1 or 0 for a boolean. Unused for strings and containers.
  std::uint64_t argument = 0;
  std::string bytes;         // byte and text strings
  std::vector<Value> items;  // an array's elements; a map's keys and values, alternating

  bool operator==(const Value&) const = default;

  [[nodiscard]] bool isInteger() const {
    return type == Type::unsigned_integer || type == Type::negative_integer;
  }
  // The integer's value when it fits in 64 signed bits.
  [[nodiscard]] std::optional<std::int64_t> integer() const;
  [[nodiscard]] std::size_t mapSize() const { return type == Type::map ? items.size() / 2 : 0; }
  // The value of a map's entry with that integer or text key; null when there is none or this
  // is not a map.
  [[nodiscard]] const Value* find(std::int64_t key) const;
  [[nodiscard]] const Value* find(std::string_view key) const;
  [[nodiscard]] Value* find(std::int64_t key);

  static Value integerOf(std::int64_t v);
  static Value bytesOf(std::string_view b);
  static Value textOf(std::string_view t);
  static Value booleanOf(bool b);
  static Value arrayOf(std::vector<Value> elements);
  // Keys and values alternating: {k1, v1, k2, v2, ...}.
  static Value mapOf(std::vector<Value> keysAndValues);
};

enum class Problem : std::uint8_t {
  truncated,       // the input ends inside an item
  trailing_bytes,  // bytes after the one item that was asked for
  too_deep,        // containers nested beyond Limits::maxDepth
  too_many_items,  // more items in all than Limits::maxItems
  not_shortest,    // a head whose argument has a shorter form
  unsupported,     // a tag, float, indefinite length, reserved head or other simple value
  bad_map_key,     // a map key that is neither an integer nor a text string
  duplicate_key,
  invalid_utf8,
};

struct ReadError {
  Problem problem = Problem::truncated;
  std::size_t offset = 0;  // where the offending head (or the end) is
};

[[nodiscard]] std::string describe(const ReadError& error);

struct Limits {
  std::size_t maxDepth = 16;    // containers within containers; the outer item is level 1
  std::size_t maxItems = 4096;  // every item counts, map keys included
};

struct Prefix {
  Value value;
  std::size_t length = 0;  // bytes the item took from the start of the input
};

// The one item at the start of `bytes`; what follows it is left to the caller.
[[nodiscard]] std::expected<Prefix, ReadError> readPrefix(std::string_view bytes,
                                                          const Limits& limits = {});

// `bytes` as exactly one item: anything after it is trailing_bytes.
[[nodiscard]] std::expected<Value, ReadError> readExactly(std::string_view bytes,
                                                          const Limits& limits = {});

// The shortest-form encoding of `value`, map entries in their stored order.
[[nodiscard]] std::string write(const Value& value);

}  // namespace vantrelle::cbor
