#include "cores/core_download.h"

#include <cstdio>
#include <cstring>

#include "cores/bundle/bundle_format.h"
#include "cores/core_unzip.h"
#include "output/log.h"
#include "runtime/file.h"
#include "runtime/printable.h"

namespace {

// The most a location holds (the slot's coreLocation) and the most of it
// taken as a host.
constexpr size_t kLocationLimit = 128;

struct CoreAddress {
  char host[kLocationLimit + 1];
  char path[kLocationLimit + 32];
  char bundle[32];
};

// Host: location up to the first "/" after its first character. Path: the
// rest of location, either a folder that the bundle name is appended to, or
// (flag set) a path whose own bundle name, from "Core_" on, is replaced.
void LocateBundle(CoreAddress* address, uint32_t coreNumber, const char* location,
                  uint8_t flags) {
  char text[kLocationLimit + 1] = {};
  std::memcpy(text, location, strnlen(location, kLocationLimit));
  const char* slash = text[0] != '\0' ? std::strchr(text + 1, '/') : nullptr;
  const char* rest = slash != nullptr ? slash : "";
  const size_t hostLength =
      slash != nullptr ? static_cast<size_t>(slash - text) : std::strlen(text);
  std::memcpy(address->host, text, hostLength);
  address->host[hostLength] = '\0';

  std::snprintf(address->bundle, sizeof address->bundle, CORE_BUNDLE_NAME_FORMAT,
                coreNumber);
  if ((flags & CORE_LOCATION_NAMES_BUNDLE) != 0) {
    const char* named = std::strstr(rest, "Core_");
    const int kept =
        static_cast<int>(named != nullptr ? named - rest : std::strlen(rest));
    std::snprintf(address->path, sizeof address->path, "%.*s%s", kept, rest,
                  address->bundle);
  } else {
    std::snprintf(address->path, sizeof address->path, "%s/%s", rest, address->bundle);
  }
}

}  // namespace

int DownloadCore(uint32_t coreNumber, const char* coreFile, const char* location,
                 uint8_t flags) {
  if (coreFile == nullptr || location == nullptr) return -1;
  LogAt(LEVEL_PROGRESS, "+ Downloading new core: %s\n", coreFile);
  CoreAddress address{};
  LocateBundle(&address, coreNumber, location, flags);
  // Both come from the server.
  LogAt(LEVEL_VERBOSE, "Downloading core (%s from %s)\n",
        Printable<sizeof address.path>(address.path).text(),
        Printable<sizeof address.host>(address.host).text());
  const char* failed = "download";
  if (FetchToFile(address.host, address.path, address.bundle) == 0) {
    failed = "extract";
    if (UnzipCore(address.bundle, coreFile, CORE_CHECK_SIGNATURE) == 0) {
      LogAt(LEVEL_PROGRESS, "+ Core successfully engaged\n");
      FileDelete(address.bundle);
      return 0;
    }
  }
  LogAt(LEVEL_PROGRESS, "+ Error: Could not %s core\n", failed);
  return -1;
}
