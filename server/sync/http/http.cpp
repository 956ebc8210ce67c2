/*
 * Decodes percent escapes and looks up or replaces headers by name. Header lookup returns the
 * first match as a view into the list's own storage, which a later change to that list can
 * invalidate, while replacing removes every match and appends the new header at the end.
 */
#include "http/http.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace vantrelle {

bool equalsIgnoreCase(std::string_view a, std::string_view b) { return text::equalAsciiFold(a, b); }

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string_view> find(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (equalsIgnoreCase(h.name, name)) return h.value;
  }
  return std::nullopt;
}
}  // namespace

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plusIsSpace) {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else {
      // Both digits must exist: "%4" has size 2, and 0 + 2 >= 2 rejects it.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hexValue(text[i + 1]);
      const int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For %2F this is 2 * 16 + 15 = 47, a slash. The output is not scanned again, so %2541
      // becomes %41.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
  }
  return out;
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  return find(headers, name);
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  return find(headers, name);
}

void Response::set(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const Header& h) { return equalsIgnoreCase(h.name, name); });
  headers.push_back(Header{std::string(name), std::move(value)});
}

}  // namespace vantrelle
