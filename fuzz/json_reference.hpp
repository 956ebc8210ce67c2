// A second, deliberately plain reading of JSON for the fuzz targets to hold the service's
// reader against: the RFC 8259 grammar transcribed rule by rule, without recursion, producing
// the stream of values with strings decoded and the raw span of every value.
//
// Where the service reads more leniently or more strictly than the bare grammar, the rule is
// the service's own and is reproduced here on purpose:
//  - bytes of 0x80 and above inside a string are accepted whatever they are: invalid UTF-8 is
//    not an error but decodes to U+FFFD, one replacement per byte that starts no valid
//    sequence (the grammar's "unescaped" ranges assume valid UTF-8);
//  - an unpaired surrogate escape (\ud800 alone) is accepted by the grammar and decodes to
//    U+FFFD;
//  - containers may nest at most kMaxDepth deep: the service has to bound the stack its
//    validator uses, and a settings document deeper than that is refused, not read.
// Numbers are not converted here: any spelling the grammar allows is a valid number, however
// large its exponent or mantissa; the spelling is kept as written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzref {

// The deepest nesting of arrays and objects that the service reads; one level deeper fails.
inline constexpr std::size_t kMaxDepth = 10000;

enum class Kind { object_begin, object_end, array_begin, array_end, key, string, number, literal };

struct Event {
  Kind kind;
  std::string text;        // key and string: decoded; number and literal: as written
  std::size_t begin = 0;   // raw span of the value in the input; for a key, of the key
  std::size_t end = 0;
  std::size_t depth = 0;   // containers around the value
};

