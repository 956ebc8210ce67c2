/*
 * Tests each given condition in turn against the stored version, or reduces the conditions to one
 * version number that an update can check itself.
 */
#include "store/precondition.hpp"

#include <algorithm>

namespace vantrelle {

bool preconditionHolds(const Precondition& condition, const std::optional<Settings>& current) {
  if (condition.ifMatchAny && !current) return false;
  // An engaged but empty list matches no version; stillAsRead relies on this to force a refusal.
  if (condition.ifMatchVersions &&
      (!current || std::ranges::find(*condition.ifMatchVersions, current->Version) ==
                       condition.ifMatchVersions->end())) {
    return false;
  }
  if (condition.ifNoneMatchAny && current) return false;
  if (current && std::ranges::find(condition.ifNoneMatchVersions, current->Version) !=
                     condition.ifNoneMatchVersions.end()) {
    return false;
  }
  return true;
}

std::optional<std::int64_t> onlyVersionHolding(const Precondition& condition) {
  // ifMatchAny needs no test here: a row stored at the one version satisfies it too.
  if (!condition.ifMatchVersions || condition.ifMatchVersions->size() != 1 ||
      condition.ifNoneMatchAny) {
    return std::nullopt;
  }
  const std::int64_t version = condition.ifMatchVersions->front();
  // Matching 7 while excluding 7 can never hold, so no version is returned.
  if (std::ranges::find(condition.ifNoneMatchVersions, version) !=
      condition.ifNoneMatchVersions.end()) {
    return std::nullopt;
  }
  return version;
}

}  // namespace vantrelle
