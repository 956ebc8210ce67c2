#include "core/merge_patch.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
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

// The merge of the patch object `patchValue` into `targetValue` (an object's text, or another
// value, patched as `{}`), both trimmed texts of valid JSON, by the walk of the plan.
std::string walkMerge(std::string_view targetValue, std::string_view patchValue);

// ---- the flat merge ------------------------------------------------------------------------

// A stored text that is compact by the writing rules and holds no escape, patched by an object
// whose names are plain and distinct: the common case of a device patching a few members of
// its document. Such a text is walked as 64-byte blocks of bit masks (whose quotation marks
// all delimit strings, there being no escape), the top level's names found among them, and
// the stretches a patch leaves alone copied whole. It gives exactly what the walk of the plan
// gives, and declines (nullopt) everything else.

// The most members of a patch that the flat merge takes.
constexpr std::size_t kFlatNames = 32;

// A name that is written as it is read: printable ASCII without escape or HTML-sensitive byte.
bool plainRawName(std::string_view rawName) {
  if (rawName.size() < 2) return false;
  for (const char ch : rawName.substr(1, rawName.size() - 2)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      return false;
    }
  }
  return true;
}

// Bit k set: byte k of the block is inside a string or its opening quotation mark, given the
// block's quotation marks (none escaped).
std::uint64_t insideStrings(std::uint64_t quotes) {
  quotes ^= quotes << 1;
  quotes ^= quotes << 2;
  quotes ^= quotes << 4;
  quotes ^= quotes << 8;
  quotes ^= quotes << 16;
  quotes ^= quotes << 32;
  return quotes;
}

// What the flat merge looks at in 64 bytes of text: bit k for byte k.
struct BlockMasks {
  std::uint64_t quote = 0;
  std::uint64_t bracket = 0;  // { } [ ]
  std::uint64_t space = 0;
  std::uint64_t lead = 0;  // the byte that the names looked for begin with
  std::uint64_t high = 0;  // from 0x80
  bool bad = false;        // a backslash, a control, `<` `>` `&` somewhere in the 64 bytes
};

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VANTRELLE_FLAT_AVX2 1
// Thirty-two bytes at a time where the machine has AVX2 (chosen when the merge runs).
__attribute__((target("avx2"))) inline BlockMasks blockMasksAvx2(const char* p, char lead) {
  BlockMasks m;
  const __m256i quote = _mm256_set1_epi8('"'), space = _mm256_set1_epi8(' ');
  const __m256i brace = _mm256_set1_epi8('{'), closeBrace = _mm256_set1_epi8('}');
  const __m256i bit5 = _mm256_set1_epi8(0x20), bit1 = _mm256_set1_epi8(0x02);
  const __m256i backslash = _mm256_set1_epi8('\\'), amp = _mm256_set1_epi8('&');
  const __m256i angle = _mm256_set1_epi8('>'), control = _mm256_set1_epi8(0x1F);
  const __m256i leadByte = _mm256_set1_epi8(lead);
  __m256i bad = _mm256_setzero_si256();
  for (int k = 0; k < 2; ++k) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
    const int shift = 32 * k;
    // `[` `]` are `{` `}` without bit 5; `<` `>` are the bytes that are `>` with bit 1 set.
    const __m256i v5 = _mm256_or_si256(v, bit5);
#define VANTRELLE_BITS(x) \
  (static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(x))) << shift)
    m.quote |= VANTRELLE_BITS(_mm256_cmpeq_epi8(v, quote));
    m.bracket |= VANTRELLE_BITS(
        _mm256_or_si256(_mm256_cmpeq_epi8(v5, brace), _mm256_cmpeq_epi8(v5, closeBrace)));
    m.space |= VANTRELLE_BITS(_mm256_cmpeq_epi8(v, space));
    m.lead |= VANTRELLE_BITS(_mm256_cmpeq_epi8(v, leadByte));
    m.high |= VANTRELLE_BITS(v);
#undef VANTRELLE_BITS
    bad = _mm256_or_si256(
        bad, _mm256_or_si256(
                 _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_min_epu8(v, control), v),
                                 _mm256_cmpeq_epi8(v, backslash)),
                 _mm256_or_si256(_mm256_cmpeq_epi8(v, amp),
                                 _mm256_cmpeq_epi8(_mm256_or_si256(v, bit1), angle))));
  }
  m.bad = _mm256_testz_si256(bad, bad) == 0;
  return m;
}
#endif

