#include "http/http.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace vantrelle {

bool equalsIgnoreCase(std::string_view a, std::string_view b) { return text::equalAsciiFold(a, b); }

namespace {
std::optional<std::string_view> find(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (equalsIgnoreCase(h.name, name)) return h.value;
  }
  return std::nullopt;
}
}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
  return find(headers, name);
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  return find(headers, name);
}

void Response::set(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const Header& h) { return equalsIgnoreCase(h.name, name); });
  // An answer carries a handful of fields: room for them at once, not one regrowth each.
  if (headers.capacity() == 0) headers.reserve(8);
  headers.push_back(Header{std::string(name), std::move(value)});
}

}  // namespace vantrelle
