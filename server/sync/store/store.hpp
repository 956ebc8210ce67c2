// Store: every read and write of the service's state. The contract both stores implement:
// SQLite (store.cpp, one database file through exactly one connection) and PostgreSQL
// (postgres.cpp, a pool of connections). The service reaches a store through a StoreQueue
// (store/store_queue.hpp), whose store thread runs every operation: one at a time, reads in
// runs (ReadBatch) and writes in group-committed batches (WriteBatch). Its operations: the
// sign-in handoff records, users and accounts, sessions and the device list, the settings
// document (plain, conditional, and the device label a merge patch writes with), passkeys and
// their registration challenges, export, deletion, the hourly purge (expire), and on
// PostgreSQL the sign-in limiter that every instance shares (AdmitHit).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/records.hpp"

namespace vantrelle {

// A point in time to the whole second, as the store keeps every time (Unix seconds).
using Instant = std::chrono::sys_seconds;

struct Login {
  std::string State;
  std::string Provider;
  std::string Challenge;
  Instant CreatedAt{};
};

struct Exchange {
  std::string Code;
  std::string UserID;
  std::string Challenge;
  Instant CreatedAt{};
};

struct Settings {
  std::int64_t Version = 0;
  std::string Document;  // the JSON text exactly as last written
  std::string Device;
  Instant UpdatedAt{};
};

// What a conditional write requires of the stored document. Every condition given must hold;
// none given, the write is unconditional. A user without a document matches no version and not
// If-Match "*" either.
struct Precondition {
  // If-Match with entity tags: the versions they name. Present but empty when none of the tags
  // names a version, so that it never matches.
  std::optional<std::vector<std::int64_t>> ifMatchVersions;
  bool ifMatchAny = false;      // If-Match: * (some document is stored)
  bool ifNoneMatchAny = false;  // If-None-Match: * (no document is stored)
  // If-None-Match with entity tags: versions the stored document must not have.
  std::vector<std::int64_t> ifNoneMatchVersions;
};

// A conditional write's answer. When the precondition failed nothing was written and `current`
// is the document stored (Version 0 and empty texts when there is none); otherwise `current`
// is the write just stored, its Document left empty as PutSettings leaves it.
struct PutOutcome {
  bool preconditionFailed = false;
  Settings current;
};

// A signed-in device as its user may see it: one session, named by an id that is not its token.
struct Device {
  std::string ID;     // devicePublicID of the session's token hash
  std::string Label;  // the device label given at sign-in; may be empty
  Instant CreatedAt{};
  Instant LastUsedAt{};  // lags the true last use by up to an hour
};

// The length of a device id: 16 bytes in unpadded base64url.
inline constexpr std::size_t kDeviceIDLength = 22;

// The public id of the session whose stored hash is `tokenHash` (hashToken of its token):
// base64url of the first 16 bytes of SHA-256("vantrelle device id" NUL tokenHash). One-way and
// domain-separated, so the id gives away neither the token nor the stored hash, and equals no
// other digest the service computes; 128 bits keep the ids of all sessions apart.
[[nodiscard]] std::string devicePublicID(std::string_view tokenHash);

struct LinkedAccount {
  std::string Provider;
  std::string Email;  // the identity's e-mail when it was linked; may be empty
};

// The order of the device list: most recently used first; ties by creation, newest first,
// then by id.
[[nodiscard]] bool listedBefore(const Device& a, const Device& b);

// Where a page of the device list ends: the next page begins after the device with these
// values.
struct DeviceCursor {
  Instant LastUsedAt{};
  Instant CreatedAt{};
  std::string ID;

