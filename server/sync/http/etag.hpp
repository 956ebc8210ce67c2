// Entity tags of conditional requests: the value of an If-Match or If-None-Match field, read
// as RFC 9110 writes it ("*" or a comma-separated list of tags, each strong "x" or weak W/"x"),
// and the two ways of comparing a tag with the current one. Pure functions of their arguments,
// called on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.hpp"

namespace vantrelle {

struct EntityTag {
  bool weak = false;
  std::string opaque;  // between the quotes

  bool operator==(const EntityTag&) const = default;
};

// What one condition field of a request says.
struct EntityTagField {
  enum class Kind {
    absent,     // the request has no such field
    malformed,  // not "*" nor a list of tags: matches nothing
    any,        // "*"
    list,       // `tags`, possibly none
  };
  Kind kind = Kind::absent;
  std::vector<EntityTag> tags;
};

// A list longer than this counts as malformed: no client names that many versions, and the
// parsed form of a head-sized list would cost many times the head's own bytes.
inline constexpr std::size_t kMaxEntityTags = 64;

// Parses one field value. A value that is empty or holds only commas is an empty list.
[[nodiscard]] EntityTagField parseEntityTags(std::string_view value);

// The request's field `name` with all its field lines taken together, as one list.
[[nodiscard]] EntityTagField entityTagsOf(const Request& r, std::string_view name);

// Strong comparison (If-Match): both tags strong, the same opaque text.
[[nodiscard]] bool strongMatch(const EntityTag& a, const EntityTag& b);
// Weak comparison (If-None-Match): the same opaque text, weak or not.
[[nodiscard]] bool weakMatch(const EntityTag& a, const EntityTag& b);

}  // namespace vantrelle
