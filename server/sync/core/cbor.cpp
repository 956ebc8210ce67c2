/*
 * Decodes CBOR bytes into a tree of Value nodes and encodes such a tree back into bytes. Reading
 * goes from readExactly through readPrefix to a Reader, whose item() takes one head, then its
 * payload, and calls itself for the members of arrays and maps. The read position and the item
 * count belong to the Reader, so nested calls share them, and the first error passes up through
 * every level unchanged. Writing mirrors this: writeTo walks the tree and leaves each head to
 * writeHead.
 */
#include "core/cbor.hpp"

#include <limits>
#include <utility>

#include "core/text.hpp"

namespace vantrelle::cbor {
namespace {

class Reader {
 public:
  Reader(std::string_view in, const Limits& limits) : in_(in), limits_(limits) {}

  // Reads one item at pos_ and leaves pos_ just after it. The depth is the number of containers
  // around the item, 0 for the outermost. On an error pos_ may stand inside the item, so the
  // reader is not to be used again.
  std::expected<Value, ReadError> item(std::size_t depth) {
    const std::size_t start = pos_;
    // Counted before anything is read. Once this check passes, items_ is at most maxItems, which
    // keeps the subtraction further down from wrapping below zero.
    if (++items_ > limits_.maxItems) return failAt(Problem::too_many_items, start);
    if (pos_ >= in_.size()) return failAt(Problem::truncated, start);
    const auto initial = static_cast<std::uint8_t>(in_[pos_++]);
    // The top three bits are the major type, the low five the additional information: 0x42 is
    // major 2 with info 2, a byte string of two bytes.
    const int major = initial >> 5;
    const int info = initial & 0x1F;

    // Handled ahead of readArgument, which would take 20 to 22 for ordinary small arguments.
    if (major == 7) {
      Value v;
      switch (info) {
        case 20:
          v.type = Type::boolean;
          v.argument = 0;
          return v;
        case 21:
          v.type = Type::boolean;
          v.argument = 1;
          return v;
        case 22:
          v.type = Type::null;
          return v;
        default:
          return failAt(Problem::unsupported, start);
      }
    }
    if (major == 6) return failAt(Problem::unsupported, start);

    auto argument = readArgument(info, start);
    if (!argument) return std::unexpected(argument.error());
    const std::uint64_t n = *argument;
    const std::size_t remaining = in_.size() - pos_;

    Value v;
    v.argument = n;
    switch (major) {
      case 0:
        v.type = Type::unsigned_integer;
        return v;
      case 1:
        v.type = Type::negative_integer;
        return v;
      case 2:
      case 3: {
        // Compared as 64-bit numbers before the cast, so a huge declared length can neither wrap
        // pos_ nor reach the allocation.
        if (n > remaining) return failAt(Problem::truncated, in_.size());
        v.type = major == 2 ? Type::byte_string : Type::text_string;
        v.argument = 0;
        v.bytes.assign(in_.substr(pos_, static_cast<std::size_t>(n)));
        pos_ += static_cast<std::size_t>(n);
        if (v.type == Type::text_string && !wellFormedUtf8(v.bytes)) {
          return failAt(Problem::invalid_utf8, start);
        }
        return v;
      }
      default:
        break;
    }

    // An array or a map: every member takes at least one byte, so a count beyond what remains
    // is truncation before anything is reserved.
    const bool isMap = major == 5;
    v.type = isMap ? Type::map : Type::array;
    v.argument = 0;
    // With maxDepth 16, a container at depth 15 is accepted and one at depth 16 refused, which
    // also bounds the recursion.
    if (depth + 1 > limits_.maxDepth) return failAt(Problem::too_deep, start);
    // Dividing what remains, instead of doubling n, avoids overflow. With 5 bytes left, a map of 3
    // entries needs at least 6, and 3 > 2 refuses it.
    if (n > remaining || (isMap && n > remaining / 2))
      return failAt(Problem::truncated, in_.size());
    const std::size_t members = static_cast<std::size_t>(n) * (isMap ? 2 : 1);
    // Refuses a count that could not fit the item budget before reserve() allocates for it. Each
    // member is still counted when its own item() call runs.
    if (members > limits_.maxItems - items_) return failAt(Problem::too_many_items, start);
    v.items.reserve(members);
    for (std::size_t i = 0; i < members; ++i) {
      const std::size_t at = pos_;
      auto member = item(depth + 1);
      if (!member) return std::unexpected(member.error());
      // Even positions are keys. A key is checked before it is stored and before its value is
      // read, so the error's offset is that of the key itself.
      if (isMap && i % 2 == 0) {
        if (!member->isInteger() && member->type != Type::text_string) {
          return failAt(Problem::bad_map_key, at);
        }
        // The comparison includes the type, so the integer 1 and the text "1" are different keys.
        for (std::size_t k = 0; k < v.items.size(); k += 2) {
          if (v.items[k] == *member) return failAt(Problem::duplicate_key, at);
        }
      }
      v.items.push_back(std::move(*member));
    }
    return v;
  }

