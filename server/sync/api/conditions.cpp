/*
 * Turns a settings version into an entity tag and reads the condition fields of a request against
 * it. Reads compare whole tags with the current version's tag and get a yes or no. Writes instead
 * get a Precondition holding version numbers, so the comparison with the stored document is left
 * to whoever receives it. The functions share no state and parse the fields afresh on each call.
 */
#include "api/conditions.hpp"

#include <algorithm>
#include <charconv>

#include "http/etag.hpp"

namespace vantrelle {
namespace {

// The version a tag's opaque text names: a version written as settingsTag writes it (decimal,
// no sign, no leading zero), so "07" or "+7" name no version.
std::optional<std::int64_t> versionOf(std::string_view opaque) {
  // Refuses a first character outside 1 to 9, which rules out "0", "07" and signs in one test.
  if (opaque.empty() || opaque.front() < '1' || opaque.front() > '9') return std::nullopt;
  std::int64_t version = 0;
  const auto [end, ec] = std::from_chars(opaque.data(), opaque.data() + opaque.size(), version);
  // A number too large for 64 bits sets ec, and "7x" stops before the end; neither names a
  // version.
  if (ec != std::errc{} || end != opaque.data() + opaque.size()) return std::nullopt;
  return version;
}

}  // namespace

std::string settingsTag(std::int64_t version) { return "\"" + std::to_string(version) + "\""; }

bool unchangedSince(const Request& r, std::int64_t version) {
  const EntityTagField field = entityTagsOf(r, "If-None-Match");
  if (field.kind == EntityTagField::Kind::any) return true;
  if (field.kind != EntityTagField::Kind::list) return false;
  const EntityTag current{.weak = false, .opaque = std::to_string(version)};
  for (const EntityTag& tag : field.tags) {
    // Weak comparison ignores the weak mark, so W/"7" matches version 7 here but not in
    // ifMatchHolds.
    if (weakMatch(tag, current)) return true;
  }
  return false;
}

bool ifMatchHolds(const Request& r, std::int64_t version) {
  const EntityTagField field = entityTagsOf(r, "If-Match");
  if (field.kind == EntityTagField::Kind::absent || field.kind == EntityTagField::Kind::any) {
    return true;
  }
  if (field.kind != EntityTagField::Kind::list) return false;
  const EntityTag current{.weak = false, .opaque = std::to_string(version)};
  return std::ranges::any_of(field.tags,
                             [&](const EntityTag& tag) { return strongMatch(tag, current); });
}

bool conditionMalformed(const Request& r) {
  return entityTagsOf(r, "If-Match").kind == EntityTagField::Kind::malformed ||
         entityTagsOf(r, "If-None-Match").kind == EntityTagField::Kind::malformed;
}

std::optional<Precondition> writeCondition(const Request& r) {
  const EntityTagField ifMatch = entityTagsOf(r, "If-Match");
  const EntityTagField ifNoneMatch = entityTagsOf(r, "If-None-Match");
  using Kind = EntityTagField::Kind;
  // None means unconditional, which differs from a Precondition whose version list is empty.
  if (ifMatch.kind == Kind::absent && ifNoneMatch.kind == Kind::absent) return std::nullopt;

  Precondition condition;
  switch (ifMatch.kind) {
    case Kind::absent:
      break;
    case Kind::any:
      condition.ifMatchAny = true;
      break;
    case Kind::malformed:
      condition.ifMatchVersions.emplace();
      break;
    case Kind::list:
      // Engaged before any tag is read: if every tag is skipped, the list stays present but empty
      // and matches no version, rather than looking like an absent If-Match.
      condition.ifMatchVersions.emplace();
      for (const EntityTag& tag : ifMatch.tags) {
        if (tag.weak) continue;
        if (const auto version = versionOf(tag.opaque)) {
          condition.ifMatchVersions->push_back(*version);
        }
      }
      break;
  }
  if (ifNoneMatch.kind == Kind::any) {
    condition.ifNoneMatchAny = true;
  } else if (ifNoneMatch.kind == Kind::list) {
    for (const EntityTag& tag : ifNoneMatch.tags) {
      // Weak tags count here, unlike in the If-Match loop.
      if (const auto version = versionOf(tag.opaque)) {
        condition.ifNoneMatchVersions.push_back(*version);
      }
    }
  }
  return condition;
}

}  // namespace vantrelle
