/*
 * Reads what handlers need from a request: its media type, a preference from the Prefer headers,
 * and a JSON body within a size limit. The header helpers work on views into the request and
 * respect quoted strings, so a separator inside quotes does not split a value.
 */
#include "api/request.hpp"

#include "api/answers.hpp"
#include "core/text.hpp"

namespace vantrelle {

namespace {

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The end of the element of a comma- or semicolon-separated list that starts `s`: the first
// `separator` outside a quoted string.
std::size_t elementEnd(std::string_view s, char separator) {
  bool quoted = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escaped character is skipped whole, so \" does not close the string.
    if (quoted && s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      quoted = !quoted;
    } else if (!quoted && s[i] == separator) {
      return i;
    }
  }
  // With no separator left, or a quote never closed, the element runs to the end.
  return s.size();
}

std::string unquote(std::string_view value) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
  std::string out;
  for (std::size_t i = 1; i + 1 < value.size(); ++i) {
    // A backslash right before the closing quote escapes nothing and is kept.
    if (value[i] == '\\' && i + 2 < value.size()) ++i;
    out += value[i];
  }
  return out;
}

}  // namespace

bool hasMediaType(const Request& r, std::string_view type) {
  const std::optional<std::string_view> field = r.header("Content-Type");
  return field && equalsIgnoreCase(trimOWS(field->substr(0, field->find(';'))), type);
}

// The first match across all Prefer headers wins. A name without "=" gives an empty string, while
// nullopt means it was not sent.
std::optional<std::string> preference(const Request& r, std::string_view name) {
  for (const Header& h : r.headers) {
    if (!equalsIgnoreCase(h.name, "Prefer")) continue;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      const std::size_t end = elementEnd(rest, ',');
      // A preference's parameters follow its first ";" and are not looked at.
      const std::string_view element = rest.substr(0, end);
      const std::string_view pair = element.substr(0, elementEnd(element, ';'));
      // The last element has no comma after it, so the step is capped at what remains.
      rest.remove_prefix(std::min(end + 1, rest.size()));
      const std::size_t equals = pair.find('=');
      if (!equalsIgnoreCase(trimOWS(pair.substr(0, equals)), name)) continue;
      if (equals == std::string_view::npos) return std::string();
      return unquote(trimOWS(pair.substr(equals + 1)));
    }
  }
  return std::nullopt;
}

Status readJSON(const Request& r, std::initializer_list<json::Field> fields, std::size_t limit) {
  // Size is checked before parsing; a body of exactly the limit is still accepted.
  if (r.bodyTooLarge || r.body.size() > limit) {
    return fail(ErrorKind::invalid, std::string(kBodyTooLarge));
  }
  return json::decodeObject(r.body, fields);
}

}  // namespace vantrelle
