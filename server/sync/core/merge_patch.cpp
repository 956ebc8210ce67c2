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

// The members of an object with every name once: a later member of the same name takes the
// place of the earlier.
std::vector<Member> lastOfEach(std::string_view objectText) {
  std::vector<Member> all = members(objectText);
  std::unordered_map<std::string_view, std::size_t> latest;
  latest.reserve(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) latest[all[i].name] = i;
  if (latest.size() == all.size()) return all;
  std::vector<Member> out;
  out.reserve(latest.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (latest[all[i].name] == i) out.push_back(std::move(all[i]));
  }
  return out;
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
Frame plan(std::optional<std::string_view> target, std::string_view patch) {
  std::vector<Member> patchMembers = lastOfEach(patch);
  std::unordered_map<std::string_view, std::size_t> byName;
  byName.reserve(patchMembers.size());
  for (std::size_t i = 0; i < patchMembers.size(); ++i) byName.emplace(patchMembers[i].name, i);
  std::vector<bool> used(patchMembers.size(), false);

  Frame frame;
  if (target) {
    std::vector<Member> targetMembers = lastOfEach(*target);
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
      if (isObjectText(value)) {
        frame.items.push_back({member.rawName, value, true,
                               isObjectText(member.value) ? std::optional(member.value) : std::nullopt});
      } else {
        frame.items.push_back({member.rawName, value, false, std::nullopt});
      }
    }
  }
  for (std::size_t i = 0; i < patchMembers.size(); ++i) {
    if (used[i] || isNull(patchMembers[i].value)) continue;
    const bool object = isObjectText(patchMembers[i].value);
    frame.items.push_back({patchMembers[i].rawName, patchMembers[i].value, object, std::nullopt});
  }
  return frame;
}

}  // namespace

Result<std::string> mergePatch(std::string_view target, std::string_view patch) {
  if (auto valid = validate(patch); !valid) return std::unexpected(valid.error());
  const std::string_view patchValue = trimmed(patch);
  if (!isObjectText(patchValue)) return compact(patchValue);
  const std::string_view targetValue = target.empty() ? std::string_view("{}") : trimmed(target);

  std::string out;
  out.reserve(targetValue.size() + patchValue.size());
  std::vector<Frame> stack;
  stack.push_back(plan(isObjectText(targetValue) ? std::optional(targetValue) : std::nullopt, patchValue));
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
      stack.push_back(plan(item.target, item.value));  // `frame` is not used past this point
    } else {
      out += compact(item.value);
    }
  }
  return out;
}

}  // namespace vantrelle::json
