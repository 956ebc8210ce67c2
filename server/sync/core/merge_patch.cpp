#include "core/merge_patch.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace vantrelle::json {
namespace {

bool isObjectText(std::string_view value) { return !value.empty() && value.front() == '{'; }
bool isNull(std::string_view value) { return value == "null"; }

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

// The members of the objects of a text: the patch's always from one index (names decoded),
// the stored document's either from one index too or object by object as the merge reaches
// them, so that a patch of one key does not index every object of a large document.
class Objects {
 public:
  Objects(std::string_view text, bool indexed) : text_(text) {
    if (indexed) index_ = indexMembers(text);
  }

  // The members of `object` (a view into the text at an object's brace), names undecoded.
  // Each object is asked for once.
  std::vector<RawMember> raw(std::string_view object) {
    if (!index_) return rawMembers(object);
    std::vector<Member> all = std::move((*index_)[offset(object)]);
    std::vector<RawMember> out;
    out.reserve(all.size());
    for (const Member& m : all) out.push_back({m.rawName, m.value});
    return out;
  }
  // The same with names decoded (the index is always built for the patch).
  std::vector<Member> decoded(std::string_view object) { return std::move((*index_)[offset(object)]); }

 private:
  std::size_t offset(std::string_view object) const {
    return static_cast<std::size_t>(object.data() - text_.data());
  }
  std::string_view text_;
  std::optional<MemberIndex> index_;
};

// A member name as the merge compares it, decoded: a literal without escapes and with ASCII
// only is its own content, so most names need no copy.
std::string_view nameOf(std::string_view rawName, std::string& scratch) {
  const std::string_view inner = rawName.substr(1, rawName.size() - 2);
  const bool plain = std::ranges::all_of(
      inner, [](char c) { return c != '\\' && static_cast<unsigned char>(c) < 0x80; });
  if (plain) return inner;
  scratch = unquote(rawName);
  return scratch;
}

// One member of the merged object, in output order. With `merge`, the value is the patch
// object `value` merged into `target` (nullopt: into an empty object); otherwise `value` is
// written as it stands.
struct Item {
  std::string_view rawName;
  std::string_view value;
  bool merge = false;
  std::optional<std::string_view> target;
};

// An object being written: its members, and how many of them are out.
struct Frame {
  std::vector<Item> items;
  std::size_t next = 0;
};

// The members of `patch` (an object) merged into `target` (an object, or nullopt), nulls gone.
// Stored members the patch does not name stay as they are, duplicates included (a reader takes
// the later, as before); of a name the patch gives, only the later stored member counts.
Frame plan(Objects& targets, std::optional<std::string_view> target, Objects& patches,
           std::string_view patch) {
  std::vector<Member> patchMembers = patches.decoded(patch);
  std::unordered_map<std::string_view, std::size_t> byName;  // the later of equal names wins
  byName.reserve(patchMembers.size());
  for (std::size_t i = 0; i < patchMembers.size(); ++i) byName[patchMembers[i].name] = i;

  Frame frame;
  std::vector<std::size_t> lastStored(patchMembers.size(), static_cast<std::size_t>(-1));
  std::vector<RawMember> stored;
  std::vector<std::optional<std::size_t>> named;  // per stored member: the patch member naming it
  if (target) {
    stored = targets.raw(*target);
    named.resize(stored.size());
    std::string scratch;
    for (std::size_t i = 0; i < stored.size(); ++i) {
      const auto found = byName.find(nameOf(stored[i].rawName, scratch));
      if (found == byName.end()) continue;
      named[i] = found->second;
      lastStored[found->second] = i;
    }
  }
  frame.items.reserve(stored.size() + byName.size());
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (!named[i]) {
      frame.items.push_back({stored[i].rawName, stored[i].value, false, std::nullopt});
      continue;
    }
    if (lastStored[*named[i]] != i) continue;
    const std::string_view value = patchMembers[*named[i]].value;
    if (isNull(value)) continue;
    const bool merge = isObjectText(value);
    const bool into = merge && isObjectText(stored[i].value);
    frame.items.push_back({stored[i].rawName, value, merge, into ? std::optional(stored[i].value) : std::nullopt});
  }
  for (std::size_t i = 0; i < patchMembers.size(); ++i) {
    const Member& member = patchMembers[i];
    if (byName[member.name] != i || lastStored[i] != static_cast<std::size_t>(-1) || isNull(member.value)) {
      continue;
    }
    frame.items.push_back({member.rawName, member.value, isObjectText(member.value), std::nullopt});
  }
  return frame;
}

}  // namespace

Result<std::string> mergePatch(std::string_view target, std::string_view patch) {
  if (auto valid = validate(patch); !valid) return std::unexpected(valid.error());
  const std::string_view patchValue = trimmed(patch);
  if (!isObjectText(patchValue)) return compact(patchValue);
  const std::string_view targetValue = target.empty() ? std::string_view("{}") : trimmed(target);

  Objects targets(targetValue, depthOf(patchValue) > kWalkDepth);
  Objects patches(patchValue, true);
  std::string out;
  out.reserve(targetValue.size() + patchValue.size());
  std::vector<Frame> stack;
  stack.push_back(plan(targets, isObjectText(targetValue) ? std::optional(targetValue) : std::nullopt,
                       patches, patchValue));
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
    compactInto(out, item.rawName);
    out += ':';
    if (item.merge) {
      out += '{';
      stack.push_back(plan(targets, item.target, patches, item.value));  // `frame` is dead here
    } else {
      compactInto(out, item.value);
    }
  }
  return out;
}

}  // namespace vantrelle::json
