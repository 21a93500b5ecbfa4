#pragma once
// libcurl, loaded the first time a transfer starts rather than when the program starts: linking
// it costs every start of every command (the registry command, --help, the headless bridge)
// more than the command's own work, for the dozens of libraries it brings and their set-up.
#include <curl/curl.h>

namespace lumen::win {

struct CurlLibrary {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL* handle);
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
  CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
  CURLcode (*easy_perform)(CURL* handle);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU* handle);
  CURLUcode (*url_set)(CURLU* handle, CURLUPart part, const char* content, unsigned int flags);
  CURLUcode (*url_get)(const CURLU* handle, CURLUPart part, char** content, unsigned int flags);
  void (*free)(void* pointer);
};

// The library, loaded and initialised once (thread-safe); nullptr when it cannot be loaded.
const CurlLibrary* LoadCurl();

}  // namespace lumen::win