#if defined(__SSE2__)
[[gnu::always_inline]] inline BlockMasks blockMasks(const char* p, char lead) {
  BlockMasks m;
  const __m128i quote = _mm_set1_epi8('"'), space = _mm_set1_epi8(' ');
  const __m128i brace = _mm_set1_epi8('{'), closeBrace = _mm_set1_epi8('}');
  const __m128i bit5 = _mm_set1_epi8(0x20), bit1 = _mm_set1_epi8(0x02);
  const __m128i backslash = _mm_set1_epi8('\\'), amp = _mm_set1_epi8('&');
  const __m128i angle = _mm_set1_epi8('>'), control = _mm_set1_epi8(0x1F);
  const __m128i leadByte = _mm_set1_epi8(lead);
  __m128i bad = _mm_setzero_si128();
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const int shift = 16 * k;
    const auto bits = [shift](__m128i x) {
      return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(x))) << shift;
    };
    const __m128i v5 = _mm_or_si128(v, bit5);
    m.quote |= bits(_mm_cmpeq_epi8(v, quote));
    m.bracket |= bits(_mm_or_si128(_mm_cmpeq_epi8(v5, brace), _mm_cmpeq_epi8(v5, closeBrace)));
    m.space |= bits(_mm_cmpeq_epi8(v, space));
    m.lead |= bits(_mm_cmpeq_epi8(v, leadByte));
    m.high |= bits(v);
    bad = _mm_or_si128(
        bad, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, control), v),
                                       _mm_cmpeq_epi8(v, backslash)),
                          _mm_or_si128(_mm_cmpeq_epi8(v, amp),
                                       _mm_cmpeq_epi8(_mm_or_si128(v, bit1), angle))));
  }
  m.bad = _mm_movemask_epi8(bad) != 0;
  return m;
}
#else
BlockMasks blockMasks(const char* p, char lead) {
  BlockMasks m;
  for (int k = 0; k < 64; ++k) {
    const auto c = static_cast<unsigned char>(p[k]);
    const std::uint64_t bit = std::uint64_t{1} << k;
    if (c == '"') m.quote |= bit;
    if ((c | 0x20) == '{' || (c | 0x20) == '}') m.bracket |= bit;
    if (c == ' ') m.space |= bit;
    if (c == static_cast<unsigned char>(lead)) m.lead |= bit;
    if (c >= 0x80) m.high |= bit;
    else if (c < 0x20 || c == '\\' || c == '<' || c == '>' || c == '&') m.bad = true;
  }
  return m;
}
#endif

// A top-level member of the stored object that the patch names.
struct Named {
  std::size_t begin;  // its name's quotation mark
  std::size_t end;    // the comma or brace after its value
  std::size_t patchMember;
};

