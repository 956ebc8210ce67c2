// The ceiling of the signed-in HTTP scenarios: the statements one request runs, bare through
// the SQLite C API in one loop on one connection, over the seeded users in turn. Prints one
// machine-readable line, "ceiling scenario=S group=G ops=N seconds=T ops_per_s=R".
//   sql_ceiling --db PATH --tokens FILE --scenario me|settings|put [--document FILE]
//               [--group N] [--warmup SECONDS] [--duration SECONDS] [--max-ops N]
// With --group N (1: one at a time, the default) the statements of N requests run as the store
// thread runs the requests that wait together: reads in one read transaction, writes in one
// BEGIN IMMEDIATE ... COMMIT with a savepoint each, so one sync of the log per N writes.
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
  long group = 1;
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
    else if (flag == "--group") group = std::stol(value);
    else die("unknown option " + std::string(flag));
  }
  if (db.empty() || tokensPath.empty() ||
      (scenario != "me" && scenario != "settings" && scenario != "put") ||
      (scenario == "put" && documentPath.empty()) || duration <= 0 || warmup < 0 || maxOps <= 0 || group < 1 || group > 100'000) {
    std::cerr << "usage: sql_ceiling --db PATH --tokens FILE --scenario me|settings|put "
                 "[--document FILE] [--group N] [--warmup SECONDS] [--duration SECONDS] [--max-ops N]\n";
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

  // Hashed before the loop, as the service hashes a token before its look-up reaches the
  // store thread.
  std::vector<std::string> hashes;
  hashes.reserve(tokens.size());
  for (const std::string& token : tokens) hashes.push_back(hashToken(token));
  BareSql bare(db);
  using Clock = std::chrono::steady_clock;
  std::int64_t sink = 0;
  std::size_t next = 0;
  const bool writes = scenario == "put";
  auto one = [&] {
    BareUser user = bare.userForToken(hashes[next++ % hashes.size()]);
    if (scenario == "settings") {
      sink += bare.getSettings(user.ID).Version;
    } else if (writes) {
      sink += bare.putSettings(user.ID, document, "bench").Version;
    } else {
      sink += static_cast<std::int64_t>(user.Providers.size());
    }
  };
  // Bounded twice: by the deadline (looked at between groups, and every 16 operations one at a
  // time) and by the count. A group is always whole, so a grouped run may pass --max-ops by
  // less than one group.
  const long checkEvery = group > 1 ? group : 16;
  auto loop = [&](double forSeconds) {
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(forSeconds));
    long ops = 0;
    while (ops < maxOps && (ops % checkEvery != 0 || Clock::now() < until)) {
      if (group == 1) {
        one();
        ++ops;
        continue;
      }
      if (writes) bare.beginWrite();
      else bare.beginRead();
      for (long i = 0; i < group; ++i) {
        if (writes) bare.savepoint();
        one();
        if (writes) bare.release();
      }
      bare.commit();
      ops += group;
    }
    return ops;
  };
  // Unmeasured, as the HTTP runs have theirs: the page cache and the log file settle first.
  if (warmup > 0) loop(warmup);
  const auto start = Clock::now();
  const long ops = loop(duration);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::cout << "ceiling scenario=" << scenario << " group=" << group << " ops=" << ops << " seconds=" << seconds
            << " ops_per_s=" << static_cast<long>(static_cast<double>(ops) / seconds)
            << (sink < 0 ? " impossible" : "") << "\n";
  return 0;
}

}  // namespace
}  // namespace vantrelle::bench

int main(int argc, char** argv) { return vantrelle::bench::run(argc, argv); }
