#include "core/merge_patch.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/json.hpp"
#include "core/text.hpp"

namespace vantrelle::json {
namespace {

bool isObjectText(std::string_view value) { return !value.empty() && value.front() == '{'; }
bool isNull(std::string_view value) { return value == "null"; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Beyond this depth of the patch, the stored text is indexed in one pass instead of walked
// object by object: walking each merged object reads the objects inside it again, which
// costs the text's size once per level of a deep merge.
constexpr std::size_t kWalkDepth = 32;

std::size_t depthOf(std::string_view validText) {
  std::size_t depth = 0, deepest = 0;
  for (std::size_t i = 0; i < validText.size(); ++i) {
    const char c = validText[i];
    if (c == '"') {
      for (++i; i < validText.size() && validText[i] != '"'; ++i) {
        if (validText[i] == '\\') ++i;
      }
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return deepest;
}

// ---- scanning stored text ---------------------------------------------------------------

// The bytes of a string's content that a scan stops at: its end, an escape, and whatever the
// writing rules might write otherwise than as it stands (`<` `>` `&`, controls, and the bytes
// of multi-byte sequences, which may be ill-formed or U+2028 U+2029).
constexpr std::array<bool, 256> kStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
  return t;
}();

// Walks the members of objects of a valid text, and tells on the way whether everything it
// walked is already compact as the writing rules write it (compact() would return it
// unchanged), so that a merge may copy the members it leaves alone byte for byte.
class Scan {
 public:
  explicit Scan(std::string_view text) : t_(text) {}

  [[nodiscard]] bool compact() const { return compact_; }

  // Calls `each(rawName, value, plainName)` for the members of the object at `i` (its brace)
  // in order; `plainName`: the name has no escape and only ASCII, so it is its own content.
  template <class Each>
  void members(std::size_t i, Each&& each) {
    const std::size_t n = t_.size();
    i = space(i + 1);
    if (i >= n || t_[i] == '}') return;
    while (i < n) {
      bool plain = true;
      const std::size_t nameEnd = string(i, plain);
      const std::string_view rawName = t_.substr(i, nameEnd - i);
      i = space(space(nameEnd) + 1);  // past ':'
      const std::size_t valueEnd = value(i);
      each(rawName, t_.substr(i, valueEnd - i), plain);
      i = space(valueEnd);
      if (i >= n || t_[i] == '}') return;
      i = space(i + 1);  // past ','
    }
  }

 private:
  std::size_t space(std::size_t i) {
    const std::size_t from = i;
    while (i < t_.size() && isSpace(t_[i])) ++i;
    if (i != from) compact_ = false;
    return i;
  }

  // The first index from `i` on whose byte is in kStop (t_.size() when none is).
  std::size_t nextStop(std::size_t i) const {
    const char* p = t_.data();
    const std::size_t n = t_.size();
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    const __m128i lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
    const __m128i space = _mm_set1_epi8(0x20);
    while (i + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      // Signed: bytes from 0x80 up compare below 0x20 too.
      const __m128i stop = _mm_or_si128(
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                       _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt))),
          _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmplt_epi8(v, space)));
      if (const int mask = _mm_movemask_epi8(stop); mask != 0) {
        return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
      }
      i += 16;
    }
#endif
    while (i < n && !kStop[static_cast<unsigned char>(p[i])]) ++i;
    return i;
  }

  // `i` is at an opening quotation mark; returns the index just past the closing one.
  std::size_t string(std::size_t i, bool& plain) {
    const std::size_t n = t_.size();
    const auto* bytes = reinterpret_cast<const unsigned char*>(t_.data());
    ++i;
    for (;;) {
      i = nextStop(i);
      if (i >= n) return n;
      const unsigned char c = bytes[i];
      if (c == '"') return i + 1;
      plain = false;
      if (c == '\\') {
        i += 2;  // an escape stays as stored
      } else if (c >= 0x80) {
        const std::size_t len = text::decodeUtf8(t_.substr(i)).length;
        if (len == 0 || (len == 3 && c == 0xE2 && bytes[i + 1] == 0x80 &&
                         (bytes[i + 2] == 0xA8 || bytes[i + 2] == 0xA9))) {
          compact_ = false;  // written as U+FFFD, or as \u2028 \u2029
        }
        i += std::max<std::size_t>(len, 1);
      } else {
        compact_ = false;  // written escaped
        ++i;
      }
    }
  }