// The index just past the value at `i` of a valid text without escapes.
std::size_t flatValueEnd(std::string_view t, std::size_t i) {
  const std::size_t n = t.size();
  const auto closingQuote = [&](std::size_t from) {
    const void* q = std::memchr(t.data() + from, '"', n - from);
    return q ? static_cast<std::size_t>(static_cast<const char*>(q) - t.data()) : n;
  };
  if (t[i] == '"') return std::min(n, closingQuote(i + 1) + 1);
  if (t[i] != '{' && t[i] != '[') {
    while (i < n && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
    return i;
  }
  std::size_t depth = 0;
  for (; i < n; ++i) {
    const char c = t[i];
    if (c == '"') {
      i = closingQuote(i + 1);
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return n;
}

// The walk of findNamed with the masks of `masksOf`: inlined whole into each caller, so that
// the AVX2 form is compiled for AVX2 throughout.
template <BlockMasks (*masksOf)(const char*, char)>
[[gnu::always_inline]] inline std::optional<std::vector<Named>> scanNamed(
    std::string_view object, const std::vector<std::string_view>& names, bool filtered,
    char lead) {
  const std::size_t n = object.size();
  const char* text = object.data();
  std::vector<Named> found;
  std::size_t depth = 0;
  std::uint64_t inString = 0;  // all ones when the block starts inside a string
  std::size_t utf8Checked = 0;  // bytes before this index are known well formed
  std::size_t skipTo = 0;       // the end of the last member found
  char tail[64 + 1];
  for (std::size_t i = 0; i < n; i += 64) {
    const char* block = text + i;
    if (n - i < 64) {
      // Padded with a byte that is none of those looked for.
      std::memset(tail, 'a', sizeof tail);
      std::memcpy(tail, block, n - i);
      block = tail;
    }
    const BlockMasks m = masksOf(block, lead);
    const std::uint64_t inside = insideStrings(m.quote) ^ inString;
    inString = static_cast<std::uint64_t>(0) - (inside >> 63);
    if (m.bad || (m.space & ~inside) != 0) return std::nullopt;
    for (std::uint64_t high = m.high; high != 0; high &= high - 1) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctzll(high));
      if (at < utf8Checked || at >= n) continue;
      const auto* bytes = reinterpret_cast<const unsigned char*>(text + at);
      const std::size_t len = text::decodeUtf8(object.substr(at)).length;
      if (len == 0 || (len == 3 && bytes[0] == 0xE2 && bytes[1] == 0x80 &&
                       (bytes[2] == 0xA8 || bytes[2] == 0xA9))) {
        return std::nullopt;  // written as U+FFFD, or as \u2028 \u2029
      }
      utf8Checked = at + len;
    }
    std::uint64_t candidates = names.empty() ? 0 : m.quote & inside;  // opening quotation marks
    if (filtered) {
      const bool nextLeads = i + 64 < n && text[i + 64] == lead;
      candidates &= (m.lead >> 1) | (std::uint64_t{nextLeads} << 63);
    }
    const std::uint64_t structure = m.bracket & ~inside;
    for (std::uint64_t events = structure | candidates; events != 0; events &= events - 1) {
      const unsigned b = static_cast<unsigned>(__builtin_ctzll(events));
      const std::uint64_t bit = std::uint64_t{1} << b;
      const std::size_t at = i + b;
      if ((structure & bit) && (text[at] == '{' || text[at] == '[')) {
        ++depth;
      } else if (structure & bit) {
        if (depth == 0) return std::nullopt;
        if (--depth == 0) {
          if (at + 1 != n) return std::nullopt;
          return found;
        }
      } else if (depth == 1 && at >= skipTo && text[at - 1] != ':') {
        // A name at the top level (a string there that follows no colon).
        const std::string_view rest = object.substr(at + 1);
        for (std::size_t j = 0; j < names.size(); ++j) {
          const std::string_view name = names[j];
          if (rest.size() > name.size() + 1 && rest[name.size()] == '"' && rest.starts_with(name)) {
            const std::size_t value = at + name.size() + 3;
            skipTo = flatValueEnd(object, value);
            found.push_back({at, skipTo, j});
            break;
          }
        }
      }
    }
  }
  return std::nullopt;
}

#if defined(VANTRELLE_FLAT_AVX2)
__attribute__((target("avx2"))) std::optional<std::vector<Named>> scanNamedAvx2(
    std::string_view object, const std::vector<std::string_view>& names, bool filtered,
    char lead) {
  return scanNamed<blockMasksAvx2>(object, names, filtered, lead);
}
#endif

// The top-level members of `object` (trimmed, braces at both ends) named in `names`, in order,
// or nullopt when the text is not one the flat merge copies as it stands.
std::optional<std::vector<Named>> findNamed(std::string_view object,
                                            const std::vector<std::string_view>& names) {
  // Only a string that begins with the first byte of the names looked for is looked at, when
  // they all begin with the same one (a patch of one member, as a rule).
  const bool filtered = !names.empty() && std::ranges::all_of(names, [&](std::string_view name) {
    return !name.empty() && name.front() == names.front().front();
  });
  const char lead = filtered ? names.front().front() : '"';
#if defined(VANTRELLE_FLAT_AVX2)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return scanNamedAvx2(object, names, filtered, lead);
#endif
  return scanNamed<blockMasks>(object, names, filtered, lead);
}

std::optional<std::string> flatMerge(std::string_view target, std::string_view patch) {
  if (const std::size_t end = target.find_last_not_of(" \t\n\r"); end != target.npos) {
    target = target.substr(0, end + 1);
  }
  if (target.size() < 2 || target.front() != '{' || target.back() != '}') return std::nullopt;
  const std::vector<Member> patchMembers = members(patch);
  // Names are matched one by one, which only a patch of a few members keeps cheap.
  if (patchMembers.size() > kFlatNames) return std::nullopt;
  std::vector<std::string_view> names;
  names.reserve(patchMembers.size());
  for (const Member& m : patchMembers) {
    if (!plainRawName(m.rawName)) return std::nullopt;
    const std::string_view name = m.rawName.substr(1, m.rawName.size() - 2);
    if (std::ranges::find(names, name) != names.end()) return std::nullopt;
    names.push_back(name);
  }
  const std::optional<std::vector<Named>> named = findNamed(target, names);
  if (!named) return std::nullopt;

  // Of a name stored more than once, only the last counts.
  std::vector<std::size_t> last(names.size(), Item::kNoMember);
  for (std::size_t k = 0; k < named->size(); ++k) last[(*named)[k].patchMember] = k;

  std::string out;
  out.reserve(target.size() + patch.size());
  out += '{';
  bool first = true;
  const auto separate = [&] {
    if (!first) out += ',';
    first = false;
  };
  // A member the patch gives: its value merged into `stored` (an object's text) when both are
  // objects, into nothing when only the patch's is; otherwise the patch's value compacted.
  const auto patched = [&](std::string_view rawName, std::string_view value,
                           std::string_view stored) {
    separate();
    out += rawName;
    out += ':';
    if (isObjectText(value)) {
      out += walkMerge(isObjectText(stored) ? stored : std::string_view("{}"), value);
    } else {
      compactInto(out, value);
    }
  };
  std::size_t pos = 1;  // the start of what is not yet written
  for (std::size_t k = 0; k < named->size(); ++k) {
    const Named& m = (*named)[k];
    if (m.begin > pos) {
      separate();
      out.append(target.data() + pos, m.begin - 1 - pos);
    }
    pos = m.end + 1;
    const Member& given = patchMembers[m.patchMember];
    if (last[m.patchMember] != k || isNull(given.value)) continue;
    const std::size_t colon = m.begin + 2 + names[m.patchMember].size();
    patched(target.substr(m.begin, colon - m.begin), given.value,
            target.substr(colon + 1, m.end - colon - 1));
  }
  if (pos < target.size() - 1) {
    separate();
    out.append(target.data() + pos, target.size() - 1 - pos);
  }
  for (std::size_t j = 0; j < patchMembers.size(); ++j) {
    if (last[j] != Item::kNoMember || isNull(patchMembers[j].value)) continue;
    patched(patchMembers[j].rawName, patchMembers[j].value, {});
  }
  out += '}';
  return out;
}

}  // namespace

