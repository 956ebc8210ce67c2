// The store's cost per signed-in request (resolve the bearer token, then read or write the
// settings document) against the same SQL run bare through the SQLite C API, so the store's
// own overhead reads as a ratio. Both sides use a file set up the same way (the store's schema,
// the same pragmas, the same rows), the same statements, and return the same records.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bare_sql.hpp"
#include "core/crypto.hpp"
#include "store/store.hpp"

namespace vantrelle {
namespace {

constexpr const char* kDocument =
    R"({"theme":"dark","fontSize":14,"sidebar":{"visible":true,"width":280},)"
    R"("recent":["alpha","beta","gamma","delta"],"shortcuts":{"save":"Ctrl+S","find":"Ctrl+F"}})";

using bench::die;

// One database file with one signed-in user who has written a settings document.
struct Seeded {
  std::string path;
  std::unique_ptr<Store> store;
  std::string userID;
  std::string token;

  explicit Seeded(const std::filesystem::path& file) : path(file.string()) {
    auto opened = OpenStore(path);
    if (!opened) die(opened.error().message);
    store = std::move(*opened);
    auto user = store->UpsertUser(
        Identity{"github", "4711", "ann@example.com", true, "Ann", "https://example.com/a.png"});
    if (!user) die(user.error().message);
    userID = user->ID;
    auto session = store->CreateSession(userID, "phone");
    if (!session) die(session.error().message);
    token = *session;
    if (auto put = store->PutSettings(userID, kDocument, "phone"); !put) {
      die(put.error().message);
    }
    // Both sides start from a closed, checkpointed file and open it afresh.
    if (auto closed = store->Close(); !closed) die(closed.error().message);
    store.reset();
  }
};

struct StoreSide : Seeded {
  using Seeded::Seeded;
  std::unique_ptr<Store> reopened = [this] {
    auto opened = OpenStore(path);
    if (!opened) die(opened.error().message);
    return std::move(*opened);
  }();
};

struct Files {
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("vantrelle-store-bench-" + std::to_string(::getpid()));
  Files() { std::filesystem::create_directories(dir); }
  ~Files() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

Files& files() {
  static Files instance;
  return instance;
}

StoreSide& storeSide() {
  static StoreSide seeded(files().dir / "store.db");
  return seeded;
}

// The same statements, prepared once on a connection opened with the store's flags and
// pragmas, bound and read by hand.
class Bare {
 public:
  Bare() : seeded_(files().dir / "bare.db"), sql_(seeded_.path) {}

  const std::string& token() const { return seeded_.token; }
  // Hashed here, as the store side's TokenHash::of is, so both sides hash each time.
  bench::BareUser userForToken(const std::string& token) {
    return sql_.userForToken(hashToken(token));
  }
  bench::BareSettings getSettings(const std::string& userID) { return sql_.getSettings(userID); }
  void beginRead() { sql_.beginRead(); }
  void commit() { sql_.commit(); }
  bench::BareSettings putSettings(const std::string& userID, std::string_view document,
                                  std::string_view device) {
    return sql_.putSettings(userID, document, device);
  }

 private:
  Seeded seeded_;
  bench::BareSql sql_;
};

Bare& bareSide() {
  static Bare bare;
  return bare;
}

void StoreReadSettings(benchmark::State& state) {
  auto& side = storeSide();
  for (auto _ : state) {
    auto user = side.reopened->UserForToken(TokenHash::of(side.token));
    if (!user) die(user.error().message);
    auto settings = side.reopened->GetSettings(user->ID);
    if (!settings) die(settings.error().message);
    benchmark::DoNotOptimize(settings->Version);
  }
}

void BareReadSettings(benchmark::State& state) {
  auto& bare = bareSide();
  for (auto _ : state) {
    bench::BareUser user = bare.userForToken(bare.token());
    bench::BareSettings settings = bare.getSettings(user.ID);
    benchmark::DoNotOptimize(settings.Version);
  }
}

void StoreWriteSettings(benchmark::State& state) {
  auto& side = storeSide();
  for (auto _ : state) {
    auto user = side.reopened->UserForToken(TokenHash::of(side.token));
    if (!user) die(user.error().message);
    auto settings = side.reopened->PutSettings(user->ID, kDocument, "phone");
    if (!settings) die(settings.error().message);
    benchmark::DoNotOptimize(settings->Version);
  }
}

void BareWriteSettings(benchmark::State& state) {
  auto& bare = bareSide();
  for (auto _ : state) {
    bench::BareUser user = bare.userForToken(bare.token());
    bench::BareSettings settings = bare.putSettings(user.ID, kDocument, "phone");
    benchmark::DoNotOptimize(settings.Version);
  }
}

// A read run as the store thread serves the requests that wait together: 64 session look-ups
// with their settings reads in one read transaction (Store::ReadBatch), against the same
// statements grouped bare. Per read: the store's own work on top of the grouped ceiling.
constexpr std::size_t kRun = 64;

struct SettingsRead final : BatchedRead {
  const std::string* token = nullptr;
  std::int64_t version = 0;
  void serve(Store& store) override {
    auto user = store.UserForToken(TokenHash::of(*token));
    if (!user) die(user.error().message);
    auto settings = store.GetSettings(user->ID);
    if (!settings) die(settings.error().message);
    version = settings->Version;
  }
};

void StoreReadRun(benchmark::State& state) {
  auto& side = storeSide();
  std::vector<SettingsRead> reads(kRun);
  std::vector<BatchedRead*> run;
  for (SettingsRead& read : reads) {
    read.token = &side.token;
    run.push_back(&read);
  }
  for (auto _ : state) {
    side.reopened->ReadBatch(run);
    benchmark::DoNotOptimize(reads.back().version);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRun));
}

void BareReadRun(benchmark::State& state) {
  auto& bare = bareSide();
  for (auto _ : state) {
    bare.beginRead();
    for (std::size_t i = 0; i < kRun; ++i) {
      bench::BareUser user = bare.userForToken(bare.token());
      bench::BareSettings settings = bare.getSettings(user.ID);
      benchmark::DoNotOptimize(settings.Version);
    }
    bare.commit();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRun));
}

// Each run is bounded in time; the write runs also in count, since each one syncs the log.
BENCHMARK(StoreReadSettings)->MinTime(1.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BareReadSettings)->MinTime(1.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(StoreReadRun)->MinTime(1.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BareReadRun)->MinTime(1.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(StoreWriteSettings)->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BareWriteSettings)->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vantrelle

BENCHMARK_MAIN();
