// Holds json::mergePatch against a reference merge transcribed from RFC 7396's pseudocode, on
// trees read with the plain reading of json_reference.hpp: a random stored document and a
// random patch. The merged text must be valid and compact, and read as the same tree as the
// reference's result (an object's members compared by name, the later of two equal names
// counting). A patch that is not JSON must be refused, and only such a patch. The flat merge,
// where it applies, must give the walk's text exactly.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/merge_patch.hpp"
#include "fuzz_check.hpp"
#include "json_reference.hpp"

namespace {

using fuzzref::Event;
using fuzzref::Kind;

// The reference recurses; inputs nested deeper than this are left to the unit tests.
constexpr std::size_t kReferenceDepth = 64;

struct Node {
  Kind kind = Kind::literal;  // object_begin, array_begin, string, number or literal
  std::string text;           // string decoded; number and literal as written
  std::map<std::string, Node> members;
  std::vector<Node> elements;

  bool operator==(const Node&) const = default;
  bool isNull() const { return kind == Kind::literal && text == "null"; }
};

// The value starting at events[k]; k ends just past it.
Node build(const std::vector<Event>& events, std::size_t& k) {
  const Event& e = events[k++];
  Node node;
  node.kind = e.kind;
  node.text = e.text;
  if (e.kind == Kind::object_begin) {
    while (events[k].kind != Kind::object_end) {
      std::string name = events[k++].text;
      node.members.insert_or_assign(std::move(name), build(events, k));
    }
    ++k;
  } else if (e.kind == Kind::array_begin) {
    while (events[k].kind != Kind::array_end) node.elements.push_back(build(events, k));
    ++k;
  }
  return node;
}

std::unique_ptr<Node> tree(std::string_view text) {
  auto events = fuzzref::parse(text);
  if (!events) return nullptr;
  std::size_t k = 0;
  return std::make_unique<Node>(build(*events, k));
}

std::size_t depthOf(const std::vector<Event>& events) {
  std::size_t deepest = 0;
  for (const Event& e : events) deepest = std::max(deepest, e.depth);
  return deepest;
}

// RFC 7396, section 2:
//   define MergePatch(Target, Patch):
//     if Patch is an Object:
//       if Target is not an Object:
//         Target = {} # Ignore the contents and set it to an empty Object
//       for each Name/Value pair in Patch:
//         if Value is null:
//           if Name exists in Target:
//             remove the Name/Value pair from Target
//         else:
//           Target[Name] = MergePatch(Target[Name], Value)
//       return Target
//     else:
//       return Patch
Node reference(Node target, const Node& patch) {
  if (patch.kind != Kind::object_begin) return patch;
  if (target.kind != Kind::object_begin) target = Node{Kind::object_begin, {}, {}, {}};
  for (const auto& [name, value] : patch.members) {
    if (value.isNull()) {
      target.members.erase(name);
    } else {
      auto found = target.members.find(name);
      target.members.insert_or_assign(
          name, reference(found != target.members.end() ? found->second : Node{}, value));
    }
  }
  return target;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string target = in.ConsumeRandomLengthString(4096);
  const std::string patch = in.ConsumeRemainingBytesAsString();

  auto targetEvents = fuzzref::parse(target);
  if (!targetEvents || depthOf(*targetEvents) > kReferenceDepth) return 0;  // stored text is valid
  auto patchEvents = fuzzref::parse(patch);
  auto merged = vantrelle::json::mergePatch(target, patch);
  if (!patchEvents) {
    CHECK(!merged, "a patch that is not JSON was applied: " + patch);
    return 0;
  }
  CHECK(merged.has_value(), "a valid patch was refused: " + patch);
  // Where the flat merge takes the texts, it gives the walk's text byte for byte: tried on the
  // stored text and on its compact form, which is what a merge stores.
  for (const std::string& stored : {target, vantrelle::json::compact(target)}) {
    auto walked = vantrelle::json::walkMergePatch(stored, patch);
    auto flat = vantrelle::json::flatMergePatch(stored, patch);
    CHECK(walked.has_value() && flat.has_value(), "a valid patch was refused: " + patch);
    if (*flat) CHECK(**flat == *walked, "the flat merge differs from the walk: " + **flat);
  }
  if (depthOf(*patchEvents) > kReferenceDepth) return 0;

  CHECK(vantrelle::json::compact(*merged) == *merged, "the merged text is not compact: " + *merged);
  auto got = tree(*merged);
  CHECK(got != nullptr, "the merged text is not JSON: " + *merged);
  const Node expected = reference(*tree(target), *tree(patch));
  CHECK(*got == expected, "merged differently from the reference: " + *merged);
  return 0;
}
