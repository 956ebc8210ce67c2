// The Store on PostgreSQL: a pool of libpq connections, each owned by a thread of its own,
// behind the same Store interface as SQLite, so that several service processes can share one
// database.
//
// How work reaches a connection: the service still drives the store through one StoreQueue.
// Where SQLite commits a batch in one transaction on its one connection, this store hands the
// batch's writes (and a read run's reads) to its connection threads, which run them side by
// side, each write as the transactions of its own operation, and returns once all have ended.
// No I/O thread ever waits on the network: the queue's store thread waits for the batch, and
// each connection thread for its server.
//
// Differences from SQLite that callers may see:
//  - The writes of one batch run concurrently, not in order: two writes queued together are
//    concurrent requests, and neither may count on the other having run.
//  - Each store operation is atomic by itself; an operation passed to the queue that calls
//    several of them does not run as one transaction.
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
