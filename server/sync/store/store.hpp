// Store: every read and write of the service's state, in one SQLite database file reached
// through exactly one connection. Used on one thread only: the service reaches it through a
// StoreQueue (store/store_queue.hpp), whose store thread runs every operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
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

// The error of every operation on a closed store, and of work a closed StoreQueue refuses.
[[nodiscard]] inline Error errClosed() {
  return Error{ErrorKind::internal, "database is closed"};
}

class Store;

// One write of a group commit as the store sees it (StoreQueue implements it).
class BatchedWrite {
 public:
  // Runs the write and keeps its result. Returns the error that must undo what the write did,
  // or nothing when its work stays: ErrNotFound is an answer, not a failure (an expired
  // handoff record taken is still spent).
  virtual std::optional<Error> run(Store& store) = 0;
  // Replaces the kept result with `error`: the write is not stored.
  virtual void fail(const Error& error) = 0;

 protected:
  ~BatchedWrite() = default;
};

// Threads: not safe for concurrent use, and no lock of its own. All calls come from one thread
// at a time, and from one thread only while a StoreQueue drives it (its store thread); debug
// and sanitizer builds assert so. Ownership passes from thread to thread only by
// ReleaseThread, with the hand-over ordered by the caller (a thread's start or join).
class Store {
 public:
  virtual ~Store() = default;

  // Closes the connection; every operation afterwards fails with "database is closed".
  // Closing twice succeeds.
  virtual Status Close() = 0;

  // Purges stale sign-in records now and then every hour until `stop` is requested, on the
  // calling thread. For a store used on one thread only; the service runs its purge through
  // StoreQueue::housekeeping.
  virtual void Housekeeping(std::stop_token stop) = 0;
  virtual void expire() = 0;

  // Group commit: runs `writes` in order in one write transaction (BEGIN IMMEDIATE ... COMMIT),
  // each in a savepoint of its own. A write that fails is rolled back to its savepoint alone;
  // the rest go on. When the transaction cannot begin, or its COMMIT fails, every write that
  // would have been stored is failed with that error and nothing of the batch is stored. When
  // it returns, what was not failed is committed and durable.
  virtual void WriteBatch(std::span<BatchedWrite* const> writes) = 0;

  // Gives up the calling thread's hold: the next thread to call the store becomes its owner.
  virtual void ReleaseThread() = 0;

  // Every operation below runs alone in autocommit mode, or as a part of a WriteBatch when
  // called from one of its writes.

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

// Runs `purge` now, then every hour until `stop` is requested; returns at once on the stop.
void RunHourly(std::stop_token stop, const std::function<void()>& purge);

}  // namespace vantrelle
