// The value of one query parameter of a URL the service or a fake provider sent, form-decoded
// ("+" as a space, %XX escapes), as a browser or an app reads it; empty when it is absent.
#pragma once

#include <string>
#include <string_view>

#include "core/url_codec.hpp"

namespace vantrelle::test {

inline std::string queryParam(std::string_view url, std::string_view name) {
  const std::size_t question = url.find('?');
  if (question == std::string_view::npos) return {};
  std::string_view query = url.substr(question + 1);
  query = query.substr(0, query.find('#'));
  Form form;
  parsePairs(query, form, /*strict=*/false);
  return firstValue(form, std::string(name));
}

}  // namespace vantrelle::test
