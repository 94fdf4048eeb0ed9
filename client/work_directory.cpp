#include <unistd.h>

#include "client/startup.h"
#include "facts/options.h"
#include "platform/registry.h"

namespace {

constexpr uint64_t kDirectoryRoom = 1000;
constexpr uint64_t kDirectoryLimit = 999;  // stored sizes from here on are refused

// The edition's key under the current user; nothing for an edition that has
// none.
const char* EditionKey(int32_t subtype) {
  switch (subtype) {
    case 1:
    case 2:
    case 4:
      return "Software\\Quellwerk\\Tarvex";
    case 3:
      return "Software\\Quellwerk\\Tarvex Screensaver";
    default:
      return nullptr;
  }
}

}  // namespace

int WorkDirectoryFromRegistry() {
  // The partner edition always works in the directory it was started in.
  if (ClientSubtype == CLIENT_SUBTYPE_PARTNER) return 0;
  const char* path = EditionKey(ClientSubtype);
  if (path == nullptr) return -1;

  RegistryKey key = {};
  if (RegistryOpen(&key, REGISTRY_USER, path, false) != 0) return -1;
  char directory[kDirectoryRoom] = {};
  uint64_t size = sizeof directory;
  int kind = 0;
  const int read = RegistryRead(&key, "DirName", &kind, directory, &size);
  RegistryClose(&key);
  if (read != 0 || kind != REGISTRY_STRING || size >= kDirectoryLimit) return -1;
  // A directory that cannot be entered counts as none, so that the user is
  // told the client runs in the current directory instead.
  return chdir(directory) == 0 ? 0 : -1;
}
