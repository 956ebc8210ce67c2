// The percent encoding of URLs and of application/x-www-form-urlencoded text, both ways: path
// segments and query or form pairs decoded, authorization URLs and POST bodies encoded. The
// escapes themselves are Boost.URL's; what this adds is the service's form rules.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrelle {

// Form parameters: names in ascending byte order, each with its values in insertion order.
using Form = std::map<std::string, std::vector<std::string>>;

// Decodes "%XX" escapes (and, in query and form text, "+" as a space). nullopt when a "%" is
// not followed by two hexadecimal digits.
[[nodiscard]] std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace);

// Adds the pairs of `text` ("a=1&b=2", a query or a form body, percent-decoded with "+" as a
// space) to `form`, after the values already there. Strict parsing stops at the first
// undecodable pair and fails; lenient parsing skips it.
bool parsePairs(std::string_view text, Form& form, bool strict);
// The first value of `name`; empty when there is none.
[[nodiscard]] std::string firstValue(const Form& form, const std::string& name);

// The form encoding of authorization URLs and POST bodies: names sorted, "name=value" pairs
// joined by "&", letters, digits and -_.~ kept, space as "+", every other byte as %XX.
[[nodiscard]] std::string encodeForm(const Form& form);
// One name or value in that encoding.
[[nodiscard]] std::string formEscape(std::string_view text);

}  // namespace vantrelle
