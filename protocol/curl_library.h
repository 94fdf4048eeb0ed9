// libcurl, loaded the first time the system transport is used. Nothing else
// of the client needs it, and it brings some twenty-five libraries with it
// that would otherwise sit in every client's memory for nothing. Internal to
// protocol/.
#pragma once

#include <curl/curl.h>

// The libcurl calls the system transport makes, resolved from the loaded
// library; each member has the type of the call of the same name.
#define TVX_CURL_CALLS(X)     \
  X(curl_global_init)         \
  X(curl_easy_init)           \
  X(curl_easy_setopt)         \
  X(curl_easy_getinfo)        \
  X(curl_easy_pause)          \
  X(curl_easy_cleanup)        \
  X(curl_multi_init)          \
  X(curl_multi_add_handle)    \
  X(curl_multi_remove_handle) \
  X(curl_multi_perform)       \
  X(curl_multi_poll)          \
  X(curl_multi_info_read)     \
  X(curl_multi_cleanup)       \
  X(curl_slist_append)        \
  X(curl_slist_free_all)

struct CurlLibrary {
#define TVX_CURL_MEMBER(name) decltype(&::name) name;
  TVX_CURL_CALLS(TVX_CURL_MEMBER)
#undef TVX_CURL_MEMBER
};

// The library, loaded ("libcurl.so.4") and globally set up on the first call,
// which is safe from any thread. Nothing when it cannot be loaded, lacks a
// call or cannot be set up; the first such call logs why ("- Error: could
// not load libcurl (...); the system transport is unavailable"). The
// library stays loaded until the process ends.
const CurlLibrary* CurlLibraryGet();
