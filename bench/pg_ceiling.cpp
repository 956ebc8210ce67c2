// The ceiling of the signed-in HTTP scenarios on PostgreSQL: the statements one request runs
// (the PostgreSQL store's own texts, from store/postgres_sql.hpp), bare through libpq on
// as many connections as the service's pool, each connection its own thread. A connection takes
// a group of requests at a time and sends each statement of the group's requests in one
// pipeline: the token lookups, then, once their user ids are known, the settings reads or
// writes; so the ceiling pays one round trip per statement kind of a group, not per request.
// Prints one machine-readable line, "ceiling scenario=S ops=N seconds=T ops_per_s=R".
//   pg_ceiling --db URI --tokens FILE --scenario me|settings|put [--document FILE]
//              [--connections N] [--group N] [--warmup SECONDS] [--duration SECONDS]
//              [--max-ops N]
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.hpp"
#include "store/postgres_sql.hpp"

namespace vantrelle::bench {
namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

std::int64_t unixNow() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
      .time_since_epoch()
      .count();
}

using postgres_sql::kPutSettings;
using postgres_sql::kSelectSettings;
using postgres_sql::kSessionUser;
using postgres_sql::kTouchSession;

// One connection in pipeline mode with the statements prepared.
class Pipeline {
 public:
  explicit Pipeline(const std::string& uri) : conn_(PQconnectdb(uri.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) die(PQerrorMessage(conn_));
    const char* names[] = {"user", "touch", "get", "put"};
    const char* texts[] = {kSessionUser, kTouchSession, kSelectSettings, kPutSettings};
    for (int i = 0; i < 4; ++i) {
      PGresult* prepared = PQprepare(conn_, names[i], texts[i], 0, nullptr);
      if (PQresultStatus(prepared) != PGRES_COMMAND_OK) die(PQerrorMessage(conn_));
      PQclear(prepared);
    }
    if (!PQenterPipelineMode(conn_)) die(PQerrorMessage(conn_));
  }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  ~Pipeline() { PQfinish(conn_); }

  void send(const char* name, const std::vector<const char*>& values) {
    if (!PQsendQueryPrepared(conn_, name, static_cast<int>(values.size()), values.data(), nullptr,
                             nullptr, 0)) {
      die(PQerrorMessage(conn_));
    }
    ++sent_;
  }

  // Ends the pipeline's batch and reads one answer per statement sent, in order.
  template <class Row>
  void collect(Row&& row) {
    if (!PQpipelineSync(conn_)) die(PQerrorMessage(conn_));
    for (int i = 0; i < sent_; ++i) {
      PGresult* result = PQgetResult(conn_);
      const auto status = PQresultStatus(result);
      if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        die(PQresultErrorMessage(result));
      }
      row(i, result);
      PQclear(result);
      if (PQgetResult(conn_) != nullptr) die("more than one answer to a statement");
    }
    PGresult* sync = PQgetResult(conn_);
    if (PQresultStatus(sync) != PGRES_PIPELINE_SYNC) die("the pipeline did not end");
    PQclear(sync);
    sent_ = 0;
  }

 private:
  PGconn* conn_;
  int sent_ = 0;
};

int run(int argc, char** argv) {
  std::string db, tokensPath, documentPath, scenario;
  double duration = 5;
  double warmup = 0;
  long maxOps = 50'000'000;
  int connections = 8;
  int group = 8;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--db") db = value;
    else if (flag == "--tokens") tokensPath = value;
    else if (flag == "--document") documentPath = value;
    else if (flag == "--scenario") scenario = value;
    else if (flag == "--connections") connections = std::stoi(value);
    else if (flag == "--group") group = std::stoi(value);
    else if (flag == "--duration") duration = std::stod(value);
    else if (flag == "--warmup") warmup = std::stod(value);
    else if (flag == "--max-ops") maxOps = std::stol(value);
    else die("unknown option " + std::string(flag));
  }
  if (db.empty() || tokensPath.empty() ||
      (scenario != "me" && scenario != "settings" && scenario != "put") ||
      (scenario == "put" && documentPath.empty()) || duration <= 0 || warmup < 0 || maxOps <= 0 ||
      connections < 1 || group < 1) {
    std::cerr << "usage: pg_ceiling --db URI --tokens FILE --scenario me|settings|put "
                 "[--document FILE] [--connections N] [--group N] [--warmup SECONDS] "
                 "[--duration SECONDS] [--max-ops N]\n";
    return 2;
  }
  std::vector<std::string> hashes;
  {
    std::ifstream in(tokensPath);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) hashes.push_back(hashToken(line));
    }
  }
  if (hashes.empty()) die("no tokens in " + tokensPath);
  std::string document;
  if (!documentPath.empty()) {
    std::ifstream in(documentPath);
    std::stringstream all;
    all << in.rdbuf();
    document = all.str();
  }

  using Clock = std::chrono::steady_clock;
  std::atomic<long> total{0};
  std::atomic<std::int64_t> sink{0};
  // Each connection walks the users from its own offset; bounded by the deadline (looked at
  // every group) and by its share of the count.
  auto loop = [&](double forSeconds, bool counted) {
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(forSeconds));
    std::vector<std::jthread> threads;
    for (int c = 0; c < connections; ++c) {
      threads.emplace_back([&, c] {
        Pipeline pipe(db);
        std::size_t next = static_cast<std::size_t>(c) * hashes.size() / connections;
        const long share = maxOps / connections + 1;
        long ops = 0;
        std::vector<const std::string*> batch(static_cast<std::size_t>(group));
        std::vector<std::string> users(static_cast<std::size_t>(group));
        std::int64_t seen = 0;
        while (ops < share && Clock::now() < until) {
          const std::string now = std::to_string(unixNow());
          for (auto& hash : batch) {
            hash = &hashes[next++ % hashes.size()];
            pipe.send("user", {hash->c_str()});
          }
          std::vector<int> due;
          pipe.collect([&](int i, PGresult* rows) {
            if (PQntuples(rows) == 0) die("no session for a seeded token");
            users[static_cast<std::size_t>(i)] = PQgetvalue(rows, 0, 1);
            seen += PQntuples(rows);
            if (unixNow() - std::strtoll(PQgetvalue(rows, 0, 0), nullptr, 10) > 3600) {
              due.push_back(i);
            }
          });
          for (const int i : due) pipe.send("touch", {now.c_str(), batch[i]->c_str()});
          for (const std::string& user : users) {
            if (scenario == "settings") {
              pipe.send("get", {user.c_str()});
            } else if (scenario == "put") {
              pipe.send("put", {user.c_str(), document.c_str(), "bench", now.c_str()});
            }
          }
          pipe.collect([&](int, PGresult* rows) { seen += PQntuples(rows); });
          ops += group;
        }
        sink += seen;
        if (counted) total += ops;
      });
    }
  };
  // Unmeasured, as the HTTP runs have theirs.
  if (warmup > 0) loop(warmup, false);
  const auto start = Clock::now();
  loop(duration, true);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long ops = total.load();
  std::cout << "ceiling scenario=" << scenario << " ops=" << ops << " seconds=" << seconds
            << " ops_per_s=" << static_cast<long>(static_cast<double>(ops) / seconds)
            << (sink < 0 ? " impossible" : "") << "\n";
  return 0;
}

}  // namespace
}  // namespace vantrelle::bench

int main(int argc, char** argv) { return vantrelle::bench::run(argc, argv); }
