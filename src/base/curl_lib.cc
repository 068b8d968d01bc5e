/*
 * Loads libcurl at run time and fills one table of function pointers from it, so the library is
 * needed only once Load runs. Load does the work on its first call and keeps the outcome; Lib
 * hands out the same table without loading or checking, so a successful Load must come first.
 */
#include "base/curl_lib.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace velk::http::curl {

namespace {

Api api;
Result<const Api*> loaded = Err("libcurl: not loaded");

// Looks one function up; the first one missing is remembered for the error.
template <typename F>
void bind(void* lib, F& slot, const char* name, std::string& missing) {
  // The type comes from the slot alone, so nothing checks that name fits it; a mismatched pair
  // still compiles.
  slot = reinterpret_cast<F>(dlsym(lib, name));
  if (!slot && missing.empty()) missing = name;
}

Result<const Api*> open() {
  // RTLD_NOW makes unresolved symbols fail here rather than at a later call; RTLD_LOCAL keeps
  // libcurl's symbols out of later libraries' lookups.
  void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    return Err(std::string("libcurl: ") + (why ? why : "cannot be loaded"));
  }
  std::string missing;
  bind(lib, api.global_init, "curl_global_init", missing);
  bind(lib, api.easy_init, "curl_easy_init", missing);
  bind(lib, api.easy_cleanup, "curl_easy_cleanup", missing);
  bind(lib, api.easy_reset, "curl_easy_reset", missing);
  bind(lib, api.easy_setopt, "curl_easy_setopt", missing);
  bind(lib, api.easy_strerror, "curl_easy_strerror", missing);
  bind(lib, api.multi_init, "curl_multi_init", missing);
  bind(lib, api.multi_cleanup, "curl_multi_cleanup", missing);
  bind(lib, api.multi_add_handle, "curl_multi_add_handle", missing);
  bind(lib, api.multi_remove_handle, "curl_multi_remove_handle", missing);
  bind(lib, api.multi_perform, "curl_multi_perform", missing);
  bind(lib, api.multi_poll, "curl_multi_poll", missing);
  bind(lib, api.multi_wakeup, "curl_multi_wakeup", missing);
  bind(lib, api.multi_info_read, "curl_multi_info_read", missing);
  bind(lib, api.multi_strerror, "curl_multi_strerror", missing);
  bind(lib, api.slist_append, "curl_slist_append", missing);
  bind(lib, api.slist_free_all, "curl_slist_free_all", missing);
  bind(lib, api.url, "curl_url", missing);
  bind(lib, api.url_cleanup, "curl_url_cleanup", missing);
  bind(lib, api.url_set, "curl_url_set", missing);
  bind(lib, api.url_get, "curl_url_get", missing);
  bind(lib, api.free, "curl_free", missing);
  // The library stays loaded for the life of the process.
  if (!missing.empty()) return Err("libcurl: missing symbol " + missing);
  // Runs after the check for missing symbols, since global_init and easy_strerror would otherwise
  // be called through null pointers.
  if (CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    return Err(std::string("libcurl: ") + api.easy_strerror(rc));
  return &api;
}

}  // namespace

Result<const Api*> Load() {
  static std::once_flag once;
  // Concurrent first callers wait here until loaded is set. A returned error also counts as done,
  // so a failed load is not retried.
  std::call_once(once, [] { loaded = open(); });
  return loaded;
}

const Api& Lib() { return api; }

}  // namespace velk::http::curl