namespace {

// The texts of a merge, both checked: the patch's value, and the target's value ("{}" for no
// document; its end is found by the merge), or the patch's error.
struct Texts {
  std::string_view target;
  std::string_view patch;
};
Result<Texts> textsOf(std::string_view target, std::string_view patch) {
  if (auto valid = validate(patch); !valid) return std::unexpected(valid.error());
  Texts texts{.target = "{}", .patch = trimmed(patch)};
  if (const std::size_t start = target.find_first_not_of(" \t\n\r"); start != target.npos) {
    texts.target = target.substr(start);
  }
  return texts;
}

}  // namespace

Result<std::string> mergePatch(std::string_view target, std::string_view patch) {
  const auto texts = textsOf(target, patch);
  if (!texts) return std::unexpected(texts.error());
  if (!isObjectText(texts->patch)) return compact(texts->patch);
  if (auto flat = flatMerge(texts->target, texts->patch)) return std::move(*flat);
  return walkMerge(texts->target, texts->patch);
}

Result<std::optional<std::string>> flatMergePatch(std::string_view target,
                                                  std::string_view patch) {
  const auto texts = textsOf(target, patch);
  if (!texts) return std::unexpected(texts.error());
  if (!isObjectText(texts->patch)) return std::nullopt;
  return flatMerge(texts->target, texts->patch);
}

Result<std::string> walkMergePatch(std::string_view target, std::string_view patch) {
  const auto texts = textsOf(target, patch);
  if (!texts) return std::unexpected(texts.error());
  if (!isObjectText(texts->patch)) return compact(texts->patch);
  return walkMerge(texts->target, texts->patch);
}

namespace {

std::string walkMerge(std::string_view targetValue, std::string_view patchValue) {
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

}  // namespace
}  // namespace vantrelle::json
