// libcurl, loaded on first use instead of at program start. Its dependency tree (TLS
// stacks, Kerberos, LDAP, SSH and more) is most of the dynamic loading a start would
// otherwise pay for, and the server starts and serves its page without any of it.
#pragma once

#ifndef CURL_DISABLE_TYPECHECK
#define CURL_DISABLE_TYPECHECK  // calls go through the pointers below, not the macros
#endif
#include <curl/curl.h>

#include "base/error.h"

namespace velk::http::curl {

// The libcurl functions the HTTP client uses.
struct Api {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  const char* (*easy_strerror)(CURLcode);
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int* running);
  CURLMcode (*multi_poll)(CURLM*, struct curl_waitfd extra[], unsigned int n, int timeout_ms,
                          int* ret);
  CURLMcode (*multi_wakeup)(CURLM*);
  CURLMsg* (*multi_info_read)(CURLM*, int* left);
  const char* (*multi_strerror)(CURLMcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  // The URL parser, used to resolve redirect locations.
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char* content, unsigned int flags);
  CURLUcode (*url_get)(CURLU*, CURLUPart, char** content, unsigned int flags);
  void (*free)(void*);
};

// Loads the library and runs its global initialisation once; later calls give the
// same outcome. Safe to call from several threads.
Result<const Api*> Load();

// The loaded library; only valid after Load succeeded.
const Api& Lib();

}  // namespace velk::http::curl