  bool operator==(const DeviceCursor&) const = default;
};

inline constexpr std::size_t kDefaultDevicePage = 100;
inline constexpr std::size_t kMaxDevicePage = 1000;

struct DevicePageQuery {
  std::size_t limit = kDefaultDevicePage;  // 1 to kMaxDevicePage
  std::optional<DeviceCursor> after;       // none: from the first device
};

struct DevicePage {
  std::vector<Device> Devices;
  std::optional<DeviceCursor> Next;  // set when more devices follow
};

// One step of an export's device list: sessions in an order of the store's own that a row
// keeps for as long as it exists, so that the steps neither repeat nor miss a session whose
// last use is refreshed between them.
struct ExportedSessions {
  std::vector<Device> Devices;
  std::optional<std::int64_t> Next;  // the position of the next step; none after the last
};

// The sessions one export step reads: few enough that the step holds the store thread for a
// millisecond or two, whatever the account.
inline constexpr std::size_t kExportStep = 1000;

// A passkey: a WebAuthn credential registered to a user. Its credential id is registered to
// one user at most.
struct Passkey {
  std::string ID;            // passkeyPublicID(CredentialID), what the API names it by
  std::string UserID;
  std::string CredentialID;  // the credential id's bytes
  std::string PublicKey;     // the COSE_Key's CBOR bytes, as the authenticator sent them
  std::uint32_t SignCount = 0;
  bool BackupEligible = false;
  bool BackedUp = false;
  std::vector<std::string> Transports;  // as the client reported them
  std::string Label;
  Instant CreatedAt{};
  std::optional<Instant> LastUsedAt;  // none until it first signs in
  std::string UserHandle;  // FindPasskey only: its user's handle (see PasskeyUserHandle)
};

// The length of a passkey's public id: 16 bytes in unpadded base64url.
inline constexpr std::size_t kPasskeyIDLength = 22;

// The public id of the passkey with this credential id: base64url of the first 16 bytes of
// SHA-256("vantrelle passkey id" NUL credentialID). A fixed-length name for URLs that equals
// no other digest the service computes; it says nothing the credential id does not.
[[nodiscard]] std::string passkeyPublicID(std::string_view credentialID);

// A registration challenge taken back: whose session asked for it, and when.
struct PasskeyChallenge {
  std::string UserID;
  Instant CreatedAt{};
};

// Everything stored about one user.
struct Export {
  ::vantrelle::User User;
  std::vector<LinkedAccount> Accounts;  // by provider, then the provider's subject
  std::vector<Device> Devices;          // in the device list's order
  std::optional<::vantrelle::Settings> Settings;  // none when the user never wrote one
  std::vector<Passkey> Passkeys;  // in the passkey list's order; UserHandle left empty
};

// The answer to one hit on a rate limit kept in the store (Store::AdmitHit).
struct HitDecision {
  bool allowed = false;
  // Refused: whole seconds, rounded up and at least 1, until the key's oldest kept hit leaves
  // the window; the whole window when the limit is 0. Zero when admitted.
  std::chrono::seconds retryAfter{0};
};

// The error of every operation on a closed store, and of work a closed StoreQueue refuses.
[[nodiscard]] inline Error errClosed() {
  return Error{ErrorKind::internal, "database is closed"};
}

class Store;

// One read of a read run as the store sees it (StoreQueue implements it).
class BatchedRead {
 public:
  // Runs the read and keeps its result; the queue hands it over once the run has ended, which
  // costs no sync of the log, since a run writes nothing (see ReadBatch).
  virtual void serve(Store& store) = 0;

 protected:
  ~BatchedRead() = default;
};

// One write of a group commit as the store sees it (StoreQueue implements it).
class BatchedWrite {
 public:
  // Runs the write and keeps its result. Returns the error that must undo what the write did,
  // or nothing when its work stays: errNotFound() is an answer, not a failure (an expired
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

  // Purges stale sign-in records (and, with sessionIdleDays set, expired sessions) once; each
  // purge logs its own failure. The service runs it hourly through StoreQueue::housekeeping.
  virtual void expire() = 0;

  // Group commit: runs `writes` in order in one write transaction (BEGIN IMMEDIATE ... COMMIT),
  // each in a savepoint of its own. A write that fails is rolled back to its savepoint alone;
  // the rest go on. When the transaction cannot begin, or its COMMIT fails, every write that
  // would have been stored is failed with that error and nothing of the batch is stored. When
  // it returns, what was not failed is committed and durable.
  virtual void WriteBatch(std::span<BatchedWrite* const> writes) = 0;

