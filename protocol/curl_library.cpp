#include "protocol/curl_library.h"

#include <dlfcn.h>

#include <mutex>

#include "output/log.h"

namespace {

constexpr const char* kLibraryName = "libcurl.so.4";

void ReportUnavailable(const char* why) {
  LogAt(LEVEL_PROGRESS,
        "- Error: could not load libcurl (%s); the system transport is unavailable\n",
        why);
}

// Fills library from handle; false, with the reason logged, when a call is
// missing.
bool Resolve(void* handle, CurlLibrary* library) {
#define TVX_CURL_RESOLVE(name)                                                     \
  library->name = reinterpret_cast<decltype(library->name)>(dlsym(handle, #name)); \
  if (library->name == nullptr) {                                                  \
    ReportUnavailable(#name " is missing");                                        \
    return false;                                                                  \
  }
  TVX_CURL_CALLS(TVX_CURL_RESOLVE)
#undef TVX_CURL_RESOLVE
  return true;
}

// Loads and sets up the library; false, with the reason logged, when it
// cannot be used.
bool Load(CurlLibrary* library) {
  void* handle = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    ReportUnavailable(why != nullptr ? why : kLibraryName);
    return false;
  }
  if (!Resolve(handle, library)) {
    dlclose(handle);
    return false;
  }
  if (library->curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    ReportUnavailable("its set-up failed");
    return false;  // stays loaded: a failed set-up may have left state behind
  }
  return true;
}

}  // namespace

const CurlLibrary* CurlLibraryGet() {
  // libcurl's global set-up is not safe to run twice at once.
  static std::once_flag once;
  static CurlLibrary library;
  static bool ready = false;
  std::call_once(once, [] { ready = Load(&library); });
  return ready ? &library : nullptr;
}
