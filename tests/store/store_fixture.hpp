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
#include "test_db.hpp"
#include "store.hpp"

namespace vantrelle::testing_store {

using test::RawDb;
using test::TempDir;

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
