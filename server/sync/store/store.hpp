// Store: every read and write of the service's state, in one SQLite database file reached
// through exactly one connection. Safe to call from many threads at once: the connection is
// held by one operation at a time and the others wait for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/records.hpp"

namespace vantrelle {

using Seconds = std::chrono::sys_seconds;

struct Login {
  std::string State;
  std::string Provider;
  std::string Challenge;
  Seconds CreatedAt{};
};

struct Exchange {
  std::string Code;
  std::string UserID;
  std::string Challenge;
  Seconds CreatedAt{};
};

struct Settings {
  std::int64_t Version = 0;
  std::string Document;  // the JSON text exactly as last written
  std::string Device;
  Seconds UpdatedAt{};
};

// Threads: every operation may be called from any thread at once (request workers, the
// housekeeping task, the entry point at the stop). Each waits, without a time limit, for the
// one connection and holds it for its whole statement or transaction; callers share nothing
// else and need no lock of their own.
class Store {
 public:
  virtual ~Store() = default;

  // Closes the connection once the operation that holds it (if any) has finished; operations
  // still waiting for it, and every one afterwards, fail with "database is closed".
  virtual Status Close() = 0;

  // Purges stale sign-in records now and then every hour until `stop` is requested.
  virtual void Housekeeping(std::stop_token stop) = 0;
  virtual void expire() = 0;

  // Sign-in handoff records. A take deletes the record; absent and expired are ErrNotFound.
  // An exchange is created only for a user that exists (ErrNotFound otherwise).
  [[nodiscard]] virtual Result<std::string> CreateLogin(std::string_view provider,
                                                        std::string_view challenge) = 0;
  [[nodiscard]] virtual Result<Login> TakeLogin(std::string_view state) = 0;
  [[nodiscard]] virtual Result<std::string> CreateExchange(std::string_view userID,
                                                           std::string_view challenge) = 0;
  [[nodiscard]] virtual Result<Exchange> TakeExchange(std::string_view code) = 0;

  // Users and linked accounts.
  [[nodiscard]] virtual Result<User> UpsertUser(const Identity& id) = 0;
  [[nodiscard]] virtual Result<User> GetUser(std::string_view id) = 0;
  [[nodiscard]] virtual Status DeleteUser(std::string_view id) = 0;

  // Sessions: only hashToken(token) is ever stored. A session is created only for a user that
  // exists (ErrNotFound otherwise).
  [[nodiscard]] virtual Result<std::string> CreateSession(std::string_view userID,
                                                          std::string_view device) = 0;
  [[nodiscard]] virtual Result<User> UserForToken(std::string_view token) = 0;
  [[nodiscard]] virtual Status DeleteSession(std::string_view token) = 0;

  // Settings documents. A write for a user that does not exist (an account deleted meanwhile)
  // stores nothing and is ErrNotFound.
  [[nodiscard]] virtual Result<Settings> GetSettings(std::string_view userID) = 0;
  [[nodiscard]] virtual Result<Settings> PutSettings(std::string_view userID,
                                                     std::string_view document,
                                                     std::string_view device) = 0;
};

// Opens (creating if needed) the database at `path` (an SQLite URI when it begins with
// "file:"), sets up its one connection and applies the schema.
[[nodiscard]] Result<std::unique_ptr<Store>> OpenStore(const std::string& path);

struct StoreOptions {
  // The wall clock the store reads for every stored time and every lifetime check; tests set
  // it to chosen instants.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
};

[[nodiscard]] Result<std::unique_ptr<Store>> OpenStore(const std::string& path,
                                                       StoreOptions options);

}  // namespace vantrelle
