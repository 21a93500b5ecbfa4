#include "common/curl/curl_library.h"

#include <dlfcn.h>

#include <cstdio>

namespace lumen::curl {

namespace {

// The runtime library the headers describe (Debian's libcurl4).
constexpr char kCurlSoname[] = "libcurl.so.4";

template <typename Fn>
bool Bind(void* library, const char* name, Fn& slot) {
  slot = reinterpret_cast<Fn>(::dlsym(library, name));
  return slot != nullptr;
}

const CurlLibrary* Load() {
  void* library = ::dlopen(kCurlSoname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", kCurlSoname, ::dlerror());
    return nullptr;
  }
  static CurlLibrary curl;
  const bool complete = Bind(library, "curl_global_init", curl.global_init) &&
                        Bind(library, "curl_easy_strerror", curl.easy_strerror) &&
                        Bind(library, "curl_easy_init", curl.easy_init) &&
                        Bind(library, "curl_easy_cleanup", curl.easy_cleanup) &&
                        Bind(library, "curl_easy_setopt", curl.easy_setopt) &&
                        Bind(library, "curl_easy_getinfo", curl.easy_getinfo) &&
                        Bind(library, "curl_easy_perform", curl.easy_perform) &&
                        Bind(library, "curl_url", curl.url) &&
                        Bind(library, "curl_url_cleanup", curl.url_cleanup) &&
                        Bind(library, "curl_url_set", curl.url_set) &&
                        Bind(library, "curl_url_get", curl.url_get) &&
                        Bind(library, "curl_free", curl.free) &&
                        Bind(library, "curl_multi_init", curl.multi_init) &&
                        Bind(library, "curl_multi_cleanup", curl.multi_cleanup) &&
                        Bind(library, "curl_multi_add_handle", curl.multi_add_handle) &&
                        Bind(library, "curl_multi_remove_handle", curl.multi_remove_handle) &&
                        Bind(library, "curl_multi_perform", curl.multi_perform) &&
                        Bind(library, "curl_multi_poll", curl.multi_poll) &&
                        Bind(library, "curl_multi_wakeup", curl.multi_wakeup) &&
                        Bind(library, "curl_multi_info_read", curl.multi_info_read);
  if (!complete) {
    std::fprintf(stderr, "%s lacks a function this program needs\n", kCurlSoname);
    return nullptr;  // the library stays loaded: nothing else may refer to a half-bound table
  }
  curl.global_init(CURL_GLOBAL_DEFAULT);
  return &curl;
}

}  // namespace

const CurlLibrary* LoadCurl() {
  static const CurlLibrary* const loaded = Load();  // once, and safely from any thread
  return loaded;
}

}  // namespace lumen::curl
