/*
 * Derives the passkey relying party from the configured base URL, taking it apart by hand: scheme,
 * authority, host, port. Each step relies on the one before, and the first unusable part ends the
 * work with an error that quotes the URL. What is left gives the id and the first origin, and the
 * extra origins are added after it.
 */
#include "api/relying_party.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace vantrelle {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = text::asciiLower(c);
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A host that a browser reads as an IPv4 address: its last label is a number (decimal, or hex
// after 0x), as the URL standard's host parser decides ("127.0.0.1", "10.1", "0x7f.1").
bool endsInNumber(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  const std::size_t dot = host.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  // all_of is true for an empty range, so an empty label would otherwise count as a number.
  if (last.empty()) return false;
  if (std::ranges::all_of(last, isDigit)) return true;
  return (last.starts_with("0x") || last.starts_with("0X")) &&
         std::ranges::all_of(last.substr(2), isHexDigit);
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

Result<RelyingParty> relyingPartyOf(std::string_view baseURL, std::string_view extraOrigins) {
  const std::string shown(baseURL);
  const std::size_t schemeEnd = baseURL.find("://");
  const std::string scheme =
      schemeEnd == std::string_view::npos ? std::string() : lower(baseURL.substr(0, schemeEnd));
  // A URL without "://" has an empty scheme and stops here, so schemeEnd is a real position below.
  if (scheme != "https" && scheme != "http") {
    return fail(ErrorKind::invalid,
                "启用通行密钥时 SYNC_BASE_URL 必须是 http 或 https 地址：" + shown);
  }
  std::string_view authority = baseURL.substr(schemeEnd + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // User information goes before the port is looked for, as in "user:pw@host" its colon would be
  // taken for the port's.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  // A bracketed IPv6 address is full of colons, so it must be refused before the split at the last
  // one.
  if (authority.starts_with('[')) {
    return fail(ErrorKind::invalid,
                "SYNC_BASE_URL 的主机是 IP 地址，不能使用通行密钥（请使用域名，本机可用 "
                "localhost）：" +
                    shown);
  }
  std::string_view host = authority;
  std::string_view port;
  if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (!std::ranges::all_of(port, isDigit)) {
      return fail(ErrorKind::invalid, "SYNC_BASE_URL 的端口不正确：" + shown);
    }
  }
  if (host.empty()) {
    return fail(ErrorKind::invalid, "启用通行密钥时 SYNC_BASE_URL 必须含有主机名：" + shown);
  }
  if (endsInNumber(host)) {
    return fail(ErrorKind::invalid,
                "SYNC_BASE_URL 的主机是 IP 地址，不能使用通行密钥（请使用域名，本机可用 "
                "localhost）：" +
                    shown);
  }
  RelyingParty party;
  party.Id = lower(host);
  // The origin as a browser serializes it: the default port of the scheme left out.
  std::string origin = scheme + "://" + party.Id;
  const bool defaultPort =
      port.empty() || (scheme == "https" && port == "443") || (scheme == "http" && port == "80");
  if (!defaultPort) origin += ":" + std::string(port);
  party.Origins.push_back(std::move(origin));
  // With the base origin first, "a, b,,a" adds a and b: blanks, empty pieces and repeats are
  // dropped. Extra origins are compared and kept as written, without lower-casing.
  while (!extraOrigins.empty()) {
    const std::size_t comma = extraOrigins.find(',');
    const std::string_view one = trim(extraOrigins.substr(0, comma));
    if (!one.empty() && std::ranges::find(party.Origins, one) == party.Origins.end()) {
      party.Origins.emplace_back(one);
    }
    if (comma == std::string_view::npos) break;
    extraOrigins.remove_prefix(comma + 1);
  }
  return party;
}

}  // namespace vantrelle
