// The store's cost per signed-in request (resolve the bearer token, then read or write the
// settings document) against the same SQL run bare through the SQLite C API, so the store's
// own overhead reads as a ratio. Both sides use a file set up the same way (the store's schema,
// the same pragmas, the same rows), the same statements, and return the same records.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/crypto.hpp"
#include "store/store.hpp"

namespace vantrelle {
namespace {

constexpr const char* kDocument =
    R"({"theme":"dark","fontSize":14,"sidebar":{"visible":true,"width":280},)"
    R"("recent":["alpha","beta","gamma","delta"],"shortcuts":{"save":"Ctrl+S","find":"Ctrl+F"}})";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "store_bench: %s\n", what.c_str());
  std::exit(1);
}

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
  Bare() : seeded_(files().dir / "bare.db") {
    token_ = seeded_.token;
    userID_ = seeded_.userID;
    if (sqlite3_open_v2(seeded_.path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                            SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      die("open bare");
    }
    for (const char* pragma : {"PRAGMA busy_timeout(5000)", "PRAGMA foreign_keys(ON)",
                               "PRAGMA journal_mode(WAL)"}) {
      if (sqlite3_exec(db_, pragma, nullptr, nullptr, nullptr) != SQLITE_OK) die(pragma);
    }
    findSession_ = prepare("SELECT user_id, last_used_at FROM sessions WHERE token_hash = ?");
    touchSession_ = prepare("UPDATE sessions SET last_used_at = ? WHERE token_hash = ?");
    selectUser_ = prepare("SELECT id, email, name, avatar FROM users WHERE id = ?");
    selectProviders_ =
        prepare("SELECT provider FROM accounts WHERE user_id = ? ORDER BY provider");
    selectSettings_ =
        prepare("SELECT version, document, device, updated_at FROM settings WHERE user_id = ?");
    putSettings_ = prepare(
        "INSERT INTO settings(user_id, version, document, device, updated_at) VALUES(?,1,?,?,?)\n"
        "ON CONFLICT(user_id) DO UPDATE SET version = version + 1, document = excluded.document,\n"
        "device = excluded.device, updated_at = excluded.updated_at\n"
        "RETURNING version");
  }
  ~Bare() {
    for (auto* stmt : {findSession_, touchSession_, selectUser_, selectProviders_,
                       selectSettings_, putSettings_}) {
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db_);
  }

  const std::string& token() const { return token_; }

  User userForToken(const std::string& token) {
    const std::string hash = hashToken(token);
    sqlite3_bind_text(findSession_, 1, hash.data(), static_cast<int>(hash.size()), SQLITE_STATIC);
    if (sqlite3_step(findSession_) != SQLITE_ROW) die("session");
    const std::string userID = text(findSession_, 0);
    const std::int64_t lastUsed = sqlite3_column_int64(findSession_, 1);
    done(findSession_);
    const std::int64_t now = unixNow();
    if (now - lastUsed > 3600) {
      sqlite3_bind_int64(touchSession_, 1, now);
      sqlite3_bind_text(touchSession_, 2, hash.data(), static_cast<int>(hash.size()),
                        SQLITE_STATIC);
      sqlite3_step(touchSession_);
      done(touchSession_);
    }
    User user;
    sqlite3_bind_text(selectUser_, 1, userID.data(), static_cast<int>(userID.size()),
                      SQLITE_STATIC);
    if (sqlite3_step(selectUser_) != SQLITE_ROW) die("user");
    user.ID = text(selectUser_, 0);
    user.Email = text(selectUser_, 1);
    user.Name = text(selectUser_, 2);
    user.Avatar = text(selectUser_, 3);
    done(selectUser_);
    sqlite3_bind_text(selectProviders_, 1, userID.data(), static_cast<int>(userID.size()),
                      SQLITE_STATIC);
    while (sqlite3_step(selectProviders_) == SQLITE_ROW) {
      user.Providers.push_back(text(selectProviders_, 0));
    }
    done(selectProviders_);
    return user;
  }

  Settings getSettings(const std::string& userID) {
    sqlite3_bind_text(selectSettings_, 1, userID.data(), static_cast<int>(userID.size()),
                      SQLITE_STATIC);
    if (sqlite3_step(selectSettings_) != SQLITE_ROW) die("settings");
    Settings settings{sqlite3_column_int64(selectSettings_, 0), text(selectSettings_, 1),
                      text(selectSettings_, 2),
                      Seconds(std::chrono::seconds(sqlite3_column_int64(selectSettings_, 3)))};
    done(selectSettings_);
    return settings;
  }

  Settings putSettings(const std::string& userID, std::string_view document,
                       std::string_view device) {
    const std::int64_t now = unixNow();
    sqlite3_bind_text(putSettings_, 1, userID.data(), static_cast<int>(userID.size()),
                      SQLITE_STATIC);
    sqlite3_bind_text(putSettings_, 2, document.data(), static_cast<int>(document.size()),
                      SQLITE_STATIC);
    sqlite3_bind_text(putSettings_, 3, device.data(), static_cast<int>(device.size()),
                      SQLITE_STATIC);
    sqlite3_bind_int64(putSettings_, 4, now);
    if (sqlite3_step(putSettings_) != SQLITE_ROW) die(sqlite3_errmsg(db_));
    const std::int64_t version = sqlite3_column_int64(putSettings_, 0);
    done(putSettings_);
    return Settings{version, std::string(document), std::string(device),
                    Seconds(std::chrono::seconds(now))};
  }

 private:
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
        SQLITE_OK) {
      die(sqlite3_errmsg(db_));
    }
    return stmt;
  }
  static std::string text(sqlite3_stmt* stmt, int column) {
    const auto* data = sqlite3_column_text(stmt, column);
    if (data == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(data),
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
  }
  static void done(sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
  static std::int64_t unixNow() {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
        .time_since_epoch()
        .count();
  }

  Seeded seeded_;
  std::string token_, userID_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* findSession_ = nullptr;
  sqlite3_stmt* touchSession_ = nullptr;
  sqlite3_stmt* selectUser_ = nullptr;
  sqlite3_stmt* selectProviders_ = nullptr;
  sqlite3_stmt* selectSettings_ = nullptr;
  sqlite3_stmt* putSettings_ = nullptr;
};

Bare& bareSide() {
  static Bare bare;
  return bare;
}

void StoreReadSettings(benchmark::State& state) {
  auto& side = storeSide();
  for (auto _ : state) {
    auto user = side.reopened->UserForToken(side.token);
    if (!user) die(user.error().message);
    auto settings = side.reopened->GetSettings(user->ID);
    if (!settings) die(settings.error().message);
    benchmark::DoNotOptimize(settings->Version);
  }
}

void BareReadSettings(benchmark::State& state) {
  auto& bare = bareSide();
  for (auto _ : state) {
    User user = bare.userForToken(bare.token());
    Settings settings = bare.getSettings(user.ID);
    benchmark::DoNotOptimize(settings.Version);
  }
}

void StoreWriteSettings(benchmark::State& state) {
  auto& side = storeSide();
  for (auto _ : state) {
    auto user = side.reopened->UserForToken(side.token);
    if (!user) die(user.error().message);
    auto settings = side.reopened->PutSettings(user->ID, kDocument, "phone");
    if (!settings) die(settings.error().message);
    benchmark::DoNotOptimize(settings->Version);
  }
}

void BareWriteSettings(benchmark::State& state) {
  auto& bare = bareSide();
  for (auto _ : state) {
    User user = bare.userForToken(bare.token());
    Settings settings = bare.putSettings(user.ID, kDocument, "phone");
    benchmark::DoNotOptimize(settings.Version);
  }
}

// Each run is bounded in time; the write runs also in count, since each one syncs the log.
BENCHMARK(StoreReadSettings)->MinTime(1.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BareReadSettings)->MinTime(1.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(StoreWriteSettings)->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BareWriteSettings)->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vantrelle

BENCHMARK_MAIN();
