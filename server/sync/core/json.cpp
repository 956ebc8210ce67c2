#include "core/json.hpp"

// Reading runs in two passes. A validator decides whether the text is valid; after that a
// small scanner walks the known-valid text to find member names and the raw span of every
// value, which a parsed tree would lose (duplicate members, number spelling, the stored text of
// a document).
//
// Invariants the scanner relies on: it only ever sees text that the validator accepted, so
// every string is closed, every container balanced, and every value well formed. Its loops
// still stop at the end of the text, so a broken invariant can give a wrong answer but never
// a read out of bounds. Nothing here recurses on the input's nesting: how deep a text may go
// never depends on the stack of the thread that reads it.

#include <array>
#include <charconv>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "core/text.hpp"

namespace vantrelle::json {
namespace {

// Deeper than any document a 64 KiB body may reasonably hold. The validator keeps one byte per
// open container on the heap, so the cap bounds memory, not stack.
constexpr std::size_t kMaxDepth = 10000;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr char kHex[] = "0123456789abcdef";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Length of the well-formed UTF-8 sequence at p (at most `avail` bytes), or 0.
std::size_t utf8Sequence(const unsigned char* p, std::size_t avail) {
  return text::decodeUtf8(std::string_view(reinterpret_cast<const char*>(p), avail)).length;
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

// The end of the run of plain bytes that starts at i: the first index at or after it whose
// byte needs escaping (or n). Most text is plain ASCII, so sixteen bytes are looked at at once
// where the machine can.
std::size_t plainRun(const unsigned char* bytes, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i ampersand = _mm_set1_epi8('&');
  // '<' (0x3C) and '>' (0x3E) are the only bytes that are '>' with bit 1 set.
  const __m128i angle = _mm_set1_epi8('>');
  const __m128i bit1 = _mm_set1_epi8(0x02);
  while (n - i >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    // A signed compare: below 0x20, and every byte from 0x80 (negative as a signed byte).
    __m128i escaped = _mm_cmplt_epi8(v, space);
    escaped = _mm_or_si128(escaped, _mm_cmpeq_epi8(v, quote));
    escaped = _mm_or_si128(escaped, _mm_cmpeq_epi8(v, backslash));
    escaped = _mm_or_si128(escaped, _mm_cmpeq_epi8(v, ampersand));
    escaped = _mm_or_si128(escaped, _mm_cmpeq_epi8(_mm_or_si128(v, bit1), angle));
    if (const int mask = _mm_movemask_epi8(escaped); mask != 0) {
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
    i += 16;
  }
#endif
  while (i < n && kPlain[bytes[i]]) ++i;
  return i;
}

enum class StringMode {
  value,   // the whole input is the string's content
  stored,  // the input is valid JSON text: stop at the closing quote, keep escapes as stored
};

// Appends the escaped form of the string content starting at s[i]; returns the index where it
// stopped (s.size(), or the closing quotation mark in stored mode). What may go out as it is
// goes out in one piece, however many plain runs and multibyte characters it spans.
template <StringMode mode>
std::size_t appendStringBody(std::string& out, std::string_view s, std::size_t i) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t from = i;  // the start of what is kept as it is and not yet appended
  const auto flush = [&](std::size_t to) { out.append(s.data() + from, to - from); };
  while (i < n) {
    i = plainRun(bytes, i, n);
    if (i >= n) break;
    const unsigned char c = bytes[i];
    if constexpr (mode == StringMode::stored) {
      if (c == '"') {
        flush(i);
        return i;
      }
      if (c == '\\') {
        i += i + 1 < n ? 2 : 1;
        continue;
      }
    }
    if (c < 0x80) {
      flush(i);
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
      from = ++i;
      continue;
    }
    const std::size_t len = utf8Sequence(bytes + i, n - i);
    if (len == 0) {
      flush(i);
      out += kReplacement;
      from = ++i;
    } else if (len == 3 && c == 0xE2 && bytes[i + 1] == 0x80 &&
               (bytes[i + 2] == 0xA8 || bytes[i + 2] == 0xA9)) {
      flush(i);
      out += bytes[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      from = i += 3;
    } else {
      i += len;
    }
  }
  flush(i);
  return i;
}

void appendQuoted(std::string& out, std::string_view value) {
  out += '"';
  appendStringBody<StringMode::value>(out, value, 0);
  out += '"';
}

// `lead` (when not 0), `value` quoted, then `trail` (when not 0), in one append: true when
// `value` needs no escape. Otherwise false, and nothing is written.
bool appendPlainQuoted(std::string& out, char lead, std::string_view value, char trail) {
  const std::size_t n = value.size();
  if (plainRun(reinterpret_cast<const unsigned char*>(value.data()), 0, n) != n) return false;
  const std::size_t was = out.size();
  out.resize_and_overwrite(was + n + 4, [&](char* p, std::size_t) {
    char* at = p + was;
    if (lead != 0) *at++ = lead;
    *at++ = '"';
    std::memcpy(at, value.data(), n);
    at += n;
    *at++ = '"';
    if (trail != 0) *at++ = trail;
    return static_cast<std::size_t>(at - p);
  });
  return true;
}

// Token by token: whitespace between tokens goes, strings are rewritten where they must be, and
// everything else is copied in runs. (Copying a text found already compact in one piece was
// measured slower for 60 KiB documents served under load, and is not done.)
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

// RFC 8259's grammar with the service's two allowances: string content may hold bytes that are
// not UTF-8 and \u escapes of unpaired surrogates (both read as U+FFFD). Containers are kept on
// an explicit stack, so the depth a text may reach is kMaxDepth whatever the caller's stack
// size. Numbers are checked for their spelling only; their size matters only to a typed field.
class Validator {
 public:
  explicit Validator(std::string_view t) : t_(t) {}

  Status run() {
    i_ = skipBlanks(0);
    if (i_ >= t_.size()) return error("unexpected end of text");
    for (;;) {
      if (auto v = value(); !v) return v;
      if (std::exchange(elementNext_, false)) continue;
      // After a value: close as many containers as the text closes, then either the next
      // element begins or the text is done.
      for (;;) {
        i_ = skipBlanks(i_);
        if (open_.empty()) {
          if (i_ < t_.size()) return error("extra data after the value");
          return {};
        }
        if (i_ >= t_.size()) return error("unexpected end of text");
        const char closer = open_.back() == '{' ? '}' : ']';
        if (t_[i_] == closer) {
          open_.pop_back();
          ++i_;
          continue;
        }
        if (t_[i_] != ',') return error("expected ',' or '" + std::string(1, closer) + "'");
        i_ = skipBlanks(i_ + 1);
        if (open_.back() == '{') {
          if (auto m = memberName(); !m) return m;
        }
        break;
      }
    }
  }

 private:
  static bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool digit(char c) { return c >= '0' && c <= '9'; }

  std::size_t skipBlanks(std::size_t i) const {
    while (i < t_.size() && blank(t_[i])) ++i;
    return i;
  }

  std::unexpected<Error> error(std::string what) const {
    return fail(ErrorKind::invalid, "json: " + what + " at offset " + std::to_string(i_));
  }

  // One value at i_. A container is only opened: i_ then stands at its end when it is empty,
  // or at the start of its first element's value with elementNext_ set.
  Status value() {
    if (i_ >= t_.size()) return error("unexpected end of text");
    const char c = t_[i_];
    if (c == '{' || c == '[') {
      if (open_.size() >= kMaxDepth) return error("nesting too deep");
      open_.push_back(c);
      i_ = skipBlanks(i_ + 1);
      const char closer = c == '{' ? '}' : ']';
      if (i_ < t_.size() && t_[i_] == closer) return {};  // run() closes it
      elementNext_ = true;
      return c == '{' ? memberName() : Status{};
    }
    if (c == '"') return string();
    if (c == '-' || digit(c)) return number();
    for (std::string_view word : {"true", "false", "null"}) {
      if (t_.substr(i_, word.size()) == word) {
        i_ += word.size();
        return {};
      }
    }
    return error("unexpected character");
  }

  // A member name and its colon; leaves i_ at the start of the member's value.
  Status memberName() {
    if (i_ >= t_.size() || t_[i_] != '"') return error("expected a member name");
    if (auto s = string(); !s) return s;
    i_ = skipBlanks(i_);
    if (i_ >= t_.size() || t_[i_] != ':') return error("expected ':'");
    i_ = skipBlanks(i_ + 1);
    return {};
  }

  Status string() {
    ++i_;  // the opening quotation mark
    while (i_ < t_.size()) {
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        return {};
      }
      if (c < 0x20) return error("control character in string");
      if (c != '\\') {
        ++i_;
        continue;
      }
      if (i_ + 1 >= t_.size()) break;
      const char e = t_[i_ + 1];
      if (e == 'u') {
        for (std::size_t k = 2; k < 6; ++k) {
          if (i_ + k >= t_.size() || !isHexDigit(t_[i_ + k])) return error("invalid \\u escape");
        }
        i_ += 6;
      } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
        i_ += 2;
      } else {
        return error("invalid escape");
      }
    }
    return error("unterminated string");
  }

  // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?, of any length.
  Status number() {
    const std::size_t n = t_.size();
    if (t_[i_] == '-') ++i_;
    if (i_ >= n || !digit(t_[i_])) return error("invalid number");
    if (t_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < n && digit(t_[i_])) ++i_;
    }
    if (i_ < n && t_[i_] == '.') {
      ++i_;
      if (i_ >= n || !digit(t_[i_])) return error("invalid number");
      while (i_ < n && digit(t_[i_])) ++i_;
    }
    if (i_ < n && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      if (i_ < n && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (i_ >= n || !digit(t_[i_])) return error("invalid number");
      while (i_ < n && digit(t_[i_])) ++i_;
    }
    return {};
  }

  static bool isHexDigit(char c) {
    return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  std::string_view t_;
  std::size_t i_ = 0;
  std::string open_;  // the open containers, innermost last: '{' or '['
  bool elementNext_ = false;
};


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
                text::appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                i += 6;
                break;
              }
            }
            out += kReplacement;
            break;
          }
          text::appendUtf8(out, u);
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

