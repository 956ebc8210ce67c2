// The PostgreSQL store's SQL: its schema and every statement it sends, one text each. The
// store (postgres.cpp) prepares them by these texts, and bench/pg_ceiling runs the same texts
// bare, so that the ceiling measures exactly what the store sends.
#pragma once

namespace vantrelle::postgres_sql {

// Byte order for text keys, as SQLite compares them, whatever the database's locale.
#define BYTES " COLLATE \"C\""

inline constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS schema_version (
  version integer NOT NULL
);
CREATE TABLE IF NOT EXISTS users (
  id text PRIMARY KEY,
  email text,
  name text,
  avatar text,
  created_at bigint NOT NULL,
  last_seen_at bigint NOT NULL
);
CREATE INDEX IF NOT EXISTS users_email ON users(email);
CREATE TABLE IF NOT EXISTS accounts (
  provider text NOT NULL,
  subject text NOT NULL,
  user_id text NOT NULL,
  email text,
  PRIMARY KEY (provider, subject)
);
CREATE INDEX IF NOT EXISTS accounts_user ON accounts(user_id);
CREATE TABLE IF NOT EXISTS logins (
  state text PRIMARY KEY,
  provider text NOT NULL,
  challenge text NOT NULL,
  created_at bigint NOT NULL
);
CREATE TABLE IF NOT EXISTS exchanges (
  code text PRIMARY KEY,
  user_id text NOT NULL,
  challenge text NOT NULL,
  created_at bigint NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
  token_hash text PRIMARY KEY,
  user_id text NOT NULL,
  device text,
  created_at bigint NOT NULL,
  last_used_at bigint NOT NULL,
  device_id text COLLATE "C" NOT NULL,
  seq bigint GENERATED ALWAYS AS IDENTITY
);
CREATE INDEX IF NOT EXISTS sessions_user ON sessions(user_id, seq);
CREATE INDEX IF NOT EXISTS sessions_recent
  ON sessions(user_id, last_used_at DESC, created_at DESC, device_id);
CREATE TABLE IF NOT EXISTS settings (
  user_id text PRIMARY KEY,
  version bigint NOT NULL,
  document text NOT NULL,
  device text,
  updated_at bigint NOT NULL
);
CREATE TABLE IF NOT EXISTS passkey_users (
  user_id text PRIMARY KEY,
  handle text NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS passkeys (
  credential_id text PRIMARY KEY,
  public_id text COLLATE "C" NOT NULL,
  user_id text NOT NULL,
  public_key text NOT NULL,
  sign_count bigint NOT NULL,
  backup_eligible boolean NOT NULL,
  backed_up boolean NOT NULL,
  transports text NOT NULL,
  label text NOT NULL,
  created_at bigint NOT NULL,
  last_used_at bigint NOT NULL
);
CREATE INDEX IF NOT EXISTS passkeys_user ON passkeys(user_id, created_at, public_id);
CREATE TABLE IF NOT EXISTS passkey_challenges (
  challenge text PRIMARY KEY,
  token_hash text NOT NULL,
  user_id text NOT NULL,
  created_at bigint NOT NULL
);
CREATE INDEX IF NOT EXISTS passkey_challenges_user ON passkey_challenges(user_id);
)sql";

// The sign-in limiter that every instance shares: per client key (its held form, so at most
// 33 bytes, as bytes), the admitted hits of the window in microseconds of the service's
// clock, oldest first (at most the limit), the newest of them for the purge, and whether the
// latest hit was admitted, which the check returns. Kept apart from kSchema, in the same
// transaction. Unlogged: a check writes no WAL and its commit waits for no flush of the log,
// which would cost most of a check (README, On PostgreSQL); the price is that a crash of the
// database, or a fail-over to a standby, empties it and every client's budget starts afresh,
// as one instance's restart does with the in-memory limiter.
inline constexpr const char* kLimiterSchema = R"sql(
CREATE UNLOGGED TABLE IF NOT EXISTS sign_in_hits (
  client bytea PRIMARY KEY,
  hits_us bigint[] NOT NULL,
  newest_us bigint NOT NULL,
  admitted boolean NOT NULL
);
CREATE INDEX IF NOT EXISTS sign_in_hits_newest ON sign_in_hits(newest_us);
)sql";