  // `i` is at the first character of a value; returns the index just past it.
  std::size_t value(std::size_t i) {
    const std::size_t n = t_.size();
    if (i >= n) return n;
    bool plain = true;
    const char first = t_[i];
    if (first == '"') return string(i, plain);
    if (first != '{' && first != '[') {
      while (i < n && !isSpace(t_[i]) && t_[i] != ',' && t_[i] != ']' && t_[i] != '}') ++i;
      return i;
    }
    std::size_t depth = 0;
    while (i < n) {
      const char c = t_[i];
      if (c == '"') {
        i = string(i, plain);
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      } else if (isSpace(c)) {
        compact_ = false;
      }
      ++i;
    }
    return n;
  }

  std::string_view t_;
  bool compact_ = true;
};

// ---- the merge ----------------------------------------------------------------------------

// The members of the stored document's objects: walked object by object as the merge reaches
// them, so that a patch of one key reads a large document once, or, for a deep patch, from one
// index of the whole text.
class Stored {
 public:
  Stored(std::string_view text, bool indexed) : text_(text) {
    if (indexed) index_ = indexMembers(text);
  }

  // Calls `each(rawName, name, value)` for the members of `object` (a view into the text at an
  // object's brace), `name` decoded; returns whether the object's text is compact (never
  // claimed for an indexed text). Each object is asked for once.
  template <class Each>
  bool members(std::string_view object, Each&& each) {
    if (index_) {
      for (const Member& m : (*index_)[static_cast<std::size_t>(object.data() - text_.data())]) {
        each(m.rawName, std::string_view(m.name), m.value);
      }
      return false;
    }
    Scan scan(object);
    std::string scratch;
    scan.members(0, [&](std::string_view rawName, std::string_view value, bool plain) {
      if (plain) {
        each(rawName, rawName.substr(1, rawName.size() - 2), value);
      } else {
        scratch = unquote(rawName);
        each(rawName, std::string_view(scratch), value);
      }
    });
    return scan.compact();
  }

 private:
  std::string_view text_;
  std::optional<MemberIndex> index_;
};

// The members of one patch object by name, the later of equal names counting. A patch names
// few members as a rule, and then a look-up compares them one by one.
class PatchNames {
 public:
  explicit PatchNames(const std::vector<Member>& members) : members_(members) {
    if (members.size() <= kLinear) return;
    byName_.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) byName_[members[i].name] = i;
  }

  // The index of the member that counts for `name`, or none.
  [[nodiscard]] std::optional<std::size_t> find(std::string_view name) const {
    if (members_.size() <= kLinear) {
      for (std::size_t i = members_.size(); i-- > 0;) {
        if (members_[i].name == name) return i;
      }
      return std::nullopt;
    }
    const auto found = byName_.find(name);
    if (found == byName_.end()) return std::nullopt;
    return found->second;
  }

 private:
  static constexpr std::size_t kLinear = 8;
  const std::vector<Member>& members_;
  std::unordered_map<std::string_view, std::size_t> byName_;
};

// One piece of a merged object, in output order: a run of stored members left alone (`rawName`
// empty, `value` their text from the first name to the last value), or one member. With
// `merge`, the member's value is the patch object `value` merged into `target` (nullopt: into an
// empty object); otherwise `value` is written as it stands. `verbatim`: the stored text
// (the run, or the member's stored name) is compact already and is copied as it is.
struct Item {
  std::string_view rawName;
  std::string_view value;
  bool merge = false;
  std::optional<std::string_view> target;
  bool verbatim = false;
  std::size_t patchMember = kNoMember;  // a stored member the patch names: which one

  static constexpr std::size_t kNoMember = static_cast<std::size_t>(-1);

  static Item run(const char* begin, const char* end) {
    return {{}, std::string_view(begin, static_cast<std::size_t>(end - begin)), false, std::nullopt,
            false, kNoMember};
  }
  static Item member(std::string_view rawName, std::string_view value, std::size_t patchMember) {
    return {rawName, value, isObjectText(value), std::nullopt, false, patchMember};
  }
};

