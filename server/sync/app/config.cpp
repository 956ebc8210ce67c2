/*
 * Builds one Config from environment variables, checking values as it goes. Every lookup goes
 * through env, so an unset variable and an empty one take the same path, and an optional number
 * left out keeps the default declared in Config. The first refused value ends loadConfig with an
 * error, so the caller gets a complete Config or none. Sign-in providers are constructed here too,
 * and the passkey settings are derived from the base URL, which therefore has to be read before
 * them.
 */
#include "app/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "providers/apple.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace vantrelle {
namespace {

// The system's description of a failure, in the lower-case style of the other texts.
std::string describe(int error) {
  // Copied into a string at once, because a later strerror call may overwrite the text it
  // returned.
  std::string description = std::strerror(error);
  if (!description.empty()) description[0] = text::asciiLower(description[0]);
  return description;
}

// Returns the bytes unchanged, a trailing newline included; an empty file is a success with an
// empty string.
Result<std::string> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(ErrorKind::invalid, "open " + path + ": " + describe(errno));
  std::string content;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so the same read is tried again.
      if (errno == EINTR) continue;
      // Saved before close, which may itself change errno and hide the real cause.
      const int error = errno;
      ::close(fd);
      return fail(ErrorKind::invalid, "read " + path + ": " + describe(error));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// SYNC_SESSION_IDLE_DAYS: a whole number of days from 1 to kMaxSessionIdleDays.
Result<int> sessionIdleDays(const std::string& text) {
  int days = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), days);
  // The end check refuses trailing text: "30d" parses as 30 but stops at the "d". Empty text fails
  // through ec, as does a number too large for int.
  if (ec != std::errc{} || end != text.data() + text.size() || days < 1 ||
      days > kMaxSessionIdleDays) {
    return fail(ErrorKind::invalid, "SYNC_SESSION_IDLE_DAYS 必须是 1 到 " +
                                        std::to_string(kMaxSessionIdleDays) + " 之间的整数：" +
                                        text);
  }
  return days;
}

// The port of a listen address ("host:port", "[v6]:port") must be a decimal number from 1 to
// 65535: the resolver would take a larger one modulo 65536, 0 as "any free port", and a name
// as a service, none of which is what the operator wrote. An address without a port is left
// to the listener, which names it in its own error.
Status listenPort(const char* variable, const std::string& address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return {};
  // In a bracketed address only a colon right after the "]" starts a port. For "[::1]" the last
  // colon is at index 2 while "]" + 1 is 5, so it counts as having no port; in "[::1]:8787" both
  // are 5.
  if (address.starts_with('[') && address.rfind(']') + 1 != colon) return {};
  const std::string_view port = std::string_view(address).substr(colon + 1);
  unsigned value = 0;
  // Parsing into an unsigned type refuses "-1" at its minus sign, and digits too many for the type
  // set ec instead of wrapping.
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value < 1 ||
      value > 65535) {
    return fail(ErrorKind::invalid,
                std::string(variable) + " 的端口必须是 1 到 65535 之间的整数：" + address);
  }
  return {};
}

// A whole number from 1 to `most`, or the error naming `key`.
Result<int> boundedCount(const char* key, const std::string& text, int most) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < 1 || value > most) {
    return fail(ErrorKind::invalid,
                std::string(key) + " 必须是 1 到 " + std::to_string(most) + " 之间的整数：" + text);
  }
  return value;
}

}  // namespace

std::string env(const char* key, std::string_view fallback) {
  const char* value = std::getenv(key);
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return value;
}