const Field* findField(std::initializer_list<Field> fields, std::string_view name) {
  for (const Field& f : fields) {
    if (f.name == name) return &f;
  }
  for (const Field& f : fields) {
    if (text::equalFold(f.name, name)) return &f;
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

Writer& Writer::reserve(std::size_t bytes) {
  out_.reserve(out_.size() + bytes);
  return *this;
}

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
  if (!appendPlainQuoted(out_, needComma_ ? ',' : '\0', name, ':')) {
    separate();
    appendQuoted(out_, name);
    out_ += ':';
  }
  needComma_ = false;
  return *this;
}

Writer& Writer::string(std::string_view value) {
  if (!appendPlainQuoted(out_, needComma_ ? ',' : '\0', value, '\0')) {
    separate();
    appendQuoted(out_, value);
  }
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

void compactInto(std::string& out, std::string_view jsonText) { appendCompact(out, jsonText); }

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

Status validate(std::string_view text) { return Validator(text).run(); }

std::vector<RawMember> rawMembers(std::string_view objectText) {
  std::vector<RawMember> out;
  std::size_t i = valueStart(objectText);
  if (i >= objectText.size() || objectText[i] != '{') return out;
  i = skipSpace(objectText, i + 1);
  if (i < objectText.size() && objectText[i] == '}') return out;
  while (i < objectText.size()) {
    const std::size_t keyEnd = skipString(objectText, i);
    const std::string_view rawName = objectText.substr(i, keyEnd - i);
    i = skipSpace(objectText, keyEnd);
    i = skipSpace(objectText, i + 1);  // past ':'
    const std::size_t valueEnd = skipValue(objectText, i);
    out.push_back({rawName, objectText.substr(i, valueEnd - i)});
    i = skipSpace(objectText, valueEnd);
    if (i >= objectText.size() || objectText[i] == '}') break;
    i = skipSpace(objectText, i + 1);  // past ','
  }
  return out;
}

std::string unquote(std::string_view raw) { return decodeString(raw); }

std::vector<Member> members(std::string_view objectText) {
  std::vector<Member> out;
  for (const RawMember& m : rawMembers(objectText)) {
    out.push_back({m.rawName, decodeString(m.rawName), m.value});
  }
  return out;
}

MemberIndex indexMembers(std::string_view t) {
  // The containers open around the scan position. A container that is a member's value knows
  // its member (object offset and slot), whose value text is set once the container closes.
  struct Open {
    std::size_t start;
    bool object;
    bool expectKey;
    std::optional<std::pair<std::size_t, std::size_t>> member;
  };
  MemberIndex index;
  std::vector<Open> open;
  constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);
  std::size_t slot = kNoSlot;  // the member of the innermost object whose value is next
  std::size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (isSpace(c) || c == ':') {
      ++i;
    } else if (c == ',') {
      if (!open.empty() && open.back().object) open.back().expectKey = true;
      ++i;
    } else if (c == '}' || c == ']') {
      const Open closed = open.back();
      open.pop_back();
      if (closed.member) {
        index[closed.member->first][closed.member->second].value = t.substr(closed.start, i + 1 - closed.start);
      }
      ++i;
    } else if (c == '"' && !open.empty() && open.back().object && open.back().expectKey) {
      const std::size_t end = skipString(t, i);
      const std::string_view rawName = t.substr(i, end - i);
      std::vector<Member>& members = index[open.back().start];
      members.push_back({rawName, decodeString(rawName), {}});
      slot = members.size() - 1;
      open.back().expectKey = false;
      i = end;
    } else {
      // A value: of the member named last when the innermost container is an object.
      std::optional<std::pair<std::size_t, std::size_t>> member;
      if (!open.empty() && open.back().object && slot != kNoSlot) member.emplace(open.back().start, slot);
      slot = kNoSlot;
      if (c == '{' || c == '[') {
        if (c == '{') index.try_emplace(i);
        open.push_back({i, c == '{', c == '{', member});
        ++i;
      } else {
        const std::size_t end = skipValue(t, i);
        if (member) index[member->first][member->second].value = t.substr(i, end - i);
        i = end;
      }
    }
  }
  return index;
}

std::string_view trimmed(std::string_view validText) {
  const std::size_t start = valueStart(validText);
  return validText.substr(start, skipValue(validText, start) - start);
}

bool isObject(std::string_view text) {
  if (!validate(text)) return false;
  const std::size_t i = valueStart(text);
  return i < text.size() && text[i] == '{';
}

}  // namespace vantrelle::json
