// Feeds one request body to the two JSON request shapes of the API, the way their handlers
// read them: the exchange request (code, verifier, device; at most 4096 bytes) and the
// settings write (document as JSON text, device; at most 65536 bytes, then the document must
// be an object). Every outcome is compared with the field-decoding rules of
// json_reference.hpp; the settings path then writes the stored document back the way the
// settings read does and checks that the answer holds the same document.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "api/server.hpp"
#include "core/json.hpp"
#include "json_reference.hpp"
#include "api/request.hpp"
#include "api/respond.hpp"

namespace {

namespace json = vantrelle::json;
using fuzzref::FieldType;

void checkString(const fuzzref::FieldValue& expected, const std::string& got,
                 std::string_view name, std::string_view body) {
  CHECK(got == (expected.set ? expected.text : std::string()),
        std::string(name) + " decoded as \"" + got + "\" from: " + std::string(body));
}

void exchangeShape(const vantrelle::Request& r) {
  std::string code, verifier, device;
  const bool ok = vantrelle::readJSON(
                      r, {{"code", &code}, {"verifier", &verifier}, {"device", &device}},
                      vantrelle::kRedeemBodyLimit)
                      .has_value();
  if (r.body.size() > vantrelle::kRedeemBodyLimit) {
    CHECK(!ok, "an exchange body over the limit was read");
    return;
  }
  const fuzzref::Decoded expected = fuzzref::decodeFields(
      r.body,
      {{"code", FieldType::string}, {"verifier", FieldType::string}, {"device", FieldType::string}},
      false);
  CHECK(ok == expected.ok, std::string(ok ? "exchange body read, should fail: "
                                          : "exchange body refused, should read: ") +
                               r.body);
  if (!ok) return;
  checkString(expected.fields[0], code, "code", r.body);
  checkString(expected.fields[1], verifier, "verifier", r.body);
  checkString(expected.fields[2], device, "device", r.body);
}

void settingsShape(const vantrelle::Request& r) {
  json::RawJson document;
  std::string device;
  const bool ok = vantrelle::readJSON(r, {{"document", &document}, {"device", &device}},
                                      vantrelle::kSettingsBodyLimit)
                      .has_value();
  if (r.body.size() > vantrelle::kSettingsBodyLimit) {
    CHECK(!ok, "a settings body over the limit was read");
    return;
  }
  const fuzzref::Decoded expected = fuzzref::decodeFields(
      r.body, {{"document", FieldType::raw}, {"device", FieldType::string}}, false);
  CHECK(ok == expected.ok, std::string(ok ? "settings body read, should fail: "
                                          : "settings body refused, should read: ") +
                               r.body);
  if (!ok) return;
  CHECK(document.present == expected.fields[0].set, "document presence for: " + r.body);
  CHECK(document.text == expected.fields[0].text, "document text for: " + r.body);
  checkString(expected.fields[1], device, "device", r.body);
  if (!document.present) return;

  const auto docEvents = fuzzref::parse(document.text);
  CHECK(docEvents.has_value(), "the document member is not one JSON value: " + document.text);
  const bool object = (*docEvents)[0].kind == fuzzref::Kind::object_begin;
  CHECK(json::isObject(document.text) == object, "isObject disagrees on: " + document.text);
  if (!object) return;

  // What the settings read answers for this document: its own object with the document
  // written from its stored text.
  json::Writer out;
  out.beginObject().key("device").string(device).key("document").raw(document.text);
  out.key("version").integer(1).endObject();
  const auto answer = fuzzref::parse(out.text());
  CHECK(answer.has_value(), "the settings answer is not JSON: " + out.text());
  std::string device2;
  json::RawJson document2;
  CHECK(json::decodeObject(out.text(), {{"device", &device2}, {"document", &document2}})
            .has_value(),
        "the settings answer does not decode: " + out.text());
  CHECK(device2 == fuzzref::sanitizeUtf8(device), "device did not survive writing: " + out.text());
  CHECK(document2.text == json::compact(document.text),
        "the answer's document is not the compacted document: " + out.text());
  const auto stored = fuzzref::parse(document2.text);
  CHECK(stored.has_value() && stored->size() == docEvents->size(),
        "the answer's document lost values: " + out.text());
  for (std::size_t k = 0; k < stored->size(); ++k) {
    CHECK((*stored)[k].kind == (*docEvents)[k].kind && (*stored)[k].text == (*docEvents)[k].text,
          "the answer's document changed a value: " + out.text());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vantrelle::Request r;
  r.method = "POST";
  r.body.assign(reinterpret_cast<const char*>(data), size);
  exchangeShape(r);
  settingsShape(r);
  return 0;
}
