#include "core/merge_patch.hpp"

#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace vantrelle::json {
namespace {

bool isObjectText(std::string_view value) { return !value.empty() && value.front() == '{'; }
bool isNull(std::string_view value) { return value == "null"; }

// A text with every object's members found in one pass, so that merging an object nested
// many levels deep reads each byte once, not once per level around it.
class Indexed {
 public:
  explicit Indexed(std::string_view text) : text_(text), index_(indexMembers(text)) {}

  // The members of `object` (a view into the text at an object's brace), each name once: a
  // later member of the same name takes the place of the earlier. Each object is asked for
  // once, so its members move out.
  std::vector<Member> take(std::string_view object) {
    std::vector<Member> all = std::move(index_[static_cast<std::size_t>(object.data() - text_.data())]);
    std::unordered_map<std::string_view, std::size_t> latest;
    latest.reserve(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) latest[all[i].name] = i;
    if (latest.size() == all.size()) return all;
    // The map's keys view the names in `all`: which members stay is settled before any moves,
    // since a moved-from short name would change under its key.
    std::vector<bool> kept(all.size(), false);
    for (const auto& [name, at] : latest) kept[at] = true;
    std::vector<Member> out;
    out.reserve(latest.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (kept[i]) out.push_back(std::move(all[i]));
    }
    return out;
  }

 private:
  std::string_view text_;
  MemberIndex index_;
};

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
Frame plan(Indexed& targets, std::optional<std::string_view> target, Indexed& patches,
           std::string_view patch) {
  const std::vector<Member> patchMembers = patches.take(patch);
  std::unordered_map<std::string_view, std::size_t> byName;
  byName.reserve(patchMembers.size());
  for (std::size_t i = 0; i < patchMembers.size(); ++i) byName.emplace(patchMembers[i].name, i);
  std::vector<bool> used(patchMembers.size(), false);

  Frame frame;
  if (target) {
    const std::vector<Member> targetMembers = targets.take(*target);
    frame.items.reserve(targetMembers.size() + patchMembers.size());
    for (const Member& member : targetMembers) {
      const auto found = byName.find(member.name);
      if (found == byName.end()) {
        frame.items.push_back({member.rawName, member.value, false, std::nullopt});
        continue;
      }
      used[found->second] = true;
      const std::string_view value = patchMembers[found->second].value;
      if (isNull(value)) continue;
      const bool merge = isObjectText(value);
      const bool into = merge && isObjectText(member.value);
      frame.items.push_back({member.rawName, value, merge, into ? std::optional(member.value) : std::nullopt});
    }
  }
  for (std::size_t i = 0; i < patchMembers.size(); ++i) {
    if (used[i] || isNull(patchMembers[i].value)) continue;
    const bool merge = isObjectText(patchMembers[i].value);
    frame.items.push_back({patchMembers[i].rawName, patchMembers[i].value, merge, std::nullopt});
  }
  return frame;
}

}  // namespace

Result<std::string> mergePatch(std::string_view target, std::string_view patch) {
  if (auto valid = validate(patch); !valid) return std::unexpected(valid.error());
  const std::string_view patchValue = trimmed(patch);
  if (!isObjectText(patchValue)) return compact(patchValue);
  const std::string_view targetValue = target.empty() ? std::string_view("{}") : trimmed(target);

  Indexed targets(targetValue);
  Indexed patches(patchValue);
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
    out += compact(item.rawName);
    out += ':';
    if (item.merge) {
      out += '{';
      stack.push_back(plan(targets, item.target, patches, item.value));  // `frame` is dead here
    } else {
      out += compact(item.value);
    }
  }
  return out;
}

}  // namespace vantrelle::json
