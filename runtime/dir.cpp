#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/file.h"
#include "runtime/file_internal.h"

namespace {

// Room left in the 256-byte path for the separator and the match-all
// pattern that older systems appended to start a search.
constexpr size_t kSearchPathLimit = 253;

int StartSearch(DirHandle* d, const char* path, const char* converted, int mode) {
  memcpy(d->path, path, strlen(path) + 1);
  if (strlen(converted) > kSearchPathLimit) return -9;
  const int fd = RetryOnInterrupt(
      [&] { return open(converted, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY); });
  if (fd < 0) return (errno == ENOTDIR || errno == ENAMETOOLONG) ? -2 : -1;
  if (mode == DIR_TEST) {
    close(fd);
    return 0;
  }
  DIR* stream = fdopendir(fd);
  if (stream == nullptr) {
    close(fd);
    return -1;
  }
  d->entries = 0;
  d->search = stream;
  d->searching = 1;
  return 0;
}

// Cuts copy at the last "/" before its end. False when the start of the path
// or the "|" marker comes first, or when the cut would leave the marker at
// the end ("base|/new"): what lies before the marker must already exist.
bool CutAtParent(char* copy) {
  for (size_t i = strlen(copy); i-- > 1;) {
    if (copy[i] == '|') return false;
    if (copy[i] == '/') {
      if (copy[i - 1] == '|') return false;
      copy[i] = '\0';
      return true;
    }
  }
  return false;
}

// Walks up from the deepest directory until one can be made, then back down
// making each deeper one. "level" counts the directories still to be made.
int CreateWithParents(const char* path) {
  char copy[256];
  memcpy(copy, path, strlen(path) + 1);
  const size_t length = strlen(copy);
  if (length > 0 && copy[length - 1] == '/') copy[length - 1] = '\0';

  int level = 1;
  for (;;) {
    char converted[256];
    FilePathConvert(converted, copy);
    if (mkdir(converted, 0777) == 0) {
      if (--level == 0) return 0;
      copy[strlen(copy)] = '/';
      continue;
    }
    if (errno != ENOENT || !CutAtParent(copy)) return -5;
    ++level;
  }
}

}  // namespace

int DirOpen(DirHandle* d, const char* path, int mode) {
  if (d == nullptr) return -2;
  if (d->searching) return -8;
  if (mode != DIR_TEST && mode != DIR_LIST && mode != DIR_CREATE) return -7;
  char converted[256];
  if (!FilePathConvert(converted, path)) return -9;
  if (mode == DIR_CREATE) return CreateWithParents(path);
  return StartSearch(d, path, converted, mode);
}

int DirClose(DirHandle* d) {
  if (d == nullptr) return -2;
  if (!d->searching) return -8;
  // closedir releases the stream even when it reports an error, so the
  // handle is idle either way.
  const int closed = closedir(static_cast<DIR*>(d->search));
  d->search = nullptr;
  d->searching = 0;
  return closed == 0 ? 0 : -2;
}

int DirCurrent(char* out) {
  if (out == nullptr) return -10;
  if (getcwd(out, 256) == nullptr) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}
