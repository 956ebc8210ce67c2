// The merge of a small patch into a stored settings document, alone: the part of a PATCH that
// the store thread spends outside SQLite. Documents are shaped as bench/run.sh seeds them (a
// few typed members, then many short string members), stored compact as a PATCH leaves them,
// or spaced out as a PUT may have stored them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "core/merge_patch.hpp"

namespace vantrelle {
namespace {

std::string makeDocument(std::size_t size, bool spaced) {
  const char* sep = spaced ? ", " : ",";
  const char* colon = spaced ? ": " : ":";
  std::string doc = std::string("{\"theme\"") + colon + "\"dark\"" + sep + "\"fontSize\"" + colon +
                    "14" + sep + "\"sidebar\"" + colon + "{\"visible\"" + colon + "true" + sep +
                    "\"width\"" + colon + "280}";
  const std::string value(40, 'v');
  for (int i = 0; doc.size() + 60 < size; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "k%05d", i);
    doc += sep;
    doc += '"';
    doc += key;
    doc += '"';
    doc += colon;
    doc += '"' + value + '"';
  }
  doc += '}';
  return doc;
}

void merge(benchmark::State& state, std::size_t size, bool spaced, const std::string& patch) {
  const std::string document = makeDocument(size, spaced);
  for (auto _ : state) {
    auto merged = json::mergePatch(document, patch);
    if (!merged) {
      std::cerr << merged.error().message << '\n';
      std::abort();
    }
    benchmark::DoNotOptimize(merged->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document.size()));
}

// A key the document lacks (it goes at the end), the first member set to a value of the same
// length (bench/run.sh's patch), one in the middle replaced (a name beginning as every other
// does), and a member of a nested object.
void NewKey1K(benchmark::State& s) { merge(s, 1024, false, R"({"bench":17})"); }
void NewKey64K(benchmark::State& s) { merge(s, 65000, false, R"({"bench":17})"); }
void FirstKey64K(benchmark::State& s) { merge(s, 65000, false, R"({"theme":"0001"})"); }
void MiddleKey64K(benchmark::State& s) { merge(s, 65000, false, R"({"k00500":"w"})"); }
void NestedKey64K(benchmark::State& s) { merge(s, 65000, false, R"({"sidebar":{"width":300}})"); }
void NewKeySpaced64K(benchmark::State& s) { merge(s, 65000, true, R"({"bench":17})"); }

BENCHMARK(NewKey1K)->MinTime(0.5)->Unit(benchmark::kMicrosecond);
BENCHMARK(NewKey64K)->MinTime(0.5)->Unit(benchmark::kMicrosecond);
BENCHMARK(FirstKey64K)->MinTime(0.5)->Unit(benchmark::kMicrosecond);
BENCHMARK(MiddleKey64K)->MinTime(0.5)->Unit(benchmark::kMicrosecond);
BENCHMARK(NestedKey64K)->MinTime(0.5)->Unit(benchmark::kMicrosecond);
BENCHMARK(NewKeySpaced64K)->MinTime(0.5)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vantrelle

BENCHMARK_MAIN();
