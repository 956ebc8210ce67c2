// libcurl, loaded the first time the service uses it: the functions of libcurl that the
// service calls, each defined here under libcurl's own name and signature and passed on to
// libcurl's, which is opened with dlopen (libcurl.so.4) and looked up once, on the first call
// of any of them. That call is the outbound thread's curl_global_init before its first
// exchange, so a service nobody signs in to never maps libcurl and what it brings with it
// (libssh2, nghttp2, Kerberos, LDAP, ...); the callers are written against libcurl's header
// as they would be with the library linked, but for the variadic functions (see
// libcurl_loader.hpp).
//
// When libcurl cannot be loaded (absent, or lacking a function listed here) that is logged
// once and every call returns its failure value: no handle can be made, so every exchange
// fails as one whose client could not be set up.
#include "providers/libcurl_loader.hpp"

#include <string>

#include "core/log.hpp"
#include "core/shared_library.hpp"

namespace vantrelle {
namespace {

// Every function looked up, by name: X(name); those defined below, and the variadic ones
// that the wrappers of libcurl_loader.hpp call.
#define VANTRELLE_LIBCURL_FUNCTIONS(X)                                                       \
  X(curl_global_init) X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_setopt)             \
  X(curl_easy_getinfo) X(curl_easy_perform) X(curl_easy_strerror) X(curl_slist_append)       \
  X(curl_slist_free_all) X(curl_multi_init) X(curl_multi_cleanup) X(curl_multi_setopt)       \
  X(curl_multi_add_handle) X(curl_multi_remove_handle) X(curl_multi_perform)                 \
  X(curl_multi_poll) X(curl_multi_wakeup) X(curl_multi_info_read) X(curl_multi_strerror)     \
  X(curl_share_init) X(curl_share_setopt) X(curl_share_cleanup)

// libcurl's functions, all set or (when it could not be loaded) all null, with `error`
// saying why.
struct Libcurl {
#define VANTRELLE_SLOT(name) decltype(&::name) name = nullptr;
  VANTRELLE_LIBCURL_FUNCTIONS(VANTRELLE_SLOT)
#undef VANTRELLE_SLOT
  std::string error;
};

Libcurl load() {
  Libcurl found;
  auto library = SharedLibrary::open("libcurl.so.4");
  std::expected<void, std::string> looked;
  if (!library) looked = std::unexpected(library.error());
#define VANTRELLE_LOOK_UP(name) \
  if (looked) looked = library->function(#name, found.name);
  VANTRELLE_LIBCURL_FUNCTIONS(VANTRELLE_LOOK_UP)
#undef VANTRELLE_LOOK_UP
  if (!looked) {
    Libcurl none;
    none.error = "the HTTPS client library is not usable: " + looked.error();
    logf("出站客户端无法使用：{}", none.error);
    return none;
  }
  return found;
}

// Loaded on the first call, by whichever thread makes it (a static's thread-safe
// initialisation), and kept to the end of the process: never destroyed, so that a call made
// while statics are being destroyed still finds it.
const Libcurl& libcurl() {
  static const Libcurl& loaded = *new Libcurl(load());
  return loaded;
}

}  // namespace
}  // namespace vantrelle

using vantrelle::libcurl;

// RETURNS name(PARAMS): libcurl's `name` with ARGS, or OTHERWISE when libcurl is not loaded.
#define VANTRELLE_FORWARD(RETURNS, name, PARAMS, ARGS, OTHERWISE) \
  extern "C" RETURNS name PARAMS {                                \
    const auto real = libcurl().name;                             \
    if (real == nullptr) return OTHERWISE;                        \
    return real ARGS;                                             \
  }

VANTRELLE_FORWARD(CURLcode, curl_global_init, (long flags), (flags), CURLE_FAILED_INIT)
VANTRELLE_FORWARD(CURL*, curl_easy_init, (void), (), nullptr)
VANTRELLE_FORWARD(CURLcode, curl_easy_perform, (CURL * curl), (curl), CURLE_FAILED_INIT)
VANTRELLE_FORWARD(const char*, curl_easy_strerror, (CURLcode code), (code),
                  libcurl().error.c_str())
VANTRELLE_FORWARD(curl_slist*, curl_slist_append, (curl_slist * list, const char* data),
                  (list, data), nullptr)
VANTRELLE_FORWARD(CURLM*, curl_multi_init, (void), (), nullptr)
VANTRELLE_FORWARD(CURLMcode, curl_multi_cleanup, (CURLM * multi_handle), (multi_handle),
                  CURLM_BAD_HANDLE)
VANTRELLE_FORWARD(CURLMcode, curl_multi_add_handle, (CURLM * multi_handle, CURL* curl_handle),
                  (multi_handle, curl_handle), CURLM_BAD_HANDLE)
VANTRELLE_FORWARD(CURLMcode, curl_multi_remove_handle,
                  (CURLM * multi_handle, CURL* curl_handle), (multi_handle, curl_handle),
                  CURLM_BAD_HANDLE)
VANTRELLE_FORWARD(CURLMcode, curl_multi_perform, (CURLM * multi_handle, int* running_handles),
                  (multi_handle, running_handles), CURLM_BAD_HANDLE)
VANTRELLE_FORWARD(CURLMcode, curl_multi_poll,
                  (CURLM * multi_handle, struct curl_waitfd extra_fds[], unsigned int extra_nfds,
                   int timeout_ms, int* ret),
                  (multi_handle, extra_fds, extra_nfds, timeout_ms, ret), CURLM_BAD_HANDLE)
VANTRELLE_FORWARD(CURLMcode, curl_multi_wakeup, (CURLM * multi_handle), (multi_handle),
                  CURLM_BAD_HANDLE)
VANTRELLE_FORWARD(CURLMsg*, curl_multi_info_read, (CURLM * multi_handle, int* msgs_in_queue),
                  (multi_handle, msgs_in_queue), nullptr)
VANTRELLE_FORWARD(const char*, curl_multi_strerror, (CURLMcode code), (code),
                  libcurl().error.c_str())
VANTRELLE_FORWARD(CURLSH*, curl_share_init, (void), (), nullptr)
VANTRELLE_FORWARD(CURLSHcode, curl_share_cleanup, (CURLSH * share), (share), CURLSHE_INVALID)

#undef VANTRELLE_FORWARD

extern "C" void curl_easy_cleanup(CURL* curl) {
  if (const auto real = libcurl().curl_easy_cleanup) real(curl);
}

extern "C" void curl_slist_free_all(curl_slist* list) {
  if (const auto real = libcurl().curl_slist_free_all) real(list);
}

namespace vantrelle {

decltype(&::curl_easy_setopt) libcurlEasySetopt() { return libcurl().curl_easy_setopt; }
decltype(&::curl_easy_getinfo) libcurlEasyGetinfo() { return libcurl().curl_easy_getinfo; }
decltype(&::curl_multi_setopt) libcurlMultiSetopt() { return libcurl().curl_multi_setopt; }
decltype(&::curl_share_setopt) libcurlShareSetopt() { return libcurl().curl_share_setopt; }

}  // namespace vantrelle
