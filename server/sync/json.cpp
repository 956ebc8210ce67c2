#include "json.hpp"

// Reading runs in two passes. Boost.JSON's basic_parser, driven by a handler that builds
// nothing, decides whether the text is valid; after that a small scanner walks the known-valid
// text to find member names and the raw span of every value, which Boost's tree would lose
// (duplicate members, number spelling, the stored text of a document).
//
// Invariants the scanner relies on: it only ever sees text that the validator accepted, so
// every string is closed, every container balanced, and every value well formed. Its loops
// still stop at the end of the text, so a broken invariant can give a wrong answer but never
// a read out of bounds. Nothing here recurses on the input's nesting except the validator,
// whose depth is capped by kMaxDepth.

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/parse_options.hpp>

#include <array>
#include <charconv>
#include <cstring>
#include <exception>
#include <optional>
#include <system_error>

namespace vantrelle::json {
namespace {

// Deep enough for any document a 64 KiB body may reasonably hold, shallow enough that the
// validator's recursion stays well inside a thread's stack: at this depth Boost's parser uses
// roughly 0.6 MiB of stack in an optimised build and 2 to 3 MiB under AddressSanitizer, against
// the 8 MiB a default thread gets.
constexpr std::size_t kMaxDepth = 10000;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr char kHex[] = "0123456789abcdef";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Length of the valid UTF-8 sequence at p (at most `avail` bytes), or 0 when the byte at p
// does not start one: a stray continuation byte, an overlong form, an encoded surrogate, a
// code point above U+10FFFF, or a sequence cut short.
std::size_t utf8Sequence(const unsigned char* p, std::size_t avail) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t i) { return i < avail && (p[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 2) return 0;
    const unsigned char c1 = p[1];
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 2) return 0;
    const unsigned char c1 = p[1];
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;  // above U+10FFFF
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// ---- writing ------------------------------------------------------------------------------

// Bytes that a string literal may carry as they are: printable ASCII other than the quotation
// mark, the backslash and the three HTML-sensitive characters.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

enum class StringMode {
  value,   // the whole input is the string's content
  stored,  // the input is valid JSON text: stop at the closing quote, keep escapes as stored
};

// Appends the escaped form of the string content starting at s[i]; returns the index where it
// stopped (s.size(), or the closing quotation mark in stored mode).
template <StringMode mode>
std::size_t appendStringBody(std::string& out, std::string_view s, std::size_t i) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  while (i < n) {
    std::size_t run = i;
    while (run < n && kPlain[bytes[run]]) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= n) break;
    const unsigned char c = bytes[i];
    if constexpr (mode == StringMode::stored) {
      if (c == '"') return i;
      if (c == '\\') {
        const std::size_t len = i + 1 < n ? 2 : 1;
        out.append(s.data() + i, len);
        i += len;
        continue;
      }
    }
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      ++i;
      continue;
    }
    const std::size_t len = utf8Sequence(bytes + i, n - i);
    if (len == 0) {
      out += kReplacement;
      ++i;
    } else if (len == 3 && c == 0xE2 && bytes[i + 1] == 0x80 &&
               (bytes[i + 2] == 0xA8 || bytes[i + 2] == 0xA9)) {
      out += bytes[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
    } else {
      out.append(s.data() + i, len);
      i += len;
    }
  }
  return i;
}

void appendQuoted(std::string& out, std::string_view value) {
  out += '"';
  appendStringBody<StringMode::value>(out, value, 0);
  out += '"';
}

void appendCompact(std::string& out, std::string_view text) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (isSpace(c)) {
      ++i;
    } else if (c == '"') {
      out += '"';
      i = appendStringBody<StringMode::stored>(out, text, i + 1);
      if (i < n) {
        out += '"';
        ++i;
      }
    } else {
      std::size_t run = i + 1;
      while (run < n && !isSpace(text[run]) && text[run] != '"') ++run;
      out.append(text.data() + i, run - i);
      i = run;
    }
  }
}