  // Runs `reads` in order in one read transaction (BEGIN ... COMMIT), so that the run pays for
  // one snapshot rather than one per statement. Never called with a transaction open, so the
  // reads see committed data only. A read that fails fails alone: the ones after it still run
  // (in autocommit mode, should SQLite have ended the transaction). What a read of the run
  // would write on the side (a session's last-use refresh) is put off until the next
  // WriteBatch, so the run's end syncs nothing and its answers wait for no disk. This default
  // runs each read alone.
  virtual void ReadBatch(std::span<BatchedRead* const> reads) {
    for (BatchedRead* read : reads) read->serve(*this);
  }

  // Whether reads have put off writes (see ReadBatch) that the next WriteBatch stores, first
  // and in a savepoint of their own; a WriteBatch of no writes stores just those. StoreQueue
  // runs one after the read run that put them off.
  [[nodiscard]] virtual bool HasDeferredWrites() const { return false; }

  // Upkeep of the store's own that no operation asked for (SQLite: copying a write-ahead log
  // that has grown long back into the database), run by StoreQueue on the store thread between
  // turns, outside any transaction, whenever UpkeepDue() says so. Upkeep reports its own failure
  // (logged), which costs no operation anything. These defaults have nothing to do.
  [[nodiscard]] virtual bool UpkeepDue() const { return false; }
  virtual void Upkeep() {}

  // Gives up the calling thread's hold: the next thread to call the store becomes its owner.
  virtual void ReleaseThread() = 0;

  // Every operation below runs alone in autocommit mode, or as a part of a WriteBatch when
  // called from one of its writes.

  // Sign-in handoff records. A take deletes the record; absent and expired are errNotFound().
  // An exchange is created only for a user that exists (errNotFound() otherwise).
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
  // exists (errNotFound() otherwise); it answers with the new token, and every later operation
  // on the session takes the token's TokenHash, hashed by the caller before it queues the
  // operation.
  [[nodiscard]] virtual Result<std::string> CreateSession(std::string_view userID,
                                                          std::string_view device) = 0;
  [[nodiscard]] virtual Result<User> UserForToken(const TokenHash& session) = 0;
  [[nodiscard]] virtual Status DeleteSession(const TokenHash& session) = 0;

  // A hit on the sign-in rate limit that every instance on the database shares: records it
  // for `key` (at most 33 bytes, the limiter's held form of a client key) unless the key
  // already has `limit` hits less than `window` old, measured by the store's clock (the same
  // rules as the in-memory Limiter). One statement, so two instances never both admit the
  // last hit of a window. Only the PostgreSQL store keeps it; with SQLite the service keeps
  // its limiter in memory, and this default answers with an error.
  [[nodiscard]] virtual Result<HitDecision> AdmitHit(std::string_view /*key*/,
                                                     std::size_t /*limit*/,
                                                     std::chrono::microseconds /*window*/) {
    return std::unexpected(
        Error{ErrorKind::internal, "this store keeps no rate limit: the service keeps it"});
  }

  // One page of the user's sessions that are not expired, in the order of listedBefore: at
  // most `page.limit` of those after `page.after`. Each page is an index range read, so its
  // cost follows the page and not the account. A session used, begun or ended between two
  // pages may be missed or shown twice, as a page shows the list of its own instant.
  [[nodiscard]] virtual Result<DevicePage> ListSessions(std::string_view userID,
                                                        const DevicePageQuery& page) = 0;
  // Ends the session of `userID` whose public id is `deviceID`. errNotFound() when no session of
  // that user (that is not expired) has that id, including an id of the wrong shape.
  [[nodiscard]] virtual Status DeleteSessionByID(std::string_view userID,
                                                 std::string_view deviceID) = 0;