inline void appendCodePoint(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

inline constexpr std::uint32_t kReplacementChar = 0xFFFD;

// Decodes one UTF-8 sequence at s[i] by the Unicode definition: the lead byte gives the
// length, every following byte is 10xxxxxx, the value is the shortest form for its length,
// not a surrogate and at most U+10FFFF. Returns the length, or 0 when s[i] starts none.
inline std::size_t utf8At(std::string_view s, std::size_t i, std::uint32_t* cp = nullptr) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = b(i);
  std::size_t len;
  std::uint32_t value;
  std::uint32_t least;
  if (lead < 0x80) {
    if (cp) *cp = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    len = 2, value = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3, value = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4, value = lead & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (b(i + k) & 0x3F);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  if (cp) *cp = value;
  return len;
}

// `bytes` with every byte that starts no valid UTF-8 sequence replaced by U+FFFD.
inline std::string sanitizeUtf8(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t len = utf8At(bytes, i);
    if (len == 0) {
      appendCodePoint(out, kReplacementChar);
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : t_(text) {}

  // The events of the one value of the text, or nullopt when the text is not exactly one
  // JSON value with optional whitespace around it.
  std::optional<std::vector<Event>> parse() {
    skipWs();
    if (!value()) return std::nullopt;
    skipWs();
    if (i_ != t_.size()) return std::nullopt;
    return std::move(events_);
  }

 private:
  enum class Expect { value_or_end, value, key_or_end, key, after_value };

  bool at(char c) const { return i_ < t_.size() && t_[i_] == c; }
  void skipWs() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r'))
      ++i_;
  }

  // value, with the containers' grammar driven by an explicit stack of open containers.
  bool value() {
    std::vector<std::size_t> open;  // event index of each open container's begin
    bool first = true;              // just after '[' or '{'
    for (;;) {
      skipWs();
      const bool inObject = !open.empty() && events_[open.back()].kind == Kind::object_begin;
      if (!open.empty()) {
        const char close = inObject ? '}' : ']';
        if (first && at(close)) {
          closeContainer(open);
          if (open.empty()) return true;
          first = false;
          if (!afterValue(open)) return false;
          if (open.empty()) return true;
          continue;
        }
        if (inObject) {
          if (!at('"')) return false;
          const std::size_t keyBegin = i_;
          std::string name;
          if (!string(name)) return false;
          events_.push_back({Kind::key, std::move(name), keyBegin, i_, open.size()});
          skipWs();
          if (!at(':')) return false;
          ++i_;
          skipWs();
        }
      }
      first = false;
      const std::size_t begin = i_;
      if (at('{') || at('[')) {
        if (open.size() + 1 > kMaxDepth) return false;
        events_.push_back({at('{') ? Kind::object_begin : Kind::array_begin, {}, begin, 0,
                           open.size()});
        open.push_back(events_.size() - 1);
        ++i_;
        first = true;
        continue;
      }
      if (!scalar(open.size())) return false;
      if (open.empty()) return true;
      if (!afterValue(open)) return false;
      if (open.empty()) return true;
    }
  }

  // After a value inside a container: a separator (and the loop reads the next member or
  // element) or one or more closing brackets. Returns false on a syntax error.
  bool afterValue(std::vector<std::size_t>& open) {
    for (;;) {
      skipWs();
      const bool inObject = events_[open.back()].kind == Kind::object_begin;
      if (at(',')) {
        ++i_;
        return true;
      }
      if (!at(inObject ? '}' : ']')) return false;
      closeContainer(open);
      if (open.empty()) return true;
    }
  }

  void closeContainer(std::vector<std::size_t>& open) {
    ++i_;
    Event& begin = events_[open.back()];
    begin.end = i_;
    const Kind endKind = begin.kind == Kind::object_begin ? Kind::object_end : Kind::array_end;
    const std::size_t b = begin.begin;
    open.pop_back();
    events_.push_back({endKind, {}, b, i_, open.size()});
  }

  bool scalar(std::size_t depth) {
    const std::size_t begin = i_;
    if (at('"')) {
      std::string s;
      if (!string(s)) return false;
      events_.push_back({Kind::string, std::move(s), begin, i_, depth});
      return true;
    }
    for (const std::string_view lit : {"true", "false", "null"}) {
      if (t_.substr(i_, lit.size()) == lit) {
        i_ += lit.size();
        events_.push_back({Kind::literal, std::string(lit), begin, i_, depth});
        return true;
      }
    }
    if (!number()) return false;
    events_.push_back({Kind::number, std::string(t_.substr(begin, i_ - begin)), begin, i_, depth});
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool number() {
    if (at('-')) ++i_;
    if (at('0')) {
      ++i_;
    } else if (i_ < t_.size() && t_[i_] >= '1' && t_[i_] <= '9') {
      while (i_ < t_.size() && digit(t_[i_])) ++i_;
    } else {
      return false;
    }
    if (at('.')) {
      ++i_;
      if (!(i_ < t_.size() && digit(t_[i_]))) return false;
      while (i_ < t_.size() && digit(t_[i_])) ++i_;
    }
    if (at('e') || at('E')) {
      ++i_;
      if (at('+') || at('-')) ++i_;
      if (!(i_ < t_.size() && digit(t_[i_]))) return false;
      while (i_ < t_.size() && digit(t_[i_])) ++i_;
    }
    return true;
  }

  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  std::optional<std::uint32_t> hex4() {
    if (i_ + 4 > t_.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = hexDigit(t_[i_ + k]);
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    i_ += 4;
    return v;
  }

  // At the opening quotation mark; leaves i_ past the closing one.
  bool string(std::string& out) {
    ++i_;
    for (;;) {
      if (i_ >= t_.size()) return false;
      const unsigned char c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        std::uint32_t cp;
        const std::size_t len = utf8At(t_, i_, &cp);
        if (len == 0) {
          appendCodePoint(out, kReplacementChar);
          ++i_;
        } else {
          out.append(t_.substr(i_, len));
          i_ += len;
        }
        continue;
      }
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++i_;
        continue;
      }
      ++i_;
      if (i_ >= t_.size()) return false;
      const char e = t_[i_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          const auto u = hex4();
          if (!u) return false;
          if (*u >= 0xD800 && *u <= 0xDBFF && t_.substr(i_, 2) == "\\u") {
            const std::size_t save = i_;
            i_ += 2;
            const auto low = hex4();
            if (!low) return false;  // "\u" must be followed by four hex digits in any case
            if (*low >= 0xDC00 && *low <= 0xDFFF) {
              appendCodePoint(out, 0x10000 + ((*u - 0xD800) << 10) + (*low - 0xDC00));
              break;
            }
            i_ = save;  // not a pair: the second escape is read on its own
            appendCodePoint(out, kReplacementChar);
            break;
          }
          appendCodePoint(out, *u >= 0xD800 && *u <= 0xDFFF ? kReplacementChar : *u);
          break;
        }
        default: return false;
      }
    }
  }

  std::string_view t_;
  std::size_t i_ = 0;
  std::vector<Event> events_;
};

inline std::optional<std::vector<Event>> parse(std::string_view text) {
  return Parser(text).parse();
}

// One member of a top-level object as a decoder with named fields sees it.
struct Member {
  std::string name;
  std::string_view raw;   // the value's text as it stood
  const Event* value;     // the value's first event
};

// The top-level members of an object, in order (duplicates included).
inline std::vector<Member> topMembers(std::string_view text, const std::vector<Event>& events) {
  std::vector<Member> out;
  if (events.empty() || events[0].kind != Kind::object_begin) return out;
  for (std::size_t k = 1; k < events.size(); ++k) {
    const Event& e = events[k];
    if (e.kind != Kind::key || e.depth != 1) continue;
    const Event& v = events[k + 1];
    out.push_back({e.text, text.substr(v.begin, v.end - v.begin), &v});
  }
  return out;
}