// ---- validating ---------------------------------------------------------------------------

// A basic_parser handler that accepts every event and builds nothing.
struct Validator {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  using ec_t = boost::system::error_code;
  using sv_t = boost::json::string_view;

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) { return true; }
  bool on_object_end(std::size_t, ec_t&) { return true; }
  bool on_array_begin(ec_t&) { return true; }
  bool on_array_end(std::size_t, ec_t&) { return true; }
  bool on_key_part(sv_t, std::size_t, ec_t&) { return true; }
  bool on_key(sv_t, std::size_t, ec_t&) { return true; }
  bool on_string_part(sv_t, std::size_t, ec_t&) { return true; }
  bool on_string(sv_t, std::size_t, ec_t&) { return true; }
  bool on_number_part(sv_t, ec_t&) { return true; }
  bool on_int64(std::int64_t, sv_t, ec_t&) { return true; }
  bool on_uint64(std::uint64_t, sv_t, ec_t&) { return true; }
  bool on_double(double, sv_t, ec_t&) { return true; }
  bool on_bool(bool, ec_t&) { return true; }
  bool on_null(ec_t&) { return true; }
  bool on_comment_part(sv_t, ec_t&) { return true; }
  bool on_comment(sv_t, ec_t&) { return true; }
};

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isSurrogateEscape(std::string_view t, std::size_t i) {
  if (i + 5 >= t.size() || t[i + 1] != 'u' || (t[i + 2] != 'd' && t[i + 2] != 'D')) return false;
  const char c = t[i + 3];
  const bool high = c == '8' || c == '9' || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  return high && isHex(t[i + 4]) && isHex(t[i + 5]);
}

// Boost.JSON 1.81 refuses a \u escape of an unpaired surrogate, which our reading rules accept
// (it decodes to U+FFFD). The validator therefore sees a copy in which every surrogate escape
// reads \ufffd: same length, same character classes, so the copy is valid exactly when the
// original is valid under our rules, and offsets agree.
std::optional<std::string> relaxSurrogates(std::string_view t) {
  std::optional<std::string> copy;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '\\') continue;
    if (isSurrogateEscape(t, i)) {
      if (!copy) copy.emplace(t);
      copy->replace(i + 2, 4, "fffd");
      i += 5;
    } else {
      ++i;  // the escaped character, which may itself be a backslash
    }
  }
  return copy;
}

Status validate(std::string_view text) {
  std::optional<std::string> relaxed = relaxSurrogates(text);
  const std::string_view checked = relaxed ? std::string_view(*relaxed) : text;
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  try {
    boost::json::basic_parser<Validator> parser(options);
    const char* data = checked.empty() ? "" : checked.data();
    const std::size_t used = parser.write_some(false, data, checked.size(), ec);
    if (!ec && used < checked.size()) ec = boost::json::error::extra_data;
  } catch (const std::exception& e) {
    return fail(ErrorKind::internal, std::string("json: ") + e.what());
  }
  if (ec) return fail(ErrorKind::invalid, "json: " + ec.message());
  return {};
}

// ---- scanning valid text ------------------------------------------------------------------

std::size_t skipSpace(std::string_view t, std::size_t i) {
  while (i < t.size() && isSpace(t[i])) ++i;
  return i;
}

// i is at an opening quotation mark; returns the index just past the closing one.
std::size_t skipString(std::string_view t, std::size_t i) {
  ++i;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '\\') {
      i += 2;
    } else if (c == '"') {
      return i + 1;
    } else {
      ++i;
    }
  }
  return t.size();
}

// i is at the first character of a value; returns the index just past it.
std::size_t skipValue(std::string_view t, std::size_t i) {
  if (i >= t.size()) return t.size();
  const char first = t[i];
  if (first == '"') return skipString(t, i);
  if (first == '{' || first == '[') {
    std::size_t depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        i = skipString(t, i);
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return t.size();
  }
  while (i < t.size() && !isSpace(t[i]) && t[i] != ',' && t[i] != ']' && t[i] != '}') ++i;
  return i;
}

