// The outbound HTTPS client that every provider adapter shares (libcurl with OpenSSL and the
// system trust store): one overall time limit per request, at most 10 redirects, no cookies,
// no retries, DNS answers and TLS sessions reused across requests, safe from many threads. A
// request is aborted at once when its cancellation token fires.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vantrelle {

// Form parameters: names in ascending byte order, each with its values in insertion order.
using Form = std::map<std::string, std::vector<std::string>>;

// The form encoding of authorization URLs and POST bodies: names sorted, "name=value" pairs
// joined by "&", letters, digits and -_.~ kept, space as "+", every other byte as %XX.
[[nodiscard]] std::string encodeForm(const Form& form);
// One name or value in that encoding.
[[nodiscard]] std::string formEscape(std::string_view text);

// The excerpt of an answer body used in error texts: white space trimmed at both ends, cut to
// 200 bytes followed by "…" when longer.
[[nodiscard]] std::string trim(std::string_view body);

struct OutboundOptions {
  std::chrono::milliseconds timeout{15000};  // everything: connect, TLS, redirects, body
  long maxRedirects = 10;
  std::string caFile;  // trust anchors; empty means the system's trust store
};

// Receives the bytes of a 2xx answer (at most 1 MiB) and decodes them.
using Decode = std::function<Status(std::string_view body)>;

class Outbound {
 public:
  explicit Outbound(OutboundOptions options = {});
  ~Outbound();
  Outbound(const Outbound&) = delete;
  Outbound& operator=(const Outbound&) = delete;

  // POSTs `form` as application/x-www-form-urlencoded to `endpoint`; a 2xx answer goes to
  // `decode`, any other status is the error "<endpoint> 返回 <status>：<trim(body)>".
  [[nodiscard]] Status postForm(std::stop_token ctx, const std::string& endpoint,
                                const Form& form, const Decode& decode) const;
  // GETs `endpoint` with "Authorization: Bearer <bearer>"; answers as postForm.
  [[nodiscard]] Status getJSON(std::stop_token ctx, const std::string& endpoint,
                               std::string_view bearer, const Decode& decode) const;

 private:
  struct Shared;
  OutboundOptions options_;
  Shared* shared_;  // the DNS and TLS session caches shared by all requests of this client
};

// The one process-wide client, with the default options.
[[nodiscard]] const Outbound& httpClient();

}  // namespace vantrelle