inline bool equalsAsciiFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[k]) != lower(b[k])) return false;
  }
  return true;
}

inline bool isAscii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}


// ---- decoding into named fields --------------------------------------------------------------
// The reading rules for a destination of named fields, written from the rules themselves: a
// member goes to the field of exactly its name, else to a field equal to it without regard to
// letter case (Unicode simple case folding); unknown members are ignored; a later member overwrites an earlier one; null
// leaves a field as it was, except a field that holds JSON text, which receives the text of
// any value; a value of another type than the field's is an error; a top-level null decodes to
// nothing and any other non-object is an error.

enum class FieldType { string, boolean, int64, raw };

struct FieldValue {
  bool set = false;  // assigned at least once (for raw: the member was present)
  std::string text;  // string: decoded; raw: as it stood
  bool flag = false;
  std::int64_t number = 0;
};

struct Decoded {
  bool ok = false;
  std::vector<FieldValue> fields;
};

// An integer literal within the 64-bit range: "-"? digits, no fraction, no exponent.
inline std::optional<std::int64_t> int64Literal(std::string_view spelling) {
  std::size_t k = 0;
  const bool negative = !spelling.empty() && spelling[0] == '-';
  if (negative) ++k;
  if (k == spelling.size()) return std::nullopt;
  unsigned __int128 magnitude = 0;
  for (; k < spelling.size(); ++k) {
    const char c = spelling[k];
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
    if (magnitude > (static_cast<unsigned __int128>(1) << 63)) return std::nullopt;
  }
  if (!negative && magnitude == (static_cast<unsigned __int128>(1) << 63)) return std::nullopt;
  return negative ? static_cast<std::int64_t>(-static_cast<__int128>(magnitude))
                  : static_cast<std::int64_t>(magnitude);
}

// `foldsBeyondAscii`: a field name holds "s" or "k", which a non-ASCII member name may match.
inline Decoded decodeFields(std::string_view text,
                            const std::vector<std::pair<std::string_view, FieldType>>& spec,
                            bool foldsBeyondAscii) {
  Decoded d;
  d.fields.resize(spec.size());
  const auto events = parse(text);
  if (!events) return d;
  const Event& top = (*events)[0];
  if (top.kind == Kind::literal && top.text == "null") {
    d.ok = true;
    return d;
  }
  if (top.kind != Kind::object_begin) return d;
  bool typeError = false;
  for (const Member& m : topMembers(text, *events)) {
    std::optional<std::size_t> field;
    for (std::size_t f = 0; f < spec.size() && !field; ++f) {
      if (spec[f].first == m.name) field = f;
    }
    for (std::size_t f = 0; f < spec.size() && !field; ++f) {
      if (equalsAsciiFold(spec[f].first, m.name)) field = f;
    }
    if (!field && foldsBeyondAscii && !isAscii(m.name)) {
      // Letters compare by Unicode simple case folding, under which U+017F folds to "s" and
      // U+212A to "k": the only non-ASCII letters whose case variants are ASCII.
      std::string ascii = m.name;
      for (const auto& [from, to] : {std::pair<std::string_view, char>{"\xC5\xBF", 's'},
                                     std::pair<std::string_view, char>{"\xE2\x84\xAA", 'k'}}) {
        for (std::size_t at = ascii.find(from); at != std::string::npos; at = ascii.find(from))
          ascii.replace(at, from.size(), 1, to);
      }
      for (std::size_t f = 0; f < spec.size() && !field; ++f) {
        if (equalsAsciiFold(spec[f].first, ascii)) field = f;
      }
    }
    if (!field) continue;
    FieldValue& v = d.fields[*field];
    const Event& e = *m.value;
    const bool isNull = e.kind == Kind::literal && e.text == "null";
    switch (spec[*field].second) {
      case FieldType::raw:
        v.set = true;
        v.text = std::string(m.raw);
        break;
      case FieldType::string:
        if (isNull) break;
        if (e.kind != Kind::string) typeError = true;
        else v.set = true, v.text = e.text;
        break;
      case FieldType::boolean:
        if (isNull) break;
        if (e.kind != Kind::literal) typeError = true;
        else v.set = true, v.flag = e.text == "true";
        break;
      case FieldType::int64: {
        if (isNull) break;
        const auto n = e.kind == Kind::number ? int64Literal(e.text) : std::nullopt;
        if (!n) typeError = true;
        else v.set = true, v.number = *n;
        break;
      }
    }
  }
  d.ok = !typeError;
  return d;
}

}  // namespace fuzzref