  [[nodiscard]] std::size_t position() const { return pos_; }

 private:
  std::unexpected<ReadError> failAt(Problem problem, std::size_t offset) const {
    return std::unexpected(ReadError{problem, offset});
  }

  // Turns the low five bits of a head into its argument: below 24 they are the argument, and 24 to
  // 27 announce 1, 2, 4 or 8 big-endian bytes that follow.
  std::expected<std::uint64_t, ReadError> readArgument(int info, std::size_t start) {
    if (info < 24) return static_cast<std::uint64_t>(info);
    if (info == 31) return failAt(Problem::unsupported, start);  // indefinite length
    if (info > 27) return failAt(Problem::unsupported, start);   // reserved
    const std::size_t width = std::size_t{1} << (info - 24);
    if (in_.size() - pos_ < width) return failAt(Problem::truncated, in_.size());
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < width; ++i) n = (n << 8) | static_cast<std::uint8_t>(in_[pos_ + i]);
    pos_ += width;
    // The shortest form: 1 byte only for 24..255, 2 only above 255, and so on.
    const std::uint64_t smallest = width == 1 ? 24 : std::uint64_t{1} << (4 * width);
    if (n < smallest) return failAt(Problem::not_shortest, start);
    return n;
  }

  static bool wellFormedUtf8(std::string_view s) {
    while (!s.empty()) {
      const text::Decoded d = text::decodeUtf8(s);
      // A length of 0 is taken as malformed input; without this return the loop would not advance.
      if (d.length == 0) return false;
      s.remove_prefix(d.length);
    }
    return true;
  }

  // A view, not a copy: the input must outlive the reader, while the strings in the returned
  // values are copies.
  std::string_view in_;
  const Limits& limits_;
  std::size_t pos_ = 0;
  std::size_t items_ = 0;
};

// Picks the narrowest form that holds n, as readArgument demands. For major 0 and n = 500, info is
// 25 and the output is 0x19 0x01 0xF4.
void writeHead(std::string& out, int major, std::uint64_t n) {
  const auto m = static_cast<unsigned char>(major << 5);
  if (n < 24) {
    out += static_cast<char>(m | n);
    return;
  }
  int width = 8;
  unsigned char info = 27;
  if (n <= 0xFF) {
    width = 1, info = 24;
  } else if (n <= 0xFFFF) {
    width = 2, info = 25;
  } else if (n <= 0xFFFFFFFF) {
    width = 4, info = 26;
  }
  out += static_cast<char>(m | info);
  for (int i = width - 1; i >= 0; --i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
}

void writeTo(std::string& out, const Value& v) {
  switch (v.type) {
    case Type::unsigned_integer:
      writeHead(out, 0, v.argument);
      break;
    case Type::negative_integer:
      writeHead(out, 1, v.argument);
      break;
    case Type::byte_string:
    case Type::text_string:
      writeHead(out, v.type == Type::byte_string ? 2 : 3, v.bytes.size());
      out += v.bytes;
      break;
    case Type::array:
    case Type::map:
      // A map's head counts entries, not items: four stored items are written as a count of 2.
      writeHead(out, v.type == Type::array ? 4 : 5,
                v.type == Type::array ? v.items.size() : v.items.size() / 2);
      for (const Value& item : v.items) writeTo(out, item);
      break;
    case Type::boolean:
      out += static_cast<char>(v.argument ? 0xF5 : 0xF4);
      break;
    case Type::null:
      out += static_cast<char>(0xF6);
      break;
  }
}

}  // namespace

std::optional<std::int64_t> Value::integer() const {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (type == Type::unsigned_integer && argument <= kMax)
    return static_cast<std::int64_t>(argument);
  // The bound is the same as for unsigned values: an argument of 2^63-1 gives exactly the smallest
  // int64, so the subtraction cannot overflow.
  if (type == Type::negative_integer && argument <= kMax)
    return -1 - static_cast<std::int64_t>(argument);
  return std::nullopt;
}

// Searches entries in stored order and returns a pointer into this value, valid until items
// changes. A key too large for int64 yields nullopt from integer() and so matches nothing.
const Value* Value::find(std::int64_t key) const {
  if (type != Type::map) return nullptr;
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    if (items[i].isInteger() && items[i].integer() == key) return &items[i + 1];
  }
  return nullptr;
}

