// The rule of a conditional settings write (If-Match, If-None-Match), one function for every
// store, so that SQLite and PostgreSQL agree on what holds.
#pragma once

#include <cstdint>
#include <optional>

#include "store/store.hpp"

namespace vantrelle {

// Whether `condition` holds for the stored document `current` (none: the user has none).
// Every condition given must hold; a user without a document matches no version and not
// If-Match "*" either.
[[nodiscard]] bool preconditionHolds(const Precondition& condition,
                                     const std::optional<Settings>& current);

// The version that `condition` names as the only one it holds for, when it holds for a stored
// document of that version and for nothing else (If-Match of one version, with no If-None-Match
// against it): then the check and the write are one conditional update of that version.
[[nodiscard]] std::optional<std::int64_t> onlyVersionHolding(const Precondition& condition);

}  // namespace vantrelle
