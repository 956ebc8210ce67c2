// The request and response records that the HTTP server hands to the service and back.
// Plain data: nothing here knows about sockets or Beast.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vantrelle {

struct Header {
  std::string name;
  std::string value;
};

// ASCII case-insensitive equality, as HTTP compares header names.
[[nodiscard]] bool equalsIgnoreCase(std::string_view a, std::string_view b);

// Decodes "%XX" escapes (and, in query and form text, "+" as a space). nullopt when a "%" is
// not followed by two hexadecimal digits.
[[nodiscard]] std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace);

struct Request {
  std::string method;  // as sent: "GET", "HEAD", ...
  std::string target;  // the request-target as sent: path and query
  std::string path;    // the part of target before "?"
  std::string query;   // the part after "?", without it; empty when there is none
  std::vector<Header> headers;  // in the order received
  std::string body;
  bool bodyTooLarge = false;  // the body ran past the route's limit; `body` holds what fit
  std::string peer;           // the connection's peer, "host:port" ("[::1]:port" for IPv6)
  std::stop_token cancel;     // fires when the client goes away while the handler runs
  std::map<std::string, std::string> params;  // path wildcards, percent-decoded ("provider")

  // First value of the header, names compared without regard to case.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;

  // Sets the header, replacing every earlier value of it.
  void set(std::string_view name, std::string value);
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

}  // namespace vantrelle