inline constexpr const char* kInitialVersion =
    "INSERT INTO schema_version(version) SELECT $1::integer "
    "WHERE NOT EXISTS (SELECT 1 FROM schema_version)";
inline constexpr const char* kReadVersion = "SELECT max(version) FROM schema_version";

inline constexpr const char* kInsertLogin =
    "INSERT INTO logins(state, provider, challenge, created_at) VALUES($1, $2, $3, $4)";
inline constexpr const char* kTakeLogin =
    "DELETE FROM logins WHERE state = $1 RETURNING state, provider, challenge, created_at";
inline constexpr const char* kInsertExchange =
    "INSERT INTO exchanges(code, user_id, challenge, created_at) "
    "SELECT $1, id, $3, $4::bigint FROM users WHERE id = $2 FOR KEY SHARE";
inline constexpr const char* kTakeExchange =
    "DELETE FROM exchanges WHERE code = $1 RETURNING code, user_id, challenge, created_at";
inline constexpr const char* kPurgeLogins = "DELETE FROM logins WHERE created_at < $1";
inline constexpr const char* kPurgeExchanges = "DELETE FROM exchanges WHERE created_at < $1";

inline constexpr const char* kFindAccount =
    "SELECT user_id FROM accounts WHERE provider = $1 AND subject = $2";
// Locks the user found (FOR KEY SHARE), so a deletion of that user waits for the link to
// commit and then deletes the new account row too (invariant 5).
inline constexpr const char* kFindUserByEmail =
    "SELECT id FROM users WHERE email = $1 ORDER BY created_at, id" BYTES " LIMIT 1 FOR KEY SHARE";
inline constexpr const char* kInsertUser =
    "INSERT INTO users(id, email, name, avatar, created_at, last_seen_at) "
    "VALUES($1, $2, $3, $4, $5, $5)";
// In the serializable transaction of a new identity, a link made meanwhile by another
// transaction is a serialization failure rather than a duplicate key.
inline constexpr const char* kInsertAccount =
    "INSERT INTO accounts(provider, subject, user_id, email) VALUES($1, $2, $3, $4) "
    "ON CONFLICT (provider, subject) DO NOTHING";
inline constexpr const char* kRefreshProfile =
    "UPDATE users SET "
    "email = CASE WHEN email IS NULL OR email = '' THEN $1 ELSE email END, "
    "name = CASE WHEN name IS NULL OR name = '' THEN $2 ELSE name END, "
    "avatar = CASE WHEN $3 <> '' THEN $3 ELSE avatar END, "
    "last_seen_at = $4 "
    "WHERE id = $5";
inline constexpr const char* kSelectUser =
    "SELECT u.id, u.email, u.name, u.avatar, a.provider FROM users u "
    "LEFT JOIN accounts a ON a.user_id = u.id WHERE u.id = $1 ORDER BY a.provider" BYTES;
// The user's row first (invariant 5).
inline constexpr const char* kDeleteUserRows[] = {
    "DELETE FROM users WHERE id = $1",         "DELETE FROM settings WHERE user_id = $1",
    "DELETE FROM sessions WHERE user_id = $1", "DELETE FROM exchanges WHERE user_id = $1",
    "DELETE FROM accounts WHERE user_id = $1", "DELETE FROM passkey_challenges WHERE user_id = $1",
    "DELETE FROM passkeys WHERE user_id = $1", "DELETE FROM passkey_users WHERE user_id = $1",
};

// Passkeys. Each insert reads its user's row under a lock (invariant 5).
inline constexpr const char* kSelectHandle = "SELECT handle FROM passkey_users WHERE user_id = $1";
inline constexpr const char* kInsertHandle =
    "INSERT INTO passkey_users(user_id, handle) SELECT id, $2 FROM users WHERE id = $1 "
    "FOR KEY SHARE ON CONFLICT (user_id) DO NOTHING";
inline constexpr const char* kInsertPasskeyChallenge =
    "INSERT INTO passkey_challenges(challenge, token_hash, user_id, created_at) "
    "SELECT $1, s.token_hash, s.user_id, $2::bigint FROM sessions s "
    "JOIN users u ON u.id = s.user_id WHERE s.token_hash = $3 AND s.last_used_at >= $4 "
    "FOR KEY SHARE OF u";
inline constexpr const char* kTakePasskeyChallenge =
    "DELETE FROM passkey_challenges WHERE challenge = $1 AND token_hash = $2 "
    "RETURNING user_id, created_at";
