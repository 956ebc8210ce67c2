// Drives json::Writer with a random but well-formed sequence of calls and reads the text back
// with the plain reading of json_reference.hpp: it must be one valid, compact JSON value that
// holds exactly the values written (strings with invalid UTF-8 replaced by U+FFFD, raw values
// as they read), with none of the characters the writing rules escape left bare; compact()
// must leave it unchanged. quote() is checked against the service's own reader: a quoted
// string decodes back to the string it quoted.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "core/json.hpp"
#include "json_reference.hpp"

namespace {

namespace json = vantrelle::json;
using fuzzref::Event;
using fuzzref::Kind;

struct Model {
  json::Writer w;
  std::vector<Event> expected;
  std::vector<bool> open;  // true: object
  bool keyWritten = false;

  std::size_t depth() const { return open.size(); }
  bool wantsKey() const { return !open.empty() && open.back() && !keyWritten; }
  void valueDone() { keyWritten = false; }
};

void checkQuote(const std::string& s) {
  const std::string quoted = json::quote(s);
  std::string back;
  CHECK(json::decodeObject("{\"v\":" + quoted + "}", {{"v", &back}}).has_value(),
        "a quoted string does not read back: " + quoted);
  CHECK(back == fuzzref::sanitizeUtf8(s), "a quoted string reads back changed: " + quoted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Model m;
  const bool topObject = in.ConsumeBool();
  if (topObject) m.w.beginObject(); else m.w.beginArray();
  m.expected.push_back({topObject ? Kind::object_begin : Kind::array_begin, {}, 0, 0, 0});
  m.open.push_back(topObject);

  while (!m.open.empty()) {
    if (in.remaining_bytes() == 0) {
      // Close what is open: a dangling key gets a null first.
      if (m.wantsKey() == false && !m.open.empty() && m.open.back() && m.keyWritten) {
        m.w.null();
        m.expected.push_back({Kind::literal, "null", 0, 0, m.depth()});
        m.valueDone();
      }
      const bool object = m.open.back();
      if (object) m.w.endObject(); else m.w.endArray();
      m.open.pop_back();
      m.expected.push_back({object ? Kind::object_end : Kind::array_end, {}, 0, 0, m.depth()});
      m.valueDone();
      continue;
    }
    if (m.wantsKey()) {
      const int op = in.ConsumeIntegralInRange(0, 3);
      if (op == 0) {
        m.w.endObject();
        m.open.pop_back();
        m.expected.push_back({Kind::object_end, {}, 0, 0, m.depth()});
        m.valueDone();
      } else {
        const std::string name = in.ConsumeRandomLengthString(40);
        checkQuote(name);
        m.w.key(name);
        m.expected.push_back({Kind::key, fuzzref::sanitizeUtf8(name), 0, 0, m.depth()});
        m.keyWritten = true;
      }
      continue;
    }
    const bool inArray = !m.open.back();
    switch (in.ConsumeIntegralInRange(0, 8)) {
      case 0: {
        const std::string s = in.ConsumeRandomLengthString(60);
        checkQuote(s);
        m.w.string(s);
        m.expected.push_back({Kind::string, fuzzref::sanitizeUtf8(s), 0, 0, m.depth()});
        m.valueDone();
        break;
      }
      case 1: {
        const auto n = in.ConsumeIntegral<std::int64_t>();
        m.w.integer(n);
        m.expected.push_back({Kind::number, std::to_string(n), 0, 0, m.depth()});
        m.valueDone();
        break;
      }
      case 2: {
        const bool b = in.ConsumeBool();
        m.w.boolean(b);
        m.expected.push_back({Kind::literal, b ? "true" : "false", 0, 0, m.depth()});
        m.valueDone();
        break;
      }
      case 3:
        m.w.null();
        m.expected.push_back({Kind::literal, "null", 0, 0, m.depth()});
        m.valueDone();
        break;
      case 4: {
        // A stored document: only valid JSON text is ever handed to raw().
        const std::string text = in.ConsumeRandomLengthString(200);
        const auto events = fuzzref::parse(text);
        if (!events) break;
        m.w.raw(text);
        for (Event e : *events) {
          e.depth += m.depth();
          m.expected.push_back(std::move(e));
        }
        m.valueDone();
        break;
      }
      case 5:
      case 6:
        if (m.depth() < 64) {
          const bool object = in.ConsumeBool();
          if (object) m.w.beginObject(); else m.w.beginArray();
          m.expected.push_back({object ? Kind::object_begin : Kind::array_begin, {}, 0, 0, m.depth()});
          m.open.push_back(object);
          m.valueDone();
        }
        break;
      default:
        if (inArray) {
          m.w.endArray();
          m.open.pop_back();
          m.expected.push_back({Kind::array_end, {}, 0, 0, m.depth()});
          m.valueDone();
        }
        break;
    }
  }

  const std::string& text = m.w.text();
  const auto got = fuzzref::parse(text);
  CHECK(got.has_value(), "the writer's text is not JSON: " + text);
  CHECK(got->size() == m.expected.size(), "the writer's text has other values: " + text);
  for (std::size_t k = 0; k < got->size(); ++k) {
    const Event& a = (*got)[k];
    const Event& b = m.expected[k];
    CHECK(a.kind == b.kind && a.text == b.text && a.depth == b.depth,
          "value " + std::to_string(k) + " differs (\"" + a.text + "\" for \"" + b.text + "\"): " + text);
  }
  CHECK(json::compact(text) == text, "compact() changed the writer's text: " + text);
  CHECK(fuzzref::sanitizeUtf8(text) == text, "the writer left invalid UTF-8: " + text);
  CHECK(text.find_first_of("<>&") == std::string::npos, "the writer left <, > or &: " + text);
  CHECK(text.find("\xE2\x80\xA8") == std::string::npos &&
            text.find("\xE2\x80\xA9") == std::string::npos,
        "the writer left U+2028 or U+2029: " + text);
  for (const char c : text) {
    CHECK(static_cast<unsigned char>(c) >= 0x20, "the writer left a control character: " + text);
  }
  return 0;
}
