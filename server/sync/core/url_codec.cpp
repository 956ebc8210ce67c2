#include "core/url_codec.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace vantrelle {

namespace urls = boost::urls;

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
  const auto escaped = urls::make_pct_string_view(text);
  if (!escaped) return std::nullopt;
  return escaped->decode(urls::encoding_opts(plusIsSpace));
}

bool parsePairs(std::string_view text, Form& form, bool strict) {
  // Split by hand rather than with Boost.URL's query parser: that one refuses characters a
  // query may not hold unescaped (a space, a quote), which clients send and the service takes.
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const auto name = percentDecode(pair.substr(0, eq), true);
    const auto value = percentDecode(
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    if (!name || !value) {
      if (strict) return false;
      continue;
    }
    form[*name].push_back(*value);
  }
  return true;
}

std::string firstValue(const Form& form, const std::string& name) {
  const auto it = form.find(name);
  return it == form.end() || it->second.empty() ? std::string() : it->second.front();
}

std::string formEscape(std::string_view text) {
  // Upper-case hex, and with space as "+" the "+" itself escaped.
  return urls::encode(text, urls::unreserved_chars, urls::encoding_opts(true));
}

std::string encodeForm(const Form& form) {
  std::string out;
  for (const auto& [name, values] : form) {
    const std::string escapedName = formEscape(name);
    for (const auto& value : values) {
      if (!out.empty()) out.push_back('&');
      out += escapedName;
      out.push_back('=');
      out += formEscape(value);
    }
  }
  return out;
}

}  // namespace vantrelle