std::string_view typeName(std::string_view raw) {
  switch (raw.empty() ? '\0' : raw.front()) {
    case '"': return "string";
    case '{': return "object";
    case '[': return "array";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

std::uint32_t hex4(std::string_view t, std::size_t i) {
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 4 && i + k < t.size(); ++k) {
    const char c = t[i + k];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
  }
  return v;
}

// The content of a valid string literal (quotes included in `raw`): escapes decoded, a lone
// surrogate escape and every byte that starts no valid UTF-8 sequence replaced by U+FFFD.
std::string decodeString(std::string_view raw) {
  std::string out;
  if (raw.size() < 2) return out;
  const std::string_view body = raw.substr(1, raw.size() - 2);
  const auto* bytes = reinterpret_cast<const unsigned char*>(body.data());
  const std::size_t n = body.size();
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = bytes[i];
    if (c == '\\' && i + 1 < n) {
      const char e = body[i + 1];
      i += 2;
      switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t u = hex4(body, i);
          i += 4;
          if (u >= 0xD800 && u < 0xE000) {
            if (u < 0xDC00 && i + 5 < n && body[i] == '\\' && body[i + 1] == 'u') {
              const std::uint32_t low = hex4(body, i + 2);
              if (low >= 0xDC00 && low < 0xE000) {
                appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                i += 6;
                break;
              }
            }
            out += kReplacement;
            break;
          }
          appendUtf8(out, u);
          break;
        }
        default: out += e;  // " \ /
      }
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const std::size_t len = utf8Sequence(bytes + i, n - i);
    if (len == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(body.data() + i, len);
      i += len;
    }
  }
  return out;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const Field* findField(std::initializer_list<Field> fields, std::string_view name) {
  for (const Field& f : fields) {
    if (f.name == name) return &f;
  }
  for (const Field& f : fields) {
    if (equalsIgnoringAsciiCase(f.name, name)) return &f;
  }
  return nullptr;
}

std::unexpected<Error> wrongType(std::string_view raw, std::string_view target,
                                 std::string_view member) {
  std::string what(typeName(raw));
  if (what == "number") {
    what += ' ';
    what += raw.size() > 40 ? std::string(raw.substr(0, 40)) + "..." : std::string(raw);
  }
  return fail(ErrorKind::invalid, "json: cannot decode " + what + " into " + std::string(target) +
                                      " member \"" + std::string(member) + "\"");
}

Status assign(const Field& field, std::string_view member, std::string_view raw) {
  const bool isNull = raw == "null";
  return std::visit(
      [&](auto&& target) -> Status {
        using T = std::decay_t<decltype(target)>;
        if constexpr (std::is_same_v<T, RawJson*>) {
          target->text.assign(raw);
          target->present = true;
          return {};
        } else {
          if (isNull) return {};
          if constexpr (std::is_same_v<T, Nested>) {
            return target(raw);
          } else if constexpr (std::is_same_v<T, std::string*>) {
            if (raw.front() != '"') return wrongType(raw, "string", member);
            *target = decodeString(raw);
            return {};
          } else if constexpr (std::is_same_v<T, bool*>) {
            if (raw == "true") *target = true;
            else if (raw == "false") *target = false;
            else return wrongType(raw, "bool", member);
            return {};
          } else {
            static_assert(std::is_same_v<T, std::int64_t*>);
            std::int64_t value = 0;
            const char* end = raw.data() + raw.size();
            const auto [ptr, ec] = std::from_chars(raw.data(), end, value);
            if (typeName(raw) != "number" || ec != std::errc() || ptr != end) {
              return wrongType(raw, "int64", member);
            }
            *target = value;
            return {};
          }
        }
      },
      field.target);
}

