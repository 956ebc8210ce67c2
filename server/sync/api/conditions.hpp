// The settings document's entity tag, made from its version, and what the condition fields of
// a settings request (If-None-Match on a read; If-Match and If-None-Match on a write) ask of
// the stored document. Pure functions of the request (no store, no answer), called on the
// request's connection executor like the rest of its handler.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "http/http.hpp"
#include "store/store.hpp"

namespace vantrelle {

// The strong tag of the document at `version`: "7" with its quotes.
[[nodiscard]] std::string settingsTag(std::int64_t version);

// Whether a read of the document at `version` is answered 304: its If-None-Match is "*" or
// names that version, weak tags included. A malformed field names nothing.
[[nodiscard]] bool unchangedSince(const Request& r, std::int64_t version);

// Whether a read of the document at `version` may be answered: its If-Match is absent, "*", or
// names that version, compared strongly. A malformed field names nothing, so it does not hold.
[[nodiscard]] bool ifMatchHolds(const Request& r, std::int64_t version);

// Whether the request's If-Match or If-None-Match is neither "*" nor a list of tags. A write
// refuses such a request: guessing what it meant could overwrite what the client protected.
[[nodiscard]] bool conditionMalformed(const Request& r);

// The precondition of a write, or none when the request carries neither field (the write is
// then last-writer-wins). If-Match compares strongly: a weak tag and a tag that is no version
// name no version, so they never match. Called once conditionMalformed has refused what is
// malformed; should one get here, it never matches either.
[[nodiscard]] std::optional<Precondition> writeCondition(const Request& r);

}  // namespace vantrelle
