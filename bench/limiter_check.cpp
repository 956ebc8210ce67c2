// What one sign-in limiter check costs: the in-memory Limiter, and the shared limiter of the
// PostgreSQL store (Store::AdmitHit) called directly on one thread (a round trip and the
// upsert), then through the StoreQueue by many waiters at once, as the Server awaits it. A
// one-statement read (GetUser), alone and through the same queue, is measured beside it for
// scale.
//   limiter_check --db postgresql://... [--checks N] [--waiters N] [--pool N]
// Prints one line per figure: "limiter kind=K checks=N seconds=T us_per_check=U".
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "api/limiter.hpp"
#include "store/postgres.hpp"
#include "store/store.hpp"
#include "store/store_queue.hpp"

namespace vantrelle::bench {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "limiter_check: %s\n", what.c_str());
  std::exit(1);
}

void report(const char* kind, long checks, Clock::duration took) {
  const double seconds = std::chrono::duration<double>(took).count();
  std::printf("limiter kind=%s checks=%ld seconds=%.3f us_per_check=%.2f\n", kind, checks, seconds,
              seconds * 1e6 / static_cast<double>(checks));
}

// Keys of many clients, each under its budget for the whole run, so every check is admitted
// and writes (the costlier path).
std::string keyOf(long i, long clients) { return "198.51." + std::to_string(i % clients); }

int run(int argc, char** argv) {
  std::string db;
  long checks = 20000;
  long waiters = 64;
  std::size_t pool = 8;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--db")
      db = argv[i + 1];
    else if (flag == "--checks")
      checks = std::atol(argv[i + 1]);
    else if (flag == "--waiters")
      waiters = std::atol(argv[i + 1]);
    else if (flag == "--pool")
      pool = static_cast<std::size_t>(std::atol(argv[i + 1]));
    else
      die("unknown flag " + flag);
  }
  if (db.empty() || checks < 1 || waiters < 1) die("usage: --db URI [--checks N] [--waiters N]");
  const long clients = checks;  // one hit per client key: never refused

  {
    Limiter limiter(kSignInHits, kSignInWindow);
    const auto began = Clock::now();
    for (long i = 0; i < checks; ++i) {
      if (!limiter.allow(keyOf(i, 9000))) die("memory limiter refused");
    }
    report("memory", checks, Clock::now() - began);
  }

  auto opened = OpenPostgresStore(db, {}, PostgresOptions{.poolSize = pool});
  if (!opened) die(opened.error().message);
  Store& store = **opened;
  // Keys of this run only, so that runs within a window of each other do not share budgets.
  const std::string run =
      std::to_string(std::chrono::system_clock::now().time_since_epoch().count() % 1'000'000'000) +
      "-";
  {
    const long n = std::min(checks, 5000L);
    const auto began = Clock::now();
    for (long i = 0; i < n; ++i) {
      auto hit = store.AdmitHit(run + keyOf(i, clients), kSignInHits, kSignInWindow);
      if (!hit || !hit->allowed) die("direct check failed");
    }
    report("postgres-direct-1-thread", n, Clock::now() - began);
  }

  auto user = store.UpsertUser(Identity{"github", "bench", "", false, "", ""});
  if (!user) die(user.error().message);
  {
    const long n = std::min(checks, 5000L);
    const auto began = Clock::now();
    for (long i = 0; i < n; ++i) {
      if (!store.GetUser(user->ID)) die("direct read failed");
    }
    report("postgres-direct-getuser-1-thread", n, Clock::now() - began);
  }
  StoreQueue queue(store);
  // `waiters` threads, each awaiting one operation at a time: as many requests at once.
  auto throughQueue = [&](const char* kind, auto op) {
    std::atomic<long> next{0};
    const auto began = Clock::now();
    std::vector<std::jthread> threads;
    for (long t = 0; t < waiters; ++t) {
      threads.emplace_back([&] {
        for (long i = next++; i < checks; i = next++) {
          if (!op(i)) die(std::string(kind) + " failed");
        }
      });
    }
    threads.clear();
    report(kind, checks, Clock::now() - began);
  };
  throughQueue("postgres-queue-check", [&](long i) {
    const std::string key = run + "q" + std::to_string(i);
    auto hit =
        queue.writeSync([&key](Store& s) { return s.AdmitHit(key, kSignInHits, kSignInWindow); });
    return hit && hit->allowed;
  });
  throughQueue("postgres-queue-getuser", [&](long) {
    auto got = queue.readSync([&](Store& s) { return s.GetUser(user->ID); });
    return got.has_value();
  });
  (void)queue.close();
  return 0;
}

}  // namespace
}  // namespace vantrelle::bench

int main(int argc, char** argv) { return vantrelle::bench::run(argc, argv); }