// The first non-blank index of a validated text (its single value starts there).
std::size_t valueStart(std::string_view text) { return skipSpace(text, 0); }

}  // namespace

// ---- Writer -------------------------------------------------------------------------------

void Writer::separate() {
  if (needComma_) out_ += ',';
}

Writer& Writer::beginObject() {
  separate();
  out_ += '{';
  needComma_ = false;
  return *this;
}

Writer& Writer::endObject() {
  out_ += '}';
  needComma_ = true;
  return *this;
}

Writer& Writer::beginArray() {
  separate();
  out_ += '[';
  needComma_ = false;
  return *this;
}

Writer& Writer::endArray() {
  out_ += ']';
  needComma_ = true;
  return *this;
}

Writer& Writer::key(std::string_view name) {
  separate();
  appendQuoted(out_, name);
  out_ += ':';
  needComma_ = false;
  return *this;
}

Writer& Writer::string(std::string_view value) {
  separate();
  appendQuoted(out_, value);
  needComma_ = true;
  return *this;
}

Writer& Writer::integer(std::int64_t value) {
  separate();
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, result.ptr);
  needComma_ = true;
  return *this;
}

Writer& Writer::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  needComma_ = true;
  return *this;
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  needComma_ = true;
  return *this;
}

Writer& Writer::raw(std::string_view jsonText) {
  separate();
  appendCompact(out_, jsonText);
  needComma_ = true;
  return *this;
}

std::string quote(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  appendQuoted(out, value);
  return out;
}

std::string compact(std::string_view jsonText) {
  std::string out;
  out.reserve(jsonText.size());
  appendCompact(out, jsonText);
  return out;
}

// ---- reading ------------------------------------------------------------------------------

Status decodeObject(std::string_view text, std::initializer_list<Field> fields) {
  if (auto valid = validate(text); !valid) return valid;
  std::size_t i = valueStart(text);
  if (text.substr(i, 4) == "null") return {};
  if (text[i] != '{') {
    return fail(ErrorKind::invalid,
                "json: cannot decode " + std::string(typeName(text.substr(i))) + " into object");
  }
  i = skipSpace(text, i + 1);
  if (i < text.size() && text[i] == '}') return {};
  while (i < text.size()) {
    const std::size_t keyEnd = skipString(text, i);
    const std::string name = decodeString(text.substr(i, keyEnd - i));
    i = skipSpace(text, keyEnd);
    i = skipSpace(text, i + 1);  // past ':'
    const std::size_t valueEnd = skipValue(text, i);
    const std::string_view raw = text.substr(i, valueEnd - i);
    if (const Field* field = findField(fields, name)) {
      if (auto assigned = assign(*field, name, raw); !assigned) return assigned;
    }
    i = skipSpace(text, valueEnd);
    if (i >= text.size() || text[i] == '}') break;
    i = skipSpace(text, i + 1);  // past ','
  }
  return {};
}

Status decodeArray(std::string_view text, const Nested& element) {
  if (auto valid = validate(text); !valid) return valid;
  std::size_t i = valueStart(text);
  if (text.substr(i, 4) == "null") return {};
  if (text[i] != '[') {
    return fail(ErrorKind::invalid,
                "json: cannot decode " + std::string(typeName(text.substr(i))) + " into array");
  }
  i = skipSpace(text, i + 1);
  if (i < text.size() && text[i] == ']') return {};
  while (i < text.size()) {
    const std::size_t valueEnd = skipValue(text, i);
    if (auto handled = element(text.substr(i, valueEnd - i)); !handled) return handled;
    i = skipSpace(text, valueEnd);
    if (i >= text.size() || text[i] == ']') break;
    i = skipSpace(text, i + 1);  // past ','
  }
  return {};
}

bool isObject(std::string_view text) {
  if (!validate(text)) return false;
  const std::size_t i = valueStart(text);
  return i < text.size() && text[i] == '{';
}

}  // namespace vantrelle::json
