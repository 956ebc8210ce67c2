// Reads the Prometheus text format back for tests: the value of each sample line, by its
// series ("name{label=\"value\",...}" as written, labels in name order), and each family's type.
#pragma once

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace test {

struct Scrape {
  std::map<std::string, double> samples;
  std::map<std::string, std::string> types;  // family name -> "counter", "gauge", ...

  explicit Scrape(std::string_view text) {
    std::istringstream in{std::string(text)};
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("# TYPE ")) {
        const std::string rest = line.substr(7);
        const std::size_t blank = rest.find(' ');
        types[rest.substr(0, blank)] = rest.substr(blank + 1);
      } else if (!line.empty() && line.front() != '#') {
        const std::size_t blank = line.rfind(' ');
        samples[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
      }
    }
  }

  [[nodiscard]] std::optional<double> value(const std::string& series) const {
    const auto it = samples.find(series);
    if (it == samples.end()) return std::nullopt;
    return it->second;
  }
  // The sample's value, 0 when the series is absent (a child not made yet counts nothing).
  [[nodiscard]] double count(const std::string& series) const { return value(series).value_or(0); }
};

}  // namespace test
