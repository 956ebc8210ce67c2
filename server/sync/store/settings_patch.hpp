// A merge patch of a user's settings document as one operation of any Store: the stored
// document is read, the patch merged into it, and the result written with PutSettingsIf naming
// the version just read. On SQLite, inside a write batch, nothing comes between the read and
// the write and the first try stands; on a store whose operations are transactions of their
// own, a write that came between is merged into, never overwritten.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "store/store.hpp"

namespace vantrelle {

// How often a patch reads and merges again when another write kept coming between its read
// and its write. Every try that loses does so because some other write won, so only a user
// writing this busily from many devices at once can exhaust it.
inline constexpr int kPatchAttempts = 16;

struct SettingsPatch {
  std::string_view patch;   // a JSON object (RFC 7396); a patch that is not one is refused
  std::string_view device;  // the device label stored with the write
  // The client's condition on the stored document, checked as PutSettingsIf checks it.
  std::optional<Precondition> condition;
  std::size_t maxDocument = 0;  // the most bytes of the merged document's compact text
};

struct PatchOutcome {
  enum class Kind {
    written,             // `current` is the document just stored
    preconditionFailed,  // `condition` did not hold; `current` is what is stored
    tooLarge,            // the merge came out over maxDocument; `current` is what is stored
  };
  Kind kind = Kind::written;
  Settings current;  // Version 0 and empty texts when nothing is stored
};

// A merge made before the store operation, from a read of the stored document that came
// before it: made off the store thread, so that the operation only writes it, when the document
// read is still the one stored.
struct MergedAhead {
  std::optional<std::int64_t> version;  // the version merged into; none when none was stored
  std::string merged;                   // the compact text of the merge
};

// The merge of `patch` into `read` (a document, or errNotFound() for none), or none when the
// operation must make its own: `read` failed otherwise, the patch is not a JSON object, or the
// merge comes out over maxDocument (the operation finds whether what is stored by then does).
[[nodiscard]] std::optional<MergedAhead> MergeAhead(const Result<Settings>& read,
                                                    const SettingsPatch& patch);

// Applies `patch` to the settings document of `userID` (`{}` when there is none). Nothing is
// written unless the outcome is `written`. With `ahead`, the first try writes its merge if the
// version it was made from is still stored; otherwise each try reads and merges in the
// operation. Errors: errNotFound() when the user is gone, an invalid error for a patch that is
// not a JSON object, unavailable when other writes won kPatchAttempts times in a row,
// otherwise the store's.
[[nodiscard]] Result<PatchOutcome> PatchSettings(Store& store, std::string_view userID,
                                                 const SettingsPatch& patch,
                                                 MergedAhead* ahead = nullptr);

}  // namespace vantrelle