// An object being written: its pieces, and how many of them are out.
struct Frame {
  std::vector<Item> items;
  std::size_t next = 0;
};

// The members of `patch` (an object) merged into `target` (an object, or nullopt), nulls gone.
// Stored members the patch does not name stay as they are, duplicates included (a reader takes
// the later, as before); of a name the patch gives, only the later stored member counts.
Frame plan(Stored& stored, std::optional<std::string_view> target, MemberIndex& patches,
           std::string_view patchText, std::string_view patch) {
  const std::vector<Member> patchMembers =
      std::move(patches[static_cast<std::size_t>(patch.data() - patchText.data())]);
  const PatchNames names(patchMembers);
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> lastStored(patchMembers.size(), kNone);  // by patch member: its item

  Frame frame;
  bool compact = false;
  if (target) {
    const char* runBegin = nullptr;
    const char* runEnd = nullptr;
    compact = stored.members(*target, [&](std::string_view rawName, std::string_view name,
                                          std::string_view value) {
      const std::optional<std::size_t> named = names.find(name);
      if (!named) {
        if (!runBegin) runBegin = rawName.data();
        runEnd = value.data() + value.size();
        return;
      }
      if (runBegin) {
        frame.items.push_back(Item::run(runBegin, runEnd));
        runBegin = nullptr;
      }
      lastStored[*named] = frame.items.size();
      frame.items.push_back(Item::member(rawName, value, *named));
    });
    if (runBegin) frame.items.push_back(Item::run(runBegin, runEnd));
  }
  std::size_t kept = 0;
  for (std::size_t k = 0; k < frame.items.size(); ++k) {
    Item item = frame.items[k];
    item.verbatim = compact;
    if (item.patchMember != Item::kNoMember) {
      if (lastStored[item.patchMember] != k) continue;  // an earlier stored duplicate
      const std::string_view storedValue = item.value;
      item.value = patchMembers[item.patchMember].value;
      if (isNull(item.value)) continue;
      item.merge = isObjectText(item.value);
      if (item.merge && isObjectText(storedValue)) item.target = storedValue;
    }
    frame.items[kept++] = item;
  }
  frame.items.resize(kept);
  for (std::size_t i = 0; i < patchMembers.size(); ++i) {
    const Member& member = patchMembers[i];
    if (names.find(member.name) != i || lastStored[i] != kNone || isNull(member.value)) continue;
    frame.items.push_back(Item::member(member.rawName, member.value, Item::kNoMember));
  }
  return frame;
}

}  // namespace

Result<std::string> mergePatch(std::string_view target, std::string_view patch) {
  if (auto valid = validate(patch); !valid) return std::unexpected(valid.error());
  const std::string_view patchValue = trimmed(patch);
  if (!isObjectText(patchValue)) return compact(patchValue);
  std::string_view targetValue = "{}";
  if (const std::size_t start = target.find_first_not_of(" \t\n\r"); start != target.npos) {
    targetValue = target.substr(start);  // its end is found by the walk
  }

  Stored stored(targetValue, depthOf(patchValue) > kWalkDepth);
  MemberIndex patches = indexMembers(patchValue);
  std::string out;
  out.reserve(targetValue.size() + patchValue.size());
  std::vector<Frame> stack;
  stack.push_back(plan(stored, isObjectText(targetValue) ? std::optional(targetValue) : std::nullopt,
                       patches, patchValue, patchValue));
  out += '{';
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.items.size()) {
      out += '}';
      stack.pop_back();
      continue;
    }
    const Item item = frame.items[frame.next];
    if (frame.next++ > 0) out += ',';
    if (item.rawName.empty()) {  // a run of stored members
      if (item.verbatim) out += item.value;
      else compactInto(out, item.value);
      continue;
    }
    if (item.verbatim) out += item.rawName;
    else compactInto(out, item.rawName);
    out += ':';
    if (item.merge) {
      out += '{';
      stack.push_back(plan(stored, item.target, patches, patchValue, item.value));  // `frame` is dead here
    } else {
      compactInto(out, item.value);
    }
  }
  return out;
}

}  // namespace vantrelle::json
