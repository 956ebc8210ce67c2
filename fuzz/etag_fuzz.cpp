// The entity-tag lists of If-Match and If-None-Match: a list written back in its own syntax
// parses to the same tags; a tag's text holds only tag characters; "*" only when the value is
// "*" alone; never more than kMaxEntityTags tags; and the settings conditions built from any
// value (as either field, one or two field lines) neither crash nor name a version that the
// value does not spell.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/conditions.hpp"
#include "fuzz_check.hpp"
#include "http/etag.hpp"

namespace {

using vantrelle::EntityTag;
using vantrelle::EntityTagField;

std::string written(const EntityTagField& field) {
  std::string out;
  for (const EntityTag& tag : field.tags) {
    if (!out.empty()) out += ", ";
    out += (tag.weak ? "W/\"" : "\"") + tag.opaque + "\"";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const EntityTagField field = vantrelle::parseEntityTags(value);
  CHECK(field.kind != EntityTagField::Kind::absent, value);
  CHECK(field.tags.size() <= vantrelle::kMaxEntityTags, value);
  if (field.kind == EntityTagField::Kind::any) {
    CHECK(value.find('*') != std::string_view::npos, value);
    CHECK(value.find('"') == std::string_view::npos, value);
  }
  if (field.kind != EntityTagField::Kind::list) CHECK(field.tags.empty(), value);
  if (field.kind == EntityTagField::Kind::list) {
    for (const EntityTag& tag : field.tags) {
      for (const char c : tag.opaque) {
        const auto u = static_cast<unsigned char>(c);
        CHECK(u == 0x21 || (u >= 0x23 && u != 0x7F), value);
      }
      CHECK(value.find(tag.opaque) != std::string_view::npos, value);
    }
    const EntityTagField again = vantrelle::parseEntityTags(written(field));
    CHECK(again.kind == EntityTagField::Kind::list, value);
    CHECK(again.tags == field.tags, value);
  }

  for (const char* name : {"If-Match", "If-None-Match"}) {
    vantrelle::Request r;
    r.headers.push_back({name, std::string(value)});
    (void)vantrelle::unchangedSince(r, 7);
    const auto condition = vantrelle::writeCondition(r);
    CHECK(condition.has_value(), value);
    for (const std::int64_t v : condition->ifMatchVersions.value_or(std::vector<std::int64_t>{})) {
      CHECK(v > 0 && value.find("\"" + std::to_string(v) + "\"") != std::string_view::npos, value);
    }
    for (const std::int64_t v : condition->ifNoneMatchVersions) {
      CHECK(v > 0 && value.find("\"" + std::to_string(v) + "\"") != std::string_view::npos, value);
    }
    r.headers.push_back({name, std::string(value)});  // the same value on a second field line
    (void)vantrelle::writeCondition(r);
    (void)vantrelle::unchangedSince(r, 7);
  }
  return 0;
}
