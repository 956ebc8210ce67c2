// The Store on PostgreSQL: a pool of libpq connections, each owned by a thread of its own,
// behind the same Store interface as SQLite, so that several service processes can share one
// database.
//
// How work reaches a connection: the service drives the store through one StoreQueue, which
// sees that this store has lanes (StoreLanes, a lane per connection) and runs a thread per
// connection instead of its one store thread. Each thread takes the next write waiting, or its
// share of the reads waiting, runs it on its own connection (the reads' look-ups together in
// one libpq pipeline: ReadBatch), waits on that connection's socket up to the call's deadline,
// and answers as soon as it has ended, whatever the other connections are doing. No I/O thread ever waits on the network. Called directly (tests, tools), the pool
// lends each call a free connection on the calling thread.
//
// Differences from SQLite that callers may see:
//  - Operations run concurrently, not in order and not in turns: two operations queued
//    together are concurrent requests, and neither may count on the other having run.
//  - Each store operation is atomic by itself; an operation passed to the queue that calls
//    several of them does not run as one transaction, and a write is not part of a group
//    commit (its own COMMIT, or its statement's, is its durability).
//  - A write is answered after its own transaction has committed, not after a batch's, so the
//    queue counts no batches (batches() stays 0) and reports no group commits to the metrics.
//  - Each answer is posted to its waiter's executor alone, not with the others of a turn.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "store/store.hpp"

namespace vantrelle {

// Whether `db` names a PostgreSQL database (a postgres:// or postgresql:// URI, libpq's
// connection URI) rather than an SQLite file.
[[nodiscard]] bool isPostgresURI(std::string_view db);

// The schema version this release creates and understands; stored in schema_version.
inline constexpr int kPostgresSchemaVersion = 1;

struct PostgresOptions {
  std::size_t poolSize = 8;  // connections, each with a thread of its own; at least 1
  // The bound on every statement: statement_timeout on the server and a deadline of the
  // client's, after which the statement is cancelled and the call fails.
  std::chrono::milliseconds timeout{5000};
};

// Connects the pool to the database at `uri`, creating the schema when it is missing (one
// transaction; an instance starting at the same time waits for it or finds it made). Fails
// when no connection can be made or the stored schema is newer than this release.
[[nodiscard]] Result<std::unique_ptr<Store>> OpenPostgresStore(const std::string& uri,
                                                               StoreOptions options,
                                                               PostgresOptions pool = {});

}  // namespace vantrelle
