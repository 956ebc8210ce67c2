// A temp directory per test and a plain SQLite connection of the test's own to the store's
// file, for setting times directly, adding failing triggers and counting rows.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/crypto.hpp"

namespace vantrelle::test {

// A directory of its own under the system temp directory, removed with everything in it.
class TempDir {
 public:
  TempDir()
      : path_(std::filesystem::temp_directory_path() /
              ("vantrelle-" + std::to_string(::getpid()) + "-" + randomToken(9))) {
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
        if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
          row.emplace_back("NULL");
          continue;
        }
        row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_blob(stmt, i)),
                         static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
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

  // The first column of the first row as text ("" when there is none or it is NULL).
  std::string text(const std::string& sql) {
    const std::optional<std::string> v = value(sql);
    return !v || *v == "NULL" ? std::string() : *v;
  }

  std::int64_t count(const std::string& table) {
    return std::stoll(value("SELECT count(*) FROM " + table).value_or("0"));
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace vantrelle::test
