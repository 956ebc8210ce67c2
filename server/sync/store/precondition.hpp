// The rule of a conditional settings write (If-Match, If-None-Match), one function for every
// store, so that SQLite and PostgreSQL agree on what holds.
#pragma once

#include <optional>

#include "store/store.hpp"

namespace vantrelle {

// Whether `condition` holds for the stored document `current` (none: the user has none).
// Every condition given must hold; a user without a document matches no version and not
// If-Match "*" either.
[[nodiscard]] bool preconditionHolds(const Precondition& condition,
                                     const std::optional<Settings>& current);

}  // namespace vantrelle