inline constexpr const char* kPurgePasskeyChallenges =
    "DELETE FROM passkey_challenges WHERE created_at < $1";
inline constexpr const char* kInsertPasskey =
    "INSERT INTO passkeys(credential_id, public_id, user_id, public_key, sign_count, "
    "backup_eligible, backed_up, transports, label, created_at, last_used_at) "
    "SELECT $1, $2, id, $4, $5::bigint, $6::boolean, $7::boolean, $8, $9, $10::bigint, 0 "
    "FROM users WHERE id = $3 FOR KEY SHARE ON CONFLICT (credential_id) DO NOTHING";
inline constexpr const char* kPasskeyRegistered = "SELECT 1 FROM passkeys WHERE credential_id = $1";
#define VANTRELLE_PASSKEY_COLUMNS                                                       \
  "SELECT credential_id, public_id, user_id, public_key, sign_count, backup_eligible, " \
  "backed_up, transports, label, created_at, last_used_at"
inline constexpr const char* kListPasskeys =
    VANTRELLE_PASSKEY_COLUMNS " FROM passkeys WHERE user_id = $1 ORDER BY created_at, public_id";
inline constexpr const char* kFindPasskey = VANTRELLE_PASSKEY_COLUMNS
    ", (SELECT handle FROM passkey_users h WHERE h.user_id = passkeys.user_id) "
    "FROM passkeys WHERE credential_id = $1";
#undef VANTRELLE_PASSKEY_COLUMNS
inline constexpr const char* kDeletePasskey =
    "DELETE FROM passkeys WHERE user_id = $1 AND public_id = $2";
inline constexpr const char* kUsePasskey =
    "UPDATE passkeys SET sign_count = $1, backed_up = $2::boolean, last_used_at = $3 "
    "WHERE credential_id = $4 AND sign_count = $5";

inline constexpr const char* kInsertSession =
    "INSERT INTO sessions(token_hash, user_id, device, created_at, last_used_at, device_id) "
    "SELECT $1, id, $3, $4::bigint, $4::bigint, $5 FROM users WHERE id = $2 FOR KEY SHARE";
// The session (with its device label) and its user in one trip: a row per linked provider.
inline constexpr const char* kSessionUser =
    "SELECT s.last_used_at, u.id, u.email, u.name, u.avatar, a.provider, s.device "
    "FROM sessions s JOIN users u ON u.id = s.user_id LEFT JOIN accounts a ON a.user_id = u.id "
    "WHERE s.token_hash = $1 ORDER BY a.provider" BYTES;
inline constexpr const char* kTouchSession =
    "UPDATE sessions SET last_used_at = $1 WHERE token_hash = $2";
inline constexpr const char* kDeleteSession = "DELETE FROM sessions WHERE token_hash = $1";
// A page of the device list, straight from sessions_recent: the first, or, after a cursor, the
// three index ranges that follow it (the cursor's ties with a greater id, then the rest of its
// last-use second, then everything used earlier), each cut to the rows wanted and merged in one
// trip. Both bind the user, the earliest live last_used_at and the rows wanted; the second
// then the cursor's last use, creation and id.
#define VANTRELLE_DEVICE_COLUMNS "SELECT device_id, device, created_at, last_used_at FROM sessions "
#define VANTRELLE_DEVICE_ORDER " ORDER BY last_used_at DESC, created_at DESC, device_id LIMIT $3"
inline constexpr const char* kDevicesFirst =
    VANTRELLE_DEVICE_COLUMNS "WHERE user_id = $1 AND last_used_at >= $2" VANTRELLE_DEVICE_ORDER;
inline constexpr const char* kDevicesAfter =
    "SELECT * FROM ("
    "(" VANTRELLE_DEVICE_COLUMNS
    "WHERE user_id = $1 AND last_used_at = $4 AND created_at = $5 AND device_id > $6 "
    "AND last_used_at >= $2 ORDER BY device_id LIMIT $3) UNION ALL "
    "(" VANTRELLE_DEVICE_COLUMNS
    "WHERE user_id = $1 AND last_used_at = $4 AND created_at < $5 AND last_used_at >= $2 "
    "ORDER BY created_at DESC, device_id LIMIT $3) UNION ALL "
    "(" VANTRELLE_DEVICE_COLUMNS
    "WHERE user_id = $1 AND last_used_at < $4 AND last_used_at >= $2" VANTRELLE_DEVICE_ORDER
    ")) AS after_cursor" VANTRELLE_DEVICE_ORDER;
