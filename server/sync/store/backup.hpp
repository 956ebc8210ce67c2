// Operator commands on the database file beside the running service: an online backup into a
// new self-contained file, and an integrity check. Both read the database through a read-only
// connection of their own, so they never write to the service's files.
#pragma once

#include <string>

#include "core/error.hpp"

namespace vantrelle {

// Copies the database at `source` (a path or an SQLite "file:" URI) into the new file `dest`
// with SQLite's online backup, as one consistent snapshot even while the service writes. The
// copy is built in a temp file beside `dest`, switched to a rollback journal (no -wal or -shm
// belongs to it), checked with integrity_check and synced; only then is it linked to `dest`.
// An existing `dest` is refused and left untouched; on any failure nothing stays behind.
[[nodiscard]] Status BackupDatabase(const std::string& source, const std::string& dest);

// Runs integrity_check on the database at `path`; fails with SQLite's findings unless the
// answer is "ok". A missing file is an error, never created.
[[nodiscard]] Status CheckDatabase(const std::string& path);

}  // namespace vantrelle
