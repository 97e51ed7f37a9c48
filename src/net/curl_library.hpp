#pragma once
// libcurl, opened on first use instead of linked: its chain of libraries
// (TLS, SSH, LDAP, RTMP, ...) cost every start about 15 ms before main, and
// nothing needs it before the services are built, on their own thread.
#include <curl/curl.h>

#include <expected>
#include <string>

namespace pmx::net {

struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_cleanup) share_cleanup;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_share_strerror) share_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

// The library with curl_global_init done, opened once for the process (any
// thread), or why it could not be: not installed, a symbol missing, or the
// initialisation failed.
const std::expected<const CurlLibrary*, std::string>& curl_library();

}  // namespace pmx::net
