// JSON Merge Patch (RFC 7396) on the stored text of a document: what a patch leaves alone keeps
// its text as stored (member order, number spelling, string escapes), what it replaces takes
// the patch's text in place, new members go at the end in the patch's order, and a null
// removes. Names match exactly, byte for byte after decoding, never case-folded; of two equal
// names in one object the later counts, as everywhere the service reads JSON.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vantrelle::json {

// The compact text of `patch` applied to `target`. `target` is a text validate() accepted, or
// empty for no document (patched as `{}`). An error only when `patch` is not valid JSON.
// Nesting is walked with a stack of the heap, never by recursion.
[[nodiscard]] Result<std::string> mergePatch(std::string_view target, std::string_view patch);

// The two ways mergePatch merges an object patch, each alone, for the tests that hold them to
// the same text. The flat merge takes a stored text that is compact and holds no escape, and a
// patch whose names are plain and distinct (nullopt for any other, and for a patch that is not
// an object); the walk takes every text. Errors as for mergePatch.
[[nodiscard]] Result<std::optional<std::string>> flatMergePatch(std::string_view target,
                                                                std::string_view patch);
[[nodiscard]] Result<std::string> walkMergePatch(std::string_view target, std::string_view patch);

}  // namespace vantrelle::json
