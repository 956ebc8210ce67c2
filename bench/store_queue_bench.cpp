// Settings writes of many concurrent writers through the store thread: group commit against
// one commit per write (the queue with a batch limit of one), and against the store written
// bare from one thread in autocommit mode (one fsync per write, no queue), so the effect of
// grouping reads as a ratio. Each writer is a thread of its own writing its own user's
// document in a closed loop, as a connection with one request at a time does.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.hpp"
#include "store/store.hpp"
#include "store/store_queue.hpp"

namespace vantrelle {
namespace {

constexpr int kWritesPerWriter = 40;
const std::string kDocument(1024, 'x');

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "store_queue_bench: %s\n", what.c_str());
  std::exit(1);
}

// A fresh database file on the disk the service would use (not a tmpfs), with `users` users.
struct Seeded {
  std::filesystem::path dir = std::filesystem::current_path() /
                              ("store_queue_bench-" + std::to_string(::getpid()));
  std::unique_ptr<Store> store;
  std::vector<std::string> users;

  explicit Seeded(int count) {
    std::filesystem::create_directories(dir);
    auto opened = OpenStore((dir / "sync.db").string());
    if (!opened) die(opened.error().message);
    store = std::move(*opened);
    for (int i = 0; i < count; ++i) {
      auto user = store->UpsertUser(Identity{"github", std::to_string(i), "", false, "", ""});
      if (!user) die(user.error().message);
      users.push_back(user->ID);
    }
  }
  ~Seeded() {
    store.reset();
    std::filesystem::remove_all(dir);
  }
};

// Args: writers, batch limit.
void BM_QueuedWrites(benchmark::State& state) {
  const int writers = static_cast<int>(state.range(0));
  Seeded seeded(writers);
  StoreQueue queue(*seeded.store, {.maxBatch = static_cast<std::size_t>(state.range(1))});
  for (auto _ : state) {
    std::atomic<int> failed{0};
    std::vector<std::jthread> threads;
    for (int w = 0; w < writers; ++w) {
      threads.emplace_back([&, w] {
        for (int i = 0; i < kWritesPerWriter; ++i) {
          auto put = queue.writeSync([&](Store& s) {
            return s.PutSettings(seeded.users[w], kDocument, "phone");
          });
          if (!put) ++failed;
        }
      });
    }
    threads.clear();
    if (failed) state.SkipWithError("a write failed");
  }
  state.SetItemsProcessed(state.iterations() * writers * kWritesPerWriter);
  state.counters["writes/commit"] =
      static_cast<double>(queue.batchedWrites()) / static_cast<double>(queue.batches());
}
BENCHMARK(BM_QueuedWrites)->Args({64, 1})->Args({64, kMaxBatch})->UseRealTime()->Unit(benchmark::kMillisecond);

// The ceiling of one commit per write: the same writes one after another on one thread.
void BM_BareWrites(benchmark::State& state) {
  const int writers = static_cast<int>(state.range(0));
  Seeded seeded(writers);
  for (auto _ : state) {
    for (int i = 0; i < kWritesPerWriter; ++i) {
      for (int w = 0; w < writers; ++w) {
        if (!seeded.store->PutSettings(seeded.users[w], kDocument, "phone")) {
          state.SkipWithError("a write failed");
        }
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * writers * kWritesPerWriter);
}
BENCHMARK(BM_BareWrites)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantrelle

BENCHMARK_MAIN();
