#include "store/settings_patch.hpp"

#include <algorithm>
#include <utility>

#include "core/json.hpp"
#include "core/merge_patch.hpp"

namespace vantrelle {
namespace {

// The client's condition, and besides it that the stored document is still the one read
// (`read`; none when there was none). The store checks both in one step, so when the write is
// refused and the store's answer is still the document read, only the client's condition
// can have failed.
Precondition stillAsRead(const std::optional<Precondition>& asked,
                         const std::optional<Settings>& read) {
  Precondition condition = asked.value_or(Precondition{});
  if (!read) {
    condition.ifNoneMatchAny = true;
    return condition;
  }
  // Both lists must name the stored version: together, they name the version read if the
  // client's names it, and nothing otherwise.
  const bool named = !condition.ifMatchVersions ||
                     std::ranges::find(*condition.ifMatchVersions, read->Version) !=
                         condition.ifMatchVersions->end();
  condition.ifMatchVersions.emplace();
  if (named) condition.ifMatchVersions->push_back(read->Version);
  return condition;
}

}  // namespace

std::optional<MergedAhead> MergeAhead(const Result<Settings>& read, const SettingsPatch& patch) {
  if (!read && !read.error().isNotFound()) return std::nullopt;
  if (!json::isObject(patch.patch)) return std::nullopt;
  auto merged = json::mergePatch(read ? std::string_view(read->Document) : "", patch.patch);
  if (!merged || merged->size() > patch.maxDocument) return std::nullopt;
  MergedAhead ahead{.merged = std::move(*merged)};
  if (read) ahead.version = read->Version;
  return ahead;
}

Result<PatchOutcome> PatchSettings(Store& store, std::string_view userID,
                                   const SettingsPatch& patch, MergedAhead* ahead) {
  if (!json::isObject(patch.patch)) {
    return fail(ErrorKind::invalid, "merge patch is not a JSON object");
  }
  for (int attempt = 0; attempt < kPatchAttempts; ++attempt) {
    std::optional<Settings> read;
    std::string merged;
    if (attempt == 0 && ahead != nullptr) {
      if (ahead->version) read = Settings{.Version = *ahead->version};
      merged = std::move(ahead->merged);
    } else {
      if (auto stored = store.GetSettings(userID); stored) {
        read = std::move(*stored);
      } else if (!stored.error().isNotFound()) {
        return std::unexpected(stored.error());
      }
      auto made = json::mergePatch(read ? std::string_view(read->Document) : "", patch.patch);
      if (!made) return std::unexpected(made.error());
      if (made->size() > patch.maxDocument) {
        return PatchOutcome{.kind = PatchOutcome::Kind::tooLarge,
                            .current = std::move(read).value_or(Settings{})};
      }
      merged = std::move(*made);
    }
    auto put = store.PutSettingsIf(userID, merged, patch.device, stillAsRead(patch.condition, read));
    if (!put) return std::unexpected(put.error());
    if (!put->preconditionFailed) {
      // The store answers a write without its text: the merge made it.
      put->current.Document = std::move(merged);
      return PatchOutcome{.kind = PatchOutcome::Kind::written, .current = std::move(put->current)};
    }
    // Versions only grow while the user exists, so the same version is the same document.
    const std::int64_t readVersion = read ? read->Version : 0;
    if (patch.condition && put->current.Version == readVersion) {
      return PatchOutcome{.kind = PatchOutcome::Kind::preconditionFailed,
                          .current = std::move(put->current)};
    }
    // Another write came between the read and this one: merge into what it stored.
  }
  return fail(ErrorKind::unavailable, "settings changed under every attempt to patch them");
}

}  // namespace vantrelle
