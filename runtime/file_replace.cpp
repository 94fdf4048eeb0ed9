#include "runtime/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/file_internal.h"

namespace {

constexpr char kTemporarySuffix[] = ".XXXXXX";

void Clear(FileReplace* r) {
  memset(&r->file, 0, sizeof r->file);
  memset(r->target, 0, sizeof r->target);
}

// The permissions the new file must get, or a negative status.
int ModeFor(const char* target, uint32_t newFileMode) {
  struct stat st {};
  if (stat(target, &st) == 0) {
    return S_ISREG(st.st_mode) ? static_cast<int>(st.st_mode & 07777) : -1;
  }
  if (errno == ENOENT) return static_cast<int>(newFileMode & 07777);
  return errno == ENOTDIR ? -2 : -1;
}

void RemoveTemporary(FileReplace* r) {
  if (r->file.open) close(static_cast<int>(r->file.descriptor));
  unlink(r->file.path);
  Clear(r);
}

}  // namespace

int FileReplaceBegin(FileReplace* r, const char* path, uint32_t newFileMode) {
  if (r == nullptr || path == nullptr) return -1;
  if (r->file.open) return -10;
  char target[256];
  if (!FilePathConvert(target, path)) return -12;
  const size_t length = strlen(target);
  if (length + sizeof kTemporarySuffix > sizeof r->file.path) return -12;

  const int mode = ModeFor(target, newFileMode);
  if (mode < 0) return mode;

  char temporary[256];
  memcpy(temporary, target, length);
  memcpy(temporary + length, kTemporarySuffix, sizeof kTemporarySuffix);
  const int fd = mkostemp(temporary, O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return -2;
    return errno == EROFS ? -4 : -1;
  }
  // A process that may not change modes (a confined core) keeps the
  // temporary's own: readable and writable by its owner alone.
  if (fchmod(fd, static_cast<mode_t>(mode)) != 0 && errno != EPERM) {
    close(fd);
    unlink(temporary);
    return -1;
  }

  memcpy(r->file.path, temporary, strlen(temporary) + 1);
  r->file.descriptor = fd;
  r->file.open = 1;
  r->file.flags = FILE_WRITE;
  r->file.lockMode = FILE_LOCK_EXCLUSIVE;
  memcpy(r->target, target, length + 1);
  return 0;
}

int FileReplaceCommit(FileReplace* r, uint64_t expectedSize) {
  if (r == nullptr) return -1;
  if (!r->file.open) return -10;
  const int fd = static_cast<int>(r->file.descriptor);

  struct stat st {};
  const bool complete =
      fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) == expectedSize;
  if (!complete || RetryOnInterrupt([&] { return fsync(fd); }) != 0) {
    RemoveTemporary(r);
    return -1;
  }
  const int closed = close(fd);
  r->file.open = 0;
  if (closed != 0 || rename(r->file.path, r->target) != 0) {
    RemoveTemporary(r);
    return -1;
  }
  // Without the folder's own flush the rename could be lost in a crash.
  const int synced = FileSyncFolder(r->target) == 0 ? 0 : -1;
  Clear(r);
  return synced;
}

int FileReplaceAbort(FileReplace* r) {
  if (r == nullptr) return -1;
  if (r->file.open) {
    RemoveTemporary(r);
  } else {
    Clear(r);
  }
  return 0;
}
