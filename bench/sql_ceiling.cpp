// The ceiling of the signed-in HTTP scenarios: the statements one request runs, bare through
// the SQLite C API in one loop on one connection, over the seeded users in turn. Prints one
// machine-readable line, "ceiling scenario=S ops=N seconds=T ops_per_s=R".
//   sql_ceiling --db PATH --tokens FILE --scenario me|settings|put [--document FILE]
//               [--warmup SECONDS] [--duration SECONDS] [--max-ops N]
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bare_sql.hpp"

namespace vantrelle::bench {
namespace {

int run(int argc, char** argv) {
  std::string db, tokensPath, documentPath, scenario;
  double duration = 5;
  double warmup = 0;
  long maxOps = 50'000'000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--db") db = value;
    else if (flag == "--tokens") tokensPath = value;
    else if (flag == "--document") documentPath = value;
    else if (flag == "--scenario") scenario = value;
    else if (flag == "--duration") duration = std::stod(value);
    else if (flag == "--warmup") warmup = std::stod(value);
    else if (flag == "--max-ops") maxOps = std::stol(value);
    else die("unknown option " + std::string(flag));
  }
  if (db.empty() || tokensPath.empty() ||
      (scenario != "me" && scenario != "settings" && scenario != "put") ||
      (scenario == "put" && documentPath.empty()) || duration <= 0 || warmup < 0 || maxOps <= 0) {
    std::cerr << "usage: sql_ceiling --db PATH --tokens FILE --scenario me|settings|put "
                 "[--document FILE] [--warmup SECONDS] [--duration SECONDS] [--max-ops N]\n";
    return 2;
  }
  std::vector<std::string> tokens;
  {
    std::ifstream in(tokensPath);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) tokens.push_back(line);
    }
  }
  if (tokens.empty()) die("no tokens in " + tokensPath);
  std::string document;
  if (!documentPath.empty()) {
    std::ifstream in(documentPath);
    std::stringstream all;
    all << in.rdbuf();
    document = all.str();
  }

  BareSql bare(db);
  using Clock = std::chrono::steady_clock;
  std::int64_t sink = 0;
  std::size_t next = 0;
  // Bounded twice: by the deadline (looked at every 16 operations) and by the count.
  auto loop = [&](double forSeconds) {
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(forSeconds));
    long ops = 0;
    while (ops < maxOps && (ops % 16 != 0 || Clock::now() < until)) {
      const std::string& token = tokens[next++ % tokens.size()];
      BareUser user = bare.userForToken(token);
      if (scenario == "settings") {
        sink += bare.getSettings(user.ID).Version;
      } else if (scenario == "put") {
        sink += bare.putSettings(user.ID, document, "bench").Version;
      } else {
        sink += static_cast<std::int64_t>(user.Providers.size());
      }
      ++ops;
    }
    return ops;
  };
  // Unmeasured, as the HTTP runs have theirs: the page cache and the log file settle first.
  if (warmup > 0) loop(warmup);
  const auto start = Clock::now();
  const long ops = loop(duration);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::cout << "ceiling scenario=" << scenario << " ops=" << ops << " seconds=" << seconds
            << " ops_per_s=" << static_cast<long>(static_cast<double>(ops) / seconds)
            << (sink < 0 ? " impossible" : "") << "\n";
  return 0;
}

}  // namespace
}  // namespace vantrelle::bench

int main(int argc, char** argv) { return vantrelle::bench::run(argc, argv); }