Result<Config> loadConfig() {
  Config cfg;
  cfg.Listen = env("SYNC_LISTEN", "127.0.0.1:8787");
  cfg.BaseURL = env("SYNC_BASE_URL", kDefaultBaseURL);
  cfg.DBPath = env("SYNC_DB", "sync.db");
  if (const std::string pool = env("SYNC_DB_POOL", ""); !pool.empty()) {
    // Checked even when SYNC_DB names an SQLite file, so a malformed value stops the load there as
    // well.
    const Result<int> size = boundedCount("SYNC_DB_POOL", pool, kMaxDBPool);
    if (!size) return std::unexpected(size.error());
    cfg.DBPool = static_cast<std::size_t>(*size);
  }
  if (const std::string timeout = env("SYNC_DB_TIMEOUT", ""); !timeout.empty()) {
    const Result<int> bound = boundedCount("SYNC_DB_TIMEOUT", timeout, kMaxDBTimeoutSeconds);
    if (!bound) return std::unexpected(bound.error());
    cfg.DBTimeoutSeconds = *bound;
  }
  cfg.MetricsListen = env("SYNC_METRICS_LISTEN", "");
  if (auto port = listenPort("SYNC_LISTEN", cfg.Listen); !port) return std::unexpected(port.error());
  if (!cfg.MetricsListen.empty()) {
    if (auto port = listenPort("SYNC_METRICS_LISTEN", cfg.MetricsListen); !port) {
      return std::unexpected(port.error());
    }
  }
  if (const std::string streams = env("SYNC_EVENT_STREAMS", ""); !streams.empty()) {
    std::size_t value = 0;
    const auto [end, ec] = std::from_chars(streams.data(), streams.data() + streams.size(), value);
    if (ec != std::errc() || end != streams.data() + streams.size() || value == 0) {
      return fail(ErrorKind::invalid, "SYNC_EVENT_STREAMS 必须是正整数：" + streams);
    }
    cfg.EventStreams = value;
  }
  if (const std::string cap = env("SYNC_MAX_CONNECTIONS", ""); !cap.empty()) {
    // Parsed straight into cfg; a refused value such as 0 goes no further, since the error return
    // drops the whole cfg.
    const auto [end, ec] = std::from_chars(cap.data(), cap.data() + cap.size(), cfg.MaxConnections);
    if (ec != std::errc() || end != cap.data() + cap.size() || cfg.MaxConnections == 0) {
      return fail(ErrorKind::invalid, "SYNC_MAX_CONNECTIONS 必须是正整数：" + cap);
    }
  }
  if (const std::string idle = env("SYNC_SESSION_IDLE_DAYS", ""); !idle.empty()) {
    const Result<int> days = sessionIdleDays(idle);
    if (!days) return std::unexpected(days.error());
    cfg.SessionIdleDays = *days;
  }

  // Both halves are needed: with just the ID or just the secret set, the provider is left out
  // without an error.
  if (std::string id = env("GITHUB_CLIENT_ID", ""), secret = env("GITHUB_CLIENT_SECRET", "");
      !id.empty() && !secret.empty()) {
    cfg.Providers["github"] = NewGitHub(std::move(id), std::move(secret));
  }
  if (std::string id = env("GOOGLE_CLIENT_ID", ""), secret = env("GOOGLE_CLIENT_SECRET", "");
      !id.empty() && !secret.empty()) {
    cfg.Providers["google"] = NewGoogle(std::move(id), std::move(secret));
  }
  // Here the client ID alone turns the provider on. If APPLE_PRIVATE_KEY_FILE is unset, the empty
  // path fails to open and the load ends with an error.
  if (std::string clientID = env("APPLE_CLIENT_ID", ""); !clientID.empty()) {
    const Result<std::string> key = readWholeFile(env("APPLE_PRIVATE_KEY_FILE", ""));
    if (!key) return std::unexpected(key.error().wrap("APPLE_PRIVATE_KEY_FILE 无法读取："));
    Result<std::unique_ptr<Provider>> apple =
        NewApple(std::move(clientID), env("APPLE_TEAM_ID", ""), env("APPLE_KEY_ID", ""), *key);
    if (!apple) return std::unexpected(apple.error());
    // Ownership moves from the unique_ptr into the map's shared_ptr to const.
    cfg.Providers["apple"] = std::move(*apple);
  }

  if (const std::string passkeys = env("SYNC_PASSKEYS", ""); passkeys == "on") {
    Result<RelyingParty> party = relyingPartyOf(cfg.BaseURL, env("SYNC_PASSKEY_ORIGINS", ""));
    if (!party) return std::unexpected(party.error());
    cfg.Passkeys = std::move(*party);
  } else if (!passkeys.empty()) {
    // Exact match only: "off", "ON" or "1" is an error, not a way to disable passkeys.
    return fail(ErrorKind::invalid, "SYNC_PASSKEYS 只能是 on 或不设置：" + passkeys);
  }

  // A warning only: the configuration is still returned as valid.
  if (cfg.Providers.empty() && !cfg.Passkeys) logLine("警告：没有配置任何登录方式，登录接口会返回 404");
  return cfg;
}

}  // namespace vantrelle
