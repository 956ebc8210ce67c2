// The configuration, read once from the environment at start and read-only afterwards.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/events.hpp"
#include "api/relying_party.hpp"
#include "core/error.hpp"
#include "http/http_server.hpp"
#include "providers/providers.hpp"

namespace vantrelle {

// The public origin used when SYNC_BASE_URL is unset.
inline constexpr std::string_view kDefaultBaseURL = "https://sync.vantrelle.app";

struct Config {
  std::string Listen;   // host:port to bind
  std::string BaseURL;  // the public origin callback URLs are built from
  // An SQLite file (or file: URI), or a postgres:// / postgresql:// URI for PostgreSQL.
  std::string DBPath;
  // PostgreSQL only: connections of the pool (SYNC_DB_POOL) and the bound on each store call
  // (SYNC_DB_TIMEOUT, whole seconds).
  std::size_t DBPool = 8;
  int DBTimeoutSeconds = 5;
  // host:port of the metrics listener; empty (SYNC_METRICS_LISTEN unset) keeps metrics off.
  std::string MetricsListen;
  // Event streams the process holds open at once (SYNC_EVENT_STREAMS).
  std::size_t EventStreams = kDefaultEventStreams;
  // Connections the HTTP server holds open at once (SYNC_MAX_CONNECTIONS).
  std::size_t MaxConnections = kDefaultMaxConnections;
  // Days a session may go unused before it is refused and purged; 0 (SYNC_SESSION_IDLE_DAYS
  // unset): sessions never expire.
  int SessionIdleDays = 0;
  // Only the configured providers, by key. Shared read-only by every request.
  std::map<std::string, std::shared_ptr<const Provider>> Providers;
  // Passkeys (SYNC_PASSKEYS=on): the relying party of SYNC_BASE_URL with the origins of
  // SYNC_PASSKEY_ORIGINS; none when they are off.
  std::optional<RelyingParty> Passkeys;
};

// The longest SYNC_SESSION_IDLE_DAYS accepted: a hundred years is "never" in all but name.
inline constexpr int kMaxSessionIdleDays = 36500;

// The most PostgreSQL connections one process opens, and the longest bound on a store call.
inline constexpr int kMaxDBPool = 1000;
inline constexpr int kMaxDBTimeoutSeconds = 3600;

// The variable's value, or `fallback` when it is unset or empty.
[[nodiscard]] std::string env(const char* key, std::string_view fallback);

[[nodiscard]] Result<Config> loadConfig();

}  // namespace vantrelle