// as_const selects the const overload, without which this would call itself. Casting const away is
// sound because this object is not const here.
Value* Value::find(std::int64_t key) { return const_cast<Value*>(std::as_const(*this).find(key)); }

const Value* Value::find(std::string_view key) const {
  if (type != Type::map) return nullptr;
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    if (items[i].type == Type::text_string && items[i].bytes == key) return &items[i + 1];
  }
  return nullptr;
}

Value Value::integerOf(std::int64_t v) {
  Value out;
  if (v >= 0) {
    out.type = Type::unsigned_integer;
    out.argument = static_cast<std::uint64_t>(v);
  } else {
    out.type = Type::negative_integer;
    // -7 is stored as 6. Computing -1 - v rather than negating v keeps the smallest int64 from
    // overflowing.
    out.argument = static_cast<std::uint64_t>(-1 - v);
  }
  return out;
}

Value Value::bytesOf(std::string_view b) {
  Value out;
  out.type = Type::byte_string;
  out.bytes.assign(b);
  return out;
}

Value Value::textOf(std::string_view t) {
  Value out = bytesOf(t);
  out.type = Type::text_string;
  return out;
}

Value Value::booleanOf(bool b) {
  Value out;
  out.type = Type::boolean;
  out.argument = b ? 1 : 0;
  return out;
}

Value Value::arrayOf(std::vector<Value> elements) {
  Value out;
  out.type = Type::array;
  out.items = std::move(elements);
  return out;
}

// The list must have an even length, since writeTo announces half its size as the entry count but
// writes every element. Keys are not checked for type or repetition here; only the reader does
// that.
Value Value::mapOf(std::vector<Value> keysAndValues) {
  Value out;
  out.type = Type::map;
  out.items = std::move(keysAndValues);
  return out;
}

std::string describe(const ReadError& error) {
  const char* what = "";
  switch (error.problem) {
    case Problem::truncated:
      what = "truncated";
      break;
    case Problem::trailing_bytes:
      what = "trailing bytes";
      break;
    case Problem::too_deep:
      what = "nested too deep";
      break;
    case Problem::too_many_items:
      what = "too many items";
      break;
    case Problem::not_shortest:
      what = "head not in shortest form";
      break;
    case Problem::unsupported:
      what = "unsupported item";
      break;
    case Problem::bad_map_key:
      what = "map key neither integer nor text";
      break;
    case Problem::duplicate_key:
      what = "duplicate map key";
      break;
    case Problem::invalid_utf8:
      what = "text string not UTF-8";
      break;
  }
  return std::string("CBOR ") + what + " at byte " + std::to_string(error.offset);
}

// The reader keeps a reference to limits, which is enough because it lives only within this call.
std::expected<Prefix, ReadError> readPrefix(std::string_view bytes, const Limits& limits) {
  Reader reader(bytes, limits);
  auto value = reader.item(0);
  if (!value) return std::unexpected(value.error());
  return Prefix{std::move(*value), reader.position()};
}

std::expected<Value, ReadError> readExactly(std::string_view bytes, const Limits& limits) {
  auto prefix = readPrefix(bytes, limits);
  if (!prefix) return std::unexpected(prefix.error());
  // The offset reported is that of the first byte left over: for 0x01 0x02 the item takes one byte
  // and the error points at byte 1.
  if (prefix->length != bytes.size()) {
    return std::unexpected(ReadError{Problem::trailing_bytes, prefix->length});
  }
  return std::move(prefix->value);
}

std::string write(const Value& value) {
  std::string out;
  writeTo(out, value);
  return out;
}

}  // namespace vantrelle::cbor
