// Holds the service's JSON reader against the plain RFC 8259 reading of json_reference.hpp:
// both must accept and refuse exactly the same texts. The service's deliberate departures from
// the bare grammar (invalid UTF-8 in strings, unpaired surrogate escapes, the nesting limit)
// are written down in json_reference.hpp, so any disagreement here is a fault of one side.
//
// The reader has no "is this valid" call of its own, so validity is read from the decoders:
// an object through isObject, an array through decodeArray, and any other value wrapped as the
// only element of an array (a text that is one valid value is exactly one whose wrapping is a
// valid array of one element).
//
// Where both accept, the stored-document path is checked too: compact() must give a text
// that reads as the same values, holds no blank between tokens, none of the characters the
// writing rules escape, only valid UTF-8, and that compacting again leaves unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "core/json.hpp"
#include "json_reference.hpp"

namespace {

namespace json = vantrelle::json;

bool serviceAccepts(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
    ++i;
  if (i < text.size() && text[i] == '{') return json::isObject(text);
  if (i < text.size() && text[i] == '[') {
    return json::decodeArray(text, [](std::string_view) -> vantrelle::Status { return {}; })
        .has_value();
  }
  std::size_t elements = 0;
  const std::string wrapped = "[" + std::string(text) + "]";
  const auto decoded = json::decodeArray(wrapped, [&](std::string_view) -> vantrelle::Status {
    ++elements;
    return {};
  });
  return decoded.has_value() && elements == 1;
}

bool sameValues(const std::vector<fuzzref::Event>& a, const std::vector<fuzzref::Event>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (a[k].kind != b[k].kind || a[k].text != b[k].text || a[k].depth != b[k].depth) return false;
  }
  return true;
}

void checkCompact(std::string_view text, const std::vector<fuzzref::Event>& events) {
  const std::string once = json::compact(text);
  const auto reread = fuzzref::parse(once);
  CHECK(reread.has_value(), "compact() gave invalid JSON for: " + std::string(text));
  CHECK(sameValues(events, *reread), "compact() changed the values of: " + std::string(text));
  CHECK(json::compact(once) == once, "compact() is not idempotent on: " + std::string(text));
  CHECK(fuzzref::sanitizeUtf8(once) == once, "compact() left invalid UTF-8: " + once);
  CHECK(once.find_first_of("<>&") == std::string::npos, "compact() left <, > or &: " + once);
  CHECK(once.find("\xE2\x80\xA8") == std::string::npos &&
            once.find("\xE2\x80\xA9") == std::string::npos,
        "compact() left U+2028 or U+2029: " + once);
  // Compact: consecutive tokens touch. Every value but a container's end starts where the
  // previous token (with its separator) stopped, so the total length is the tokens' length.
  std::size_t tokenBytes = 0;
  for (const fuzzref::Event& e : *reread) {
    switch (e.kind) {
      case fuzzref::Kind::object_begin:
      case fuzzref::Kind::array_begin:
      case fuzzref::Kind::object_end:
      case fuzzref::Kind::array_end: tokenBytes += 1; break;
      case fuzzref::Kind::key: tokenBytes += e.end - e.begin + 1; break;  // with ':'
      default: tokenBytes += e.end - e.begin;
    }
  }
  // Separators: one ',' between neighbouring elements or members.
  std::size_t separators = 0;
  for (std::size_t k = 1; k < reread->size(); ++k) {
    const fuzzref::Event& prev = (*reread)[k - 1];
    const fuzzref::Event& cur = (*reread)[k];
    const bool prevEndsValue = prev.kind != fuzzref::Kind::object_begin &&
                               prev.kind != fuzzref::Kind::array_begin &&
                               prev.kind != fuzzref::Kind::key;
    const bool curStartsItem = cur.kind != fuzzref::Kind::object_end &&
                               cur.kind != fuzzref::Kind::array_end;
    if (prevEndsValue && curStartsItem) ++separators;
  }
  CHECK(tokenBytes + separators == once.size(), "compact() left blanks: " + once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto reference = fuzzref::parse(text);
  const bool service = serviceAccepts(text);
  CHECK(service == reference.has_value(),
        std::string(service ? "service accepts, reference refuses: "
                            : "service refuses, reference accepts: ") +
            std::string(text));
  if (reference) checkCompact(text, *reference);
  return 0;
}
