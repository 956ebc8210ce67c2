// How the API reads its requests: a JSON body up to a byte limit, the media type of a body,
// and the preferences a client states (RFC 7240).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "http/http.hpp"

namespace vantrelle {

// Decodes the request body into the fields. The body may hold at most `limit` bytes: a
// longer one fails with "body too large".
[[nodiscard]] Status readJSON(const Request& r, std::initializer_list<json::Field> fields,
                              std::size_t limit);

// Whether the request's Content-Type is `type`, compared without regard to case, with or
// without parameters ("; charset=utf-8").
[[nodiscard]] bool hasMediaType(const Request& r, std::string_view type);

// The value that the request's Prefer fields (RFC 7240) give the preference `name` (compared
// without regard to case), unquoted; empty text for a preference without one, none when it is
// not asked for. Of a preference given twice the first counts.
[[nodiscard]] std::optional<std::string> preference(const Request& r, std::string_view name);

}  // namespace vantrelle