  // Settings documents. A write for a user that does not exist (an account deleted meanwhile)
  // stores nothing and is errNotFound(). A write answers with the version, device and time it
  // stored and an empty Document: the caller holds the text it wrote, so the answer copies no
  // document of up to 64 KiB.
  [[nodiscard]] virtual Result<Settings> GetSettings(std::string_view userID) = 0;
  [[nodiscard]] virtual Result<Settings> PutSettings(std::string_view userID,
                                                     std::string_view document,
                                                     std::string_view device) = 0;
  // PutSettings when `condition` holds, checked and written in one transaction (a savepoint
  // inside a WriteBatch), so no other write comes between; otherwise writes nothing and says
  // so. errNotFound() as for PutSettings when a write was due.
  [[nodiscard]] virtual Result<PutOutcome> PutSettingsIf(std::string_view userID,
                                                         std::string_view document,
                                                         std::string_view device,
                                                         const Precondition& condition) = 0;

  // The first step of an export: the user, linked accounts and settings document, in one read
  // transaction so that they agree with each other; Devices is left empty for ExportSessions.
  // errNotFound() when the user does not exist.
  [[nodiscard]] virtual Result<Export> ExportUser(std::string_view userID) = 0;
  // The next step: at most `limit` of the user's sessions that are not expired, from position
  // `after` (0 for the first step) on.
  [[nodiscard]] virtual Result<ExportedSessions> ExportSessions(std::string_view userID,
                                                                std::int64_t after,
                                                                std::size_t limit) = 0;

  // Passkeys. The sign-in ceremony's challenge is a login record (CreateLogin): only the
  // registration has records of its own.

  // The user's WebAuthn user handle: base64url of 32 random bytes, made on the first call and
  // the same ever after. errNotFound() when the user does not exist.
  [[nodiscard]] virtual Result<std::string> PasskeyUserHandle(std::string_view userID) = 0;
  // A registration challenge bound to the session `session`: base64url of 32 random bytes,
  // accepted once within 5 minutes. errNotFound() when there is no such session.
  [[nodiscard]] virtual Result<std::string> CreatePasskeyChallenge(const TokenHash& session) = 0;
  // Takes the challenge made for the session `session`, deleting it in the same statement.
  // errNotFound() when there is none for that session (another session's stays as it was) or
  // it is older than 5 minutes (then it is gone too).
  [[nodiscard]] virtual Result<PasskeyChallenge> TakePasskeyChallenge(
      const TokenHash& session, std::string_view challenge) = 0;
  // Stores `passkey` for its UserID, with the ID and CreatedAt the store gives it (LastUsedAt
  // and UserHandle are not read). None when its credential id is registered already, to this
  // user or another; errNotFound() when the user does not exist.
  [[nodiscard]] virtual Result<std::optional<Passkey>> AddPasskey(const Passkey& passkey) = 0;
  // The user's passkeys, oldest first (ties by id); UserHandle left empty.
  [[nodiscard]] virtual Result<std::vector<Passkey>> ListPasskeys(std::string_view userID) = 0;
  // Removes the user's passkey with this public id; errNotFound() when the user has none.
  [[nodiscard]] virtual Status DeletePasskey(std::string_view userID,
                                             std::string_view passkeyID) = 0;
  // The passkey with this credential id, with its user's handle; errNotFound() when none.
  [[nodiscard]] virtual Result<Passkey> FindPasskey(std::string_view credentialID) = 0;
  // A sign-in with the passkey: its count goes from `seenCount` (what FindPasskey read) to
  // `newCount`, its backup state to `backedUp`, its last use to now. errNotFound() when it is
  // gone or its count is no longer `seenCount` (another sign-in came between): nothing changed.
  [[nodiscard]] virtual Status RecordPasskeyUse(std::string_view credentialID,
                                                std::uint32_t seenCount,
                                                std::uint32_t newCount, bool backedUp) = 0;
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
  // Days a session may go unused before it is refused and purged; 0 (or less): never.
  // last_used_at is refreshed only once an hour, so a session counts as expired only when
  // now - last_used_at > sessionIdleDays * 86400 + 3600 s: never earlier than that many days
  // after its true last use, and at most an hour later.
  int sessionIdleDays = 0;
};

[[nodiscard]] Result<std::unique_ptr<Store>> OpenStore(const std::string& path,
                                                       StoreOptions options);

// Runs `purge` now, then every hour until `stop` is requested; returns at once on the stop.
void RunHourly(std::stop_token stop, const std::function<void()>& purge);

}  // namespace vantrelle