#undef VANTRELLE_DEVICE_ORDER
#undef VANTRELLE_DEVICE_COLUMNS
// An export step: by seq, which a row keeps while it exists, through sessions_user.
inline constexpr const char* kExportSessions =
    "SELECT seq, device_id, device, created_at, last_used_at FROM sessions "
    "WHERE user_id = $1 AND seq > $2 AND last_used_at >= $3 ORDER BY seq LIMIT $4";
inline constexpr const char* kDeleteUserSession =
    "DELETE FROM sessions WHERE user_id = $1 AND device_id = $2 AND last_used_at >= $3";
inline constexpr const char* kPurgeSessions = "DELETE FROM sessions WHERE last_used_at < $1";
inline constexpr const char* kSelectAccounts =
    "SELECT provider, email FROM accounts WHERE user_id = $1 "
    "ORDER BY provider" BYTES ", subject" BYTES;

inline constexpr const char* kSelectSettings =
    "SELECT version, document, device, updated_at FROM settings WHERE user_id = $1";
inline constexpr const char* kLockUser = "SELECT 1 FROM users WHERE id = $1 FOR NO KEY UPDATE";
// The write of a conditional PUT whose condition holds for one stored version only: changes
// the row (locking it) when that version is stored, and nothing otherwise. Binds the user, the
// document, the device, now and the version.
inline constexpr const char* kPutSettingsAt =
    "UPDATE settings SET version = version + 1, document = $2, device = $3, updated_at = $4 "
    "WHERE user_id = $1 AND version = $5";
// No row, and nothing written, when the user does not exist.
inline constexpr const char* kPutSettings =
    "INSERT INTO settings(user_id, version, document, device, updated_at) "
    "SELECT id, 1, $2, $3, $4::bigint FROM users WHERE id = $1 FOR NO KEY UPDATE "
    "ON CONFLICT (user_id) DO UPDATE SET version = settings.version + 1, "
    "document = excluded.document, device = excluded.device, updated_at = excluded.updated_at "
    "RETURNING version";

// One hit on the shared limiter, in one statement: the key's row is locked by the upsert, so
// the hits of one key from every instance are counted one after another. Binds the key in
// hex, now and the window in microseconds, and the limit. The hits that are less than a
// window old are kept, oldest first; now is appended when they number fewer than the limit.
// Returns whether it was, and the oldest kept hit (for the wait of a refusal).
#define VANTRELLE_KEPT " FROM unnest(h.hits_us) AS t WHERE t > $2 - $3)"
inline constexpr const char* kAdmitHit =
    "INSERT INTO sign_in_hits AS h (client, hits_us, newest_us, admitted) "
    "VALUES (decode($1, 'hex'), CASE WHEN $4::bigint > 0 THEN ARRAY[$2::bigint] "
    "ELSE '{}'::bigint[] END, $2, $4::bigint > 0) "
    "ON CONFLICT (client) DO UPDATE SET "
    "hits_us = (SELECT CASE WHEN count(*) < $4 "
    "THEN coalesce(array_agg(t ORDER BY t), '{}') || $2 "
    "ELSE coalesce(array_agg(t ORDER BY t), '{}') END" VANTRELLE_KEPT
    ", "
    "admitted = (SELECT count(*) < $4" VANTRELLE_KEPT
    ", "
    "newest_us = CASE WHEN (SELECT count(*) < $4" VANTRELLE_KEPT
    " THEN greatest(h.newest_us, $2) ELSE h.newest_us END "
    "RETURNING admitted, hits_us[1]";
#undef VANTRELLE_KEPT
// Keys whose every hit has left the window, a bounded number at a time; rows another check
// holds are left for later rather than waited for.
inline constexpr const char* kPurgeHits =
    "DELETE FROM sign_in_hits WHERE client IN (SELECT client FROM sign_in_hits "
    "WHERE newest_us <= $1 ORDER BY newest_us LIMIT $2 FOR UPDATE SKIP LOCKED)";
inline constexpr const char* kPurgeAllHits = "DELETE FROM sign_in_hits WHERE newest_us <= $1";

#undef BYTES

}  // namespace vantrelle::postgres_sql
