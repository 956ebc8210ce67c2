// The service's JSON rules. Writing: compact text, `<` `>` `&` U+2028 U+2029 escaped as \u
// sequences, invalid UTF-8 replaced by U+FFFD, members in the order the caller writes them.
// Reading: one value per text, member names matched exactly and otherwise under Unicode simple
// case folding, unknown members ignored, the later of two equal members wins, null leaves a
// field empty, a wrong JSON type is an error, invalid UTF-8 in strings becomes U+FFFD. Any
// number RFC 8259 allows is valid; only a typed field limits its range. Nesting is capped at
// 10,000 levels and never walked by recursion. A stored document is kept as the text that
// was sent, so raw member spans are kept too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace vantrelle::json {

// ---- writing ------------------------------------------------------------------------------

// Builds one compact JSON text. Object members come out in the order they are written; the
// callers write them in ascending key order except where a record has its own order (User).
class Writer {
 public:
  // Room for `bytes` more of text, so that a caller that knows about how long its text will be
  // writes it without regrowing (one line feed more is a good margin: the answer adds it).
  Writer& reserve(std::size_t bytes);

  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view name);
  Writer& string(std::string_view value);
  Writer& integer(std::int64_t value);
  Writer& boolean(bool value);
  Writer& null();
  // A value held as JSON text: written compacted (see compact()).
  Writer& raw(std::string_view jsonText);

  // The text written so far, without a trailing line feed.
  [[nodiscard]] const std::string& text() const { return out_; }
  [[nodiscard]] std::string take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  bool needComma_ = false;
};

// `value` as a JSON string literal, quotes included, escaped by the writing rules.
[[nodiscard]] std::string quote(std::string_view value);

// A valid JSON text with the whitespace between its tokens removed, members in their stored
// order, string escapes as stored, except that `<` `>` `&` U+2028 U+2029 are escaped and
// invalid UTF-8 is replaced by U+FFFD.
[[nodiscard]] std::string compact(std::string_view jsonText);
// The same, appended to `out`.
void compactInto(std::string& out, std::string_view jsonText);

// ---- reading ------------------------------------------------------------------------------

// A member meant to hold JSON text: receives the member's value exactly as it stood in the
// input (null included). `present` tells an absent member from one that was sent.
struct RawJson {
  std::string text;
  bool present = false;
};

// Receives the raw text of a member's value (never of a null: null leaves the field empty and
// the callback is not called). Used for nested objects and arrays.
using Nested = std::function<Status(std::string_view rawValue)>;

struct Field {
  std::string_view name;
  std::variant<std::string*, bool*, std::int64_t*, RawJson*, Nested> target;
};

// Decodes `text`, which must be exactly one JSON value with optional whitespace around it,
// into the fields. A JSON null decodes to nothing (no error). Any other non-object is an error.
[[nodiscard]] Status decodeObject(std::string_view text, std::initializer_list<Field> fields);

// Decodes `text`, one JSON array (or null: nothing), calling `element` with the raw text of
// each element in order.
[[nodiscard]] Status decodeArray(std::string_view text, const Nested& element);

// True when `text` is exactly one JSON value whose type is object.
[[nodiscard]] bool isObject(std::string_view text);

// Ok when `text` is exactly one JSON value with optional whitespace around it.
[[nodiscard]] Status validate(std::string_view text);

// One member of an object as it stands in its text.
struct Member {
  std::string_view rawName;  // the name's string literal, quotes and escapes as written
  std::string name;          // the name decoded
  std::string_view value;    // the value's text
};

// The members of `objectText`, in their order, duplicates included. `objectText` must be a
// text that validate() accepted, and its value an object (then members() never fails).
[[nodiscard]] std::vector<Member> members(std::string_view objectText);

// A member as it stands, its name not decoded: the cheap walk of an object whose members are
// mostly copied as they are.
struct RawMember {
  std::string_view rawName;
  std::string_view value;
};
[[nodiscard]] std::vector<RawMember> rawMembers(std::string_view objectText);

// The decoded text of a string literal of a valid text (quotes included in `raw`).
[[nodiscard]] std::string unquote(std::string_view raw);

// Every object of a text that validate() accepted, by the offset of its opening brace in that
// text, with its members as members() gives them. One pass over the text, however deep.
using MemberIndex = std::unordered_map<std::size_t, std::vector<Member>>;
[[nodiscard]] MemberIndex indexMembers(std::string_view validText);

// The value of a text that validate() accepted, without the whitespace around it.
[[nodiscard]] std::string_view trimmed(std::string_view validText);

}  // namespace vantrelle::json
