#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstring>

#include "runtime/file.h"
#include "runtime/file_internal.h"

int FileSync(FileHandle* h) {
  if (h == nullptr) return -2;
  if (!h->open) return -10;
  const int fd = static_cast<int>(h->descriptor);
  return RetryOnInterrupt([&] { return fsync(fd); }) == 0 ? 0 : -2;
}

int FileSyncFolder(const char* path) {
  // Not the 256 bytes of the other file calls: what is synced here was
  // often named by a path of the system's own length, which this call must
  // not refuse after the file itself was placed.
  char folder[PATH_MAX];
  if (!FilePathConvert(folder, sizeof folder, path)) return -12;
  char* slash = strrchr(folder, '/');
  if (slash == nullptr) {
    memcpy(folder, ".", 2);
  } else {
    // "/name" lives in the root itself.
    slash[slash == folder ? 1 : 0] = '\0';
  }
  const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -2;
  const int synced = RetryOnInterrupt([&] { return fsync(fd); });
  close(fd);
  return synced == 0 ? 0 : -1;
}
