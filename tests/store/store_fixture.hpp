// Test scaffolding for the store: a database file in a fresh temp directory, a clock the test
// sets, and a second raw SQLite connection to the same file for arranging and inspecting rows.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto.hpp"
#include "store.hpp"

namespace vantrelle::testing_store {

// A directory of its own under the system temp directory, removed with everything in it.
class TempDir {
 public:
  TempDir()
      : path_(std::filesystem::temp_directory_path() /
              ("vantrelle-store-" + std::to_string(::getpid()) + "-" + randomToken(9))) {
    std::filesystem::create_directory(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The store's wall clock, standing still at whatever the test sets; counts its readings, and
// a test may wait on `readings` to learn that the store has read it.
struct TestClock {
  std::atomic<std::int64_t> nanos{std::int64_t{1'700'000'000} * 1'000'000'000};
  std::atomic<int> readings{0};

  void setSeconds(std::int64_t unix) { nanos = unix * 1'000'000'000; }
  std::int64_t seconds() const { return nanos / 1'000'000'000; }
  std::chrono::system_clock::time_point now() {
    ++readings;
    readings.notify_all();
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(nanos.load())));
  }
};

// A plain connection of the test's own to the store's file.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
      ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(db_);
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;
  ~RawDb() { sqlite3_close(db_); }

  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (message ? message : "?");
    }
    sqlite3_free(message);
  }

  // All rows of `sql`, each column as text ("NULL" for NULL).
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const auto* text = sqlite3_column_text(stmt, i);
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return out;
  }

  // The single value of a one-row, one-column query, or nullopt when there is no row.
  std::optional<std::string> value(const std::string& sql) {
    auto all = rows(sql);
    if (all.empty()) return std::nullopt;
    return all.front().front();
  }

  std::int64_t count(const std::string& table) {
    return std::stoll(*value("SELECT count(*) FROM " + table));
  }

 private:
  sqlite3* db_ = nullptr;
};

inline Identity identity(std::string provider, std::string subject, std::string email = "",
                         bool verified = false, std::string name = "", std::string avatar = "") {
  return Identity{std::move(provider), std::move(subject), std::move(email), verified,
                  std::move(name),     std::move(avatar)};
}

// A store on a fresh file with a test clock, plus a raw connection to the same file.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : path_((dir_.path() / "sync.db").string()) {
    auto opened = OpenStore(path_, StoreOptions{.now = [this] { return clock_.now(); }});
    if (!opened) {
      ADD_FAILURE() << "OpenStore: " << opened.error().message;
      return;
    }
    store_ = std::move(*opened);
    raw_ = std::make_unique<RawDb>(path_);
  }

  std::int64_t now() const { return clock_.seconds(); }

  std::string signUp(const std::string& provider, const std::string& subject,
                     const std::string& email = "", bool verified = false) {
    auto user = store_->UpsertUser(identity(provider, subject, email, verified));
    EXPECT_TRUE(user.has_value()) << user.error().message;
    return user ? user->ID : std::string();
  }

  TempDir dir_;
  std::string path_;
  TestClock clock_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<RawDb> raw_;
};

}  // namespace vantrelle::testing_store
