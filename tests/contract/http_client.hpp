// One HTTP(S) request with libcurl for the contract and proxy tests: no redirects followed,
// bounded in time, optionally from a chosen loopback source address.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrelle::test {

// Sends one blocking libcurl request and collects the answer into a plain value that tests can
// inspect. The caller fills in the request, httpCall turns it into options on a fresh handle, and
// two callbacks write into the same reply while the transfer runs. Header lookups afterwards scan
// the collected list and compare names byte by byte without regard to case. Transport errors are
// recorded as test failures and not thrown, so a caller still gets a reply, possibly an empty or
// partial one.
inline bool sameHeaderName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

struct HttpReply {
  long status = 0;
  // Kept in arrival order with repeated names as separate entries, so several Set-Cookie lines all
  // survive.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of `name` (ASCII case ignored), or empty.
  [[nodiscard]] std::string header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (sameHeaderName(key, name)) return value;
    }
    return {};
  }
  [[nodiscard]] bool has(std::string_view name) const {
    for (const auto& entry : headers) {
      if (sameHeaderName(entry.first, name)) return true;
    }
    return false;
  }
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers{};  // "Name: value"
  std::string body{};
  std::string sourceAddress{};  // e.g. "127.0.0.2"; empty: the system's choice
  std::string caFile{};         // trusted authorities for https
};

// Each call owns its handle and header list and frees both before returning. When no handle can be
// made, the failure is recorded and the reply keeps status 0.
inline HttpReply httpCall(const HttpRequest& request) {
  HttpReply reply;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    ADD_FAILURE() << "curl_easy_init";
    return reply;
  }
  // No "Expect: 100-continue" and no default Accept: the request is what the test wrote.
  curl_slist* list = curl_slist_append(nullptr, "Expect:");
  for (const std::string& h : request.headers) list = curl_slist_append(list, h.c_str());
  // The unary plus turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs. A body may arrive in several pieces, so each is appended, and
  // returning less than size * n would abort the transfer.
  auto onBody = +[](char* data, size_t size, size_t n, void* out) {
    static_cast<HttpReply*>(out)->body.append(data, size * n);
    return size * n;
  };
  auto onHeader = +[](char* data, size_t size, size_t n, void* out) {
    std::string_view line(data, size * n);
    auto* r = static_cast<HttpReply*>(out);
    if (line.starts_with("HTTP/")) r->headers.clear();  // a 100 Continue head came first
    // Splitting at the first colon keeps later ones in the value: "Host: a:80" gives "Host" and
    // "a:80". The blank line that ends a head has no colon and is skipped.
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) {
        value.remove_suffix(1);
      }
      r->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * n;
  };
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 20000L);
  // Stops libcurl from resolving "/../" and "/./" itself, so such paths reach the server as
  // written.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  // NOBODY also tells libcurl that no body will follow. Setting HEAD as a custom method would
  // leave it waiting for the announced length.
  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    // libcurl keeps this pointer without copying, and request outlives the transfer. The explicit
    // size on the next line lets a body contain NUL bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
  }
  if (!request.sourceAddress.empty()) {
    curl_easy_setopt(curl, CURLOPT_INTERFACE, ("host!" + request.sourceAddress).c_str());
  }
  if (!request.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  const CURLcode done = curl_easy_perform(curl);
  // EXPECT lets the function go on to the cleanup below after a failed transfer.
  EXPECT_EQ(done, CURLE_OK) << request.method << " " << request.url << ": "
                            << curl_easy_strerror(done);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

}  // namespace vantrelle::test
