// The outbound HTTPS client on libcurl, and the form and excerpt rules of its requests.
//
// Each request drives its own easy handle through its own multi handle, so that a fired
// cancellation token can wake curl_multi_poll at once (curl_multi_wakeup) instead of waiting
// for the next progress tick. DNS answers and TLS sessions outlive a request: every easy handle
// of one Outbound joins the same CURLSH, whose locks make those caches safe to use from many
// threads. The connection cache is not shared: libcurl does not support one connection cache
// used by concurrent threads, so each request's connection ends with its multi handle, and a
// later request to the same host resumes the TLS session on a new connection.
#include "providers/outbound.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/text.hpp"

namespace vantrelle {

namespace {

constexpr std::size_t kReadCap = 1'048'576;
constexpr std::size_t kExcerptCap = 200;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

// ---- form encoding ----------------------------------------------------------------------

bool keptAsIs(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_' || c == '.' || c == '~';
}

// ---- libcurl ------------------------------------------------------------------------------

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// The answer body as read so far. `capped` tells the deliberate stop at the read cap from a
// real write failure: both surface as CURLE_WRITE_ERROR.
struct Sink {
  std::string body;
  bool capped = false;
};

std::size_t keepBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t offered = size * count;
  const std::size_t room = kReadCap - sink->body.size();
  if (offered <= room) {
    sink->body.append(data, offered);
    return offered;
  }
  sink->body.append(data, room);
  sink->capped = true;
  return room;  // fewer than offered: curl ends the transfer
}

Slist headerList(std::initializer_list<std::string> lines) {
  curl_slist* list = nullptr;
  for (const auto& line : lines) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) {
      curl_slist_free_all(list);
      return nullptr;
    }
    list = next;
  }
  return Slist(list);
}

}  // namespace

// ---- public helpers -----------------------------------------------------------------------

std::string formEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (keptAsIs(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string encodeForm(const Form& form) {
  std::string out;
  for (const auto& [name, values] : form) {
    const std::string escapedName = formEscape(name);
    for (const auto& value : values) {
      if (!out.empty()) out.push_back('&');
      out += escapedName;
      out.push_back('=');
      out += formEscape(value);
    }
  }
  return out;
}

std::string trim(std::string_view body) {
  body = text::trimSpace(body);
  if (body.size() <= kExcerptCap) return std::string(body);
  std::string out(body.substr(0, kExcerptCap));
  out += kEllipsis;
  return out;
}

// ---- the client ---------------------------------------------------------------------------

struct Outbound::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

Outbound::Outbound(OutboundOptions options) : options_(std::move(options)), shared_(new Shared) {
  initCurlOnce();
  shared_->share = curl_share_init();
  if (shared_->share != nullptr) {
    curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

Outbound::~Outbound() {
  if (shared_->share != nullptr) curl_share_cleanup(shared_->share);
  delete shared_;
}

namespace {

struct Call {
  const char* method;
  const std::string& endpoint;
  const std::string* body;  // nullptr for a GET
  curl_slist* headers;
};

std::string transportText(const Call& x, CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail != nullptr && detail[0] != '\0' && text != detail) {
    text += " (";
    text += detail;
    text += ')';
  }
  return fmt::format("{} {}: {}", x.method, x.endpoint, text);
}

Status perform(const OutboundOptions& options, CURLSH* share, std::stop_token ctx,
               const Call& x, const Decode& decode) {
  if (ctx.stop_requested()) {
    return fail(ErrorKind::cancelled, fmt::format("{} {}: request cancelled", x.method, x.endpoint));
  }
  if (share == nullptr || x.headers == nullptr) {
    return fail(ErrorKind::internal, "outbound client could not be set up");
  }
  Easy easy(curl_easy_init());
  Multi multi(curl_multi_init());
  if (!easy || !multi) return fail(ErrorKind::internal, "outbound request could not be built");

  char detail[CURL_ERROR_SIZE] = {};
  Sink sink;
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, x.endpoint.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, share);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.maxRedirects);
  // A connection lives for one request here, so HTTP/2's multiplexing would gain nothing.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.caFile.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, x.headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &keepBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (x.body != nullptr) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, x.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(x.body->size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
    return fail(ErrorKind::internal, "outbound request could not be started");
  }
  CURLcode result = CURLE_OK;
  bool cancelled = false;
  {
    // A wakeup that lands before the poll makes that poll return at once, so no firing is lost.
    std::stop_callback onStop(ctx, [&multi] { curl_multi_wakeup(multi.get()); });
    for (;;) {
      if (ctx.stop_requested()) {
        cancelled = true;
        break;
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi.get(), &running);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(multi.get(), h);
        return fail(ErrorKind::internal,
                    fmt::format("{} {}: {}", x.method, x.endpoint, curl_multi_strerror(mc)));
      }
      if (running == 0) break;
      mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(multi.get(), h);
        return fail(ErrorKind::internal,
                    fmt::format("{} {}: {}", x.method, x.endpoint, curl_multi_strerror(mc)));
      }
    }
    if (!cancelled) {
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
      }
    }
  }
  curl_multi_remove_handle(multi.get(), h);

  if (cancelled) {
    return fail(ErrorKind::cancelled, fmt::format("{} {}: request cancelled", x.method, x.endpoint));
  }
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && sink.capped)) {
    return fail(ErrorKind::unavailable, transportText(x, result, detail));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 200 && status <= 299) return decode(sink.body);
  return fail(ErrorKind::unavailable,
              fmt::format("{} 返回 {}：{}", x.endpoint, status, trim(sink.body)));
}

}  // namespace

Status Outbound::postForm(std::stop_token ctx, const std::string& endpoint, const Form& form,
                          const Decode& decode) const {
  const std::string body = encodeForm(form);
  Slist headers = headerList({"User-Agent: vantrelle-sync", "Accept: application/json",
                              "Content-Type: application/x-www-form-urlencoded", "Expect:"});
  return perform(options_, shared_->share, std::move(ctx),
                 Call{"POST", endpoint, &body, headers.get()}, decode);
}

Status Outbound::getJSON(std::stop_token ctx, const std::string& endpoint,
                         std::string_view bearer, const Decode& decode) const {
  Slist headers = headerList({"User-Agent: vantrelle-sync", "Accept: application/json",
                              fmt::format("Authorization: Bearer {}", bearer), "Expect:"});
  return perform(options_, shared_->share, std::move(ctx),
                 Call{"GET", endpoint, nullptr, headers.get()}, decode);
}

const Outbound& httpClient() {
  static const Outbound client;
  return client;
}

}  // namespace vantrelle
