// libcurl's variadic functions for the service's code, which calls these in place of
// curl_easy_setopt, curl_easy_getinfo, curl_multi_setopt and curl_share_setopt: libcurl is
// opened at run time (libcurl_loader.cpp), and a function of ours under one of those names
// could not pass its arguments on exactly (C++ leaves va_start on an enum parameter undefined,
// and only the option's number tells the argument's type). Each of these hands its one
// argument to libcurl's function as a direct call would, with the type the caller gave it.
// When libcurl could not be loaded they return the failure value of the call.
#pragma once

#include <curl/curl.h>

namespace vantrelle {

// libcurl's own functions, loading it on the first call; null when it could not be loaded.
[[nodiscard]] decltype(&::curl_easy_setopt) libcurlEasySetopt();
[[nodiscard]] decltype(&::curl_easy_getinfo) libcurlEasyGetinfo();
[[nodiscard]] decltype(&::curl_multi_setopt) libcurlMultiSetopt();
[[nodiscard]] decltype(&::curl_share_setopt) libcurlShareSetopt();

template <class Argument>
CURLcode curlEasySetopt(CURL* curl, CURLoption option, Argument argument) {
  const auto real = libcurlEasySetopt();
  return real != nullptr ? real(curl, option, argument) : CURLE_FAILED_INIT;
}

template <class Argument>
CURLcode curlEasyGetinfo(CURL* curl, CURLINFO info, Argument* into) {
  const auto real = libcurlEasyGetinfo();
  return real != nullptr ? real(curl, info, into) : CURLE_FAILED_INIT;
}

template <class Argument>
CURLMcode curlMultiSetopt(CURLM* multi, CURLMoption option, Argument argument) {
  const auto real = libcurlMultiSetopt();
  return real != nullptr ? real(multi, option, argument) : CURLM_BAD_HANDLE;
}

template <class Argument>
CURLSHcode curlShareSetopt(CURLSH* share, CURLSHoption option, Argument argument) {
  const auto real = libcurlShareSetopt();
  return real != nullptr ? real(share, option, argument) : CURLSHE_INVALID;
}

}  // namespace vantrelle
