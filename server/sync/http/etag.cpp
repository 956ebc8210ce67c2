/*
 * Parses the entity tags of a request's condition header and compares them. Parsing makes one
 * left-to-right pass over a header value and gives up at the first syntax error, dropping the tags
 * read so far; the request-level function parses the matching header lines in turn and merges the
 * results, so one bad line spoils the whole field.
 */
#include "http/etag.hpp"

namespace vantrelle {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t'; }

// etagc: %x21 / %x23-7E / obs-text.
bool isTagChar(char c) {
  // Unsigned, so that bytes from 0x80 up compare above 0x7F and are accepted even where char is
  // signed.
  const auto u = static_cast<unsigned char>(c);
  return u == 0x21 || (u >= 0x23 && u != 0x7F);
}

EntityTagField malformed() { return {.kind = EntityTagField::Kind::malformed, .tags = {}}; }

}  // namespace

EntityTagField parseEntityTags(std::string_view value) {
  std::size_t from = 0;
  std::size_t to = value.size();
  while (from < to && isSpace(value[from])) ++from;
  while (to > from && isSpace(value[to - 1])) --to;
  if (value.substr(from, to - from) == "*") return {.kind = EntityTagField::Kind::any, .tags = {}};

  EntityTagField field{.kind = EntityTagField::Kind::list, .tags = {}};
  std::size_t at = from;
  while (at < to) {
    // Empty elements ("a, , b") are allowed by the list syntax and stand for nothing.
    if (isSpace(value[at]) || value[at] == ',') {
      ++at;
      continue;
    }
    EntityTag tag;
    // The prefix is case-sensitive: w/"x" fails the quote test below.
    if (value.substr(at, 2) == "W/") {
      tag.weak = true;
      at += 2;
    }
    if (at >= to || value[at] != '"') return malformed();
    const std::size_t open = ++at;
    while (at < to && value[at] != '"') {
      if (!isTagChar(value[at])) return malformed();
      ++at;
    }
    if (at >= to) return malformed();
    tag.opaque.assign(value.substr(open, at - open));
    ++at;
    while (at < to && isSpace(value[at])) ++at;
    // Two tags need a comma between them, so "a" "b" is malformed.
    if (at < to && value[at] != ',') return malformed();
    // Tested before adding, so the 64th tag is kept and a 65th rejects the whole list.
    if (field.tags.size() == kMaxEntityTags) return malformed();
    field.tags.push_back(std::move(tag));
  }
  return field;
}

EntityTagField entityTagsOf(const Request& r, std::string_view name) {
  EntityTagField all;
  for (const Header& h : r.headers) {
    if (!equalsIgnoreCase(h.name, name)) continue;
    EntityTagField line = parseEntityTags(h.value);
    if (line.kind == EntityTagField::Kind::malformed) return line;
    if (all.kind == EntityTagField::Kind::absent) {
      all = std::move(line);
      continue;
    }
    // "*" stands alone: beside anything else the field is not well formed.
    if (all.kind == EntityTagField::Kind::any || line.kind == EntityTagField::Kind::any) {
      return malformed();
    }
    // The cap holds across lines too: 40 tags and then 30 are refused.
    if (all.tags.size() + line.tags.size() > kMaxEntityTags) return malformed();
    for (EntityTag& tag : line.tags) all.tags.push_back(std::move(tag));
  }
  return all;
}

bool strongMatch(const EntityTag& a, const EntityTag& b) {
  return !a.weak && !b.weak && a.opaque == b.opaque;
}

bool weakMatch(const EntityTag& a, const EntityTag& b) { return a.opaque == b.opaque; }

}  // namespace vantrelle
