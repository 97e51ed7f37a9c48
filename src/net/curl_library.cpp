/*
 * Loads libcurl with dlopen and fills a table of function pointers through which the other code
 * calls it. The first curl_library() call runs open_library(); the table is handed out only if
 * every symbol bound below was found and global initialisation succeeded.
 */
#include "net/curl_library.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

namespace pmx::net {
namespace {

// The soname the development package links against; the Debian package
// depends on libcurl4 by name, since the linker no longer records it.
constexpr const char* kSoname = "libcurl.so.4";

// Only the first absent name is kept in missing, so the caller can bind everything and test once
// at the end.
template <typename F>
bool bind(void* handle, const char* name, F& slot, std::string& missing) {
  slot = reinterpret_cast<F>(dlsym(handle, name));
  if (!slot && missing.empty()) missing = name;
  return slot != nullptr;
}

std::expected<const CurlLibrary*, std::string> open_library() {
  // Kept open for the life of the process: transfers may run until exit.
  void* handle = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // dlerror may return null, which must not reach the formatter as a C string.
    const char* why = dlerror();
    return std::unexpected(fmt::format("cannot load {}: {}", kSoname, why ? why : "unknown error"));
  }
  // Static, because callers keep a pointer to it after this function returns.
  static CurlLibrary lib;
  std::string missing;
  bind(handle, "curl_global_init", lib.global_init, missing);
  bind(handle, "curl_easy_init", lib.easy_init, missing);
  bind(handle, "curl_easy_cleanup", lib.easy_cleanup, missing);
  bind(handle, "curl_easy_setopt", lib.easy_setopt, missing);
  bind(handle, "curl_easy_getinfo", lib.easy_getinfo, missing);
  bind(handle, "curl_easy_strerror", lib.easy_strerror, missing);
  bind(handle, "curl_multi_init", lib.multi_init, missing);
  bind(handle, "curl_multi_cleanup", lib.multi_cleanup, missing);
  bind(handle, "curl_multi_add_handle", lib.multi_add_handle, missing);
  bind(handle, "curl_multi_remove_handle", lib.multi_remove_handle, missing);
  bind(handle, "curl_multi_perform", lib.multi_perform, missing);
  bind(handle, "curl_multi_poll", lib.multi_poll, missing);
  bind(handle, "curl_multi_wakeup", lib.multi_wakeup, missing);
  bind(handle, "curl_multi_info_read", lib.multi_info_read, missing);
  bind(handle, "curl_share_init", lib.share_init, missing);
  bind(handle, "curl_share_cleanup", lib.share_cleanup, missing);
  bind(handle, "curl_share_setopt", lib.share_setopt, missing);
  bind(handle, "curl_share_strerror", lib.share_strerror, missing);
  bind(handle, "curl_slist_append", lib.slist_append, missing);
  bind(handle, "curl_slist_free_all", lib.slist_free_all, missing);
  if (!missing.empty()) return std::unexpected(fmt::format("{} has no {}", kSoname, missing));
  // Comes after the missing check, since a null slot must not be called.
  if (const CURLcode code = lib.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
    return std::unexpected(std::string(lib.easy_strerror(code)));
  return &lib;
}

}  // namespace

const std::expected<const CurlLibrary*, std::string>& curl_library() {
  // Threads racing here wait for one initialisation. A failure is stored too, so later calls
  // return the same error without trying again.
  static const std::expected<const CurlLibrary*, std::string> library = open_library();
  return library;
}

}  // namespace pmx::net
