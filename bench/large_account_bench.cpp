// What one store step costs for an account with 20,000 sessions: a page of the device list
// (first and last), a step of the export, and the whole export, each beside the token
// look-up of a `/me` request on the same store, so the figures read as ratios. Also measured:
// the whole device list read in one step as it was before paging (every session's row, its
// public id computed, sorted), the step that held the store thread for everyone else.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "bare_sql.hpp"
#include "core/crypto.hpp"
#include "store/store.hpp"

namespace vantrelle {
namespace {

using bench::die;

constexpr int kSessions = 20'000;

// One user with kSessions sessions, used at times spread over a day (many share a second),
// plus another user with one session; opened through the store afterwards.
struct LargeAccount {
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("vantrelle-large-account-" + std::to_string(::getpid()));
  std::string path = (dir / "sync.db").string();
  std::unique_ptr<Store> store;
  std::string userID;
  std::string token;  // one of the user's sessions

  LargeAccount() {
    std::filesystem::create_directories(dir);
    {
      auto opened = OpenStore(path);
      if (!opened) die(opened.error().message);
      auto user = (*opened)->UpsertUser(Identity{"github", "1", "a@example.com", true, "A", ""});
      if (!user) die(user.error().message);
      userID = user->ID;
      auto session = (*opened)->CreateSession(userID, "phone");
      if (!session) die(session.error().message);
      token = *session;
      (void)(*opened)->Close();
    }
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("open");
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO sessions(token_hash, user_id, device, created_at, "
                       "last_used_at, device_id) VALUES(?,?,?,?,?,?)",
                       -1, &insert, nullptr);
    const std::int64_t now = bench::unixNow();
    for (int i = 0; i < kSessions; ++i) {
      const std::string hash = hashToken(randomToken(32));
      const std::string id = devicePublicID(hash);
      sqlite3_bind_text(insert, 1, hash.data(), static_cast<int>(hash.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, userID.data(), static_cast<int>(userID.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, "device", -1, SQLITE_STATIC);
      sqlite3_bind_int64(insert, 4, now - 86400 - i % 7);
      sqlite3_bind_int64(insert, 5, now - (i * 7) % 86400);
      sqlite3_bind_text(insert, 6, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(insert) != SQLITE_DONE) die(sqlite3_errmsg(db));
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    sqlite3_close(db);
    auto opened = OpenStore(path);
    if (!opened) die(opened.error().message);
    store = std::move(*opened);
  }
  ~LargeAccount() {
    store.reset();
    std::filesystem::remove_all(dir);
  }

  // The cursor of the page before the last one of `limit`.
  DeviceCursor nearTheEnd(std::size_t limit) {
    DevicePageQuery query{.limit = kMaxDevicePage};
    std::vector<Device> all;
    for (;;) {
      auto page = store->ListSessions(userID, query);
      if (!page) die(page.error().message);
      all.insert(all.end(), page->Devices.begin(), page->Devices.end());
      if (!page->Next) break;
      query.after = page->Next;
    }
    const Device& at = all[all.size() - limit - 1];
    return DeviceCursor{at.LastUsedAt, at.CreatedAt, at.ID};
  }
};

LargeAccount& account() {
  static LargeAccount seeded;
  return seeded;
}

void MeTokenLookup(benchmark::State& state) {
  LargeAccount& a = account();
  for (auto _ : state) benchmark::DoNotOptimize(a.store->UserForToken(TokenHash::of(a.token)));
}

void DeviceListFirstPage(benchmark::State& state) {
  LargeAccount& a = account();
  const DevicePageQuery query{.limit = static_cast<std::size_t>(state.range(0))};
  for (auto _ : state) benchmark::DoNotOptimize(a.store->ListSessions(a.userID, query));
}

void DeviceListLastPage(benchmark::State& state) {
  LargeAccount& a = account();
  const auto limit = static_cast<std::size_t>(state.range(0));
  const DevicePageQuery query{.limit = limit, .after = a.nearTheEnd(limit)};
  for (auto _ : state) benchmark::DoNotOptimize(a.store->ListSessions(a.userID, query));
}

void ExportFirstStep(benchmark::State& state) {
  LargeAccount& a = account();
  for (auto _ : state) {
    benchmark::DoNotOptimize(a.store->ExportUser(a.userID));
    benchmark::DoNotOptimize(a.store->ExportSessions(a.userID, 0, kExportStep));
  }
}

void ExportLastStep(benchmark::State& state) {
  LargeAccount& a = account();
  std::int64_t after = 0;
  for (;;) {
    auto step = a.store->ExportSessions(a.userID, after, kExportStep);
    if (!step) die(step.error().message);
    if (!step->Next) break;
    after = *step->Next;
  }
  for (auto _ : state) benchmark::DoNotOptimize(a.store->ExportSessions(a.userID, after, kExportStep));
}

// Every step of one export, one after another (other requests run between them).
void ExportAllSteps(benchmark::State& state) {
  LargeAccount& a = account();
  for (auto _ : state) {
    std::size_t steps = 1;
    benchmark::DoNotOptimize(a.store->ExportUser(a.userID));
    for (std::int64_t after = 0;; ++steps) {
      auto step = a.store->ExportSessions(a.userID, after, kExportStep);
      if (!step->Next) break;
      after = *step->Next;
    }
    state.counters["steps"] = static_cast<double>(steps);
  }
}

// The whole list in one step, as it was read before paging: all of the user's rows through
// sessions_user, each session's public id computed from its hash, then sorted.
void WholeListInOneStep(benchmark::State& state) {
  LargeAccount& a = account();
  sqlite3* db = nullptr;
  if (sqlite3_open(a.path.c_str(), &db) != SQLITE_OK) die("open");
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT token_hash, device, created_at, last_used_at FROM sessions "
                     "WHERE user_id = ? AND last_used_at >= ?",
                     -1, &select, nullptr);
  for (auto _ : state) {
    std::vector<Device> devices;
    sqlite3_bind_text(select, 1, a.userID.data(), static_cast<int>(a.userID.size()), SQLITE_STATIC);
    sqlite3_bind_int64(select, 2, std::numeric_limits<std::int64_t>::min());
    while (sqlite3_step(select) == SQLITE_ROW) {
      const std::string hash(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)));
      devices.push_back(Device{devicePublicID(hash),
                               reinterpret_cast<const char*>(sqlite3_column_text(select, 1)),
                               Instant(std::chrono::seconds(sqlite3_column_int64(select, 2))),
                               Instant(std::chrono::seconds(sqlite3_column_int64(select, 3)))});
    }
    sqlite3_reset(select);
    std::ranges::sort(devices, listedBefore);
    benchmark::DoNotOptimize(devices);
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
}

}  // namespace

BENCHMARK(MeTokenLookup)->Unit(benchmark::kMicrosecond);
BENCHMARK(DeviceListFirstPage)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(DeviceListLastPage)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(ExportFirstStep)->Unit(benchmark::kMicrosecond);
BENCHMARK(ExportLastStep)->Unit(benchmark::kMicrosecond);
BENCHMARK(ExportAllSteps)->Unit(benchmark::kMillisecond);
BENCHMARK(WholeListInOneStep)->Unit(benchmark::kMillisecond);

}  // namespace vantrelle

BENCHMARK_MAIN();
