// The outbound HTTPS client that every provider adapter shares (libcurl with OpenSSL and the
// system trust store): one overall time limit per request, at most 10 redirects, no cookies,
// no retries, connections kept and reused across requests. A request costs no thread of its
// caller: the caller's coroutine awaits it and is resumed on its own executor, and it is ended
// at once when its cancellation token fires.
//
// How it is driven: one multi handle on one outbound thread that the client owns, waiting in
// curl_multi_poll and woken by curl_multi_wakeup when a request arrives or is cancelled. Not
// the event loop: the client exists before any io_context (the process-wide one is built
// first thing in main, and tests build them bare), its users' coroutines run on many
// executors, and one thread that alone touches curl needs no lock around the multi handle,
// its connection cache or the TLS session cache. The thread count stays fixed whatever the
// load; provider answers are small, so the one thread is never the bottleneck of a sign-in.
// libcurl itself (and the TLS library it brings up) is set up by that thread when the first
// request arrives, so a process that never signs anybody in never holds it in memory.
//
// Threads: every member function may be called from any thread or executor at once. Requests
// pass to the outbound thread through a queue under one mutex; the answer goes back as a
// completion posted to the awaiting coroutine's executor, and decoding runs there too. A
// request in flight counts as work of that executor, so its io_context's run() does not return
// before the request ends; whoever destroys that io_context earlier must first let the request
// end (fire its token and let the completion arrive), since the completion is posted to it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/url_codec.hpp"

namespace vantrelle {

// The error of an adapter that refuses a 2xx answer the client has handed over (no token in
// it, claims that do not hold): an exchange that ended in a bad answer.
[[nodiscard]] std::unexpected<Error> badAnswer(Error error);

// The excerpt of an answer body used in error texts: white space trimmed at both ends, cut to
// 200 bytes followed by "…" when longer.
[[nodiscard]] std::string excerpt(std::string_view body);

struct OutboundOptions {
  std::chrono::milliseconds timeout{15000};  // everything: connect, TLS, redirects, body
  long maxRedirects = 10;
  std::string caFile;  // trust anchors; empty means the system's trust store
};

// Receives the bytes of a 2xx answer (at most 1 MiB) and decodes them. Runs on the awaiting
// coroutine's executor.
using Decode = std::function<Status(std::string_view body)>;

class Outbound {
 public:
  // Starts the outbound thread; it never takes a signal.
  explicit Outbound(OutboundOptions options = {});
  // Ends every request still in flight or queued with the error "<METHOD> <endpoint>: outbound
  // client stopped" (kind cancelled), posted to its coroutine's executor, then joins the
  // thread. An executor that is never run again simply drops those completions.
  ~Outbound();
  Outbound(const Outbound&) = delete;
  Outbound& operator=(const Outbound&) = delete;

  // POSTs `form` as application/x-www-form-urlencoded to `endpoint`; a 2xx answer goes to
  // `decode`, any other status is the error "<endpoint> 返回 <status>：<excerpt(body)>".
  // A token that has already fired sends nothing; one that fires while the request is in
  // flight ends it at once with "<METHOD> <endpoint>: request cancelled" (kind cancelled).
  // Every error of an exchange says how it ended in Error::outbound (a decoder's error
  // without one becomes badAnswer), an httpError with its status in Error::httpStatus.
  [[nodiscard]] boost::asio::awaitable<Status> postForm(std::stop_token ctx,
                                                        std::string endpoint, Form form,
                                                        Decode decode) const;
  // GETs `endpoint` with "Authorization: Bearer <bearer>"; answers as postForm.
  [[nodiscard]] boost::asio::awaitable<Status> getJSON(std::stop_token ctx, std::string endpoint,
                                                       std::string bearer, Decode decode) const;

  class Engine;  // the outbound thread and what it owns (outbound.cpp)

 private:
  std::unique_ptr<Engine> engine_;  // set at construction, never replaced
};

// The one process-wide client, with the default options.
[[nodiscard]] const Outbound& httpClient();

}  // namespace vantrelle
