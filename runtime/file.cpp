#include "runtime/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/file_internal.h"

namespace {

// Counts and offsets are checked against this before any system call.
constexpr uint64_t kTransferLimit = uint64_t{1} << 31;

bool FlagsValid(uint32_t flags, uint32_t lockMode) {
  if (flags >= 128 || lockMode >= 4) return false;
  const bool writes = (flags & FILE_WRITE) != 0;
  if (writes && (lockMode == FILE_LOCK_SHARED || lockMode == 3)) return false;
  if ((flags & FILE_TRUNCATE) && !writes) return false;
  return true;
}

// The open(2) access mode for flags, or -1 when they ask for no access.
int AccessMode(uint32_t flags) {
  const bool writes = (flags & (FILE_WRITE | FILE_APPEND)) != 0;
  if (flags & FILE_READ) return writes ? O_RDWR : O_RDONLY;
  return writes ? O_WRONLY : -1;
}

int TestExists(const char* path) {
  struct stat st {};
  if (stat(path, &st) == 0) return 0;
  return (errno == ENOENT || errno == ENOTDIR) ? -2 : -1;
}

int OpenFailure(int error) {
  if (error == ENOENT || error == ENOTDIR) return -2;
  if (error == EROFS) return -4;
  return -1;
}

// Wipes and cuts a freshly opened file, then adds append mode if asked.
// Append mode is set only afterwards because with it every wiping write
// would land behind the old content instead of over it.
int PrepareOpened(int fd, uint32_t flags) {
  if (flags & FILE_TRUNCATE) {
    const int wiped = FileWipe(fd, 0);
    if (wiped != 0) return wiped;
    // EINVAL means a device that has no length to cut, such as /dev/null.
    if (ftruncate(fd, 0) != 0 && errno != EINVAL) return -1;
    if (lseek(fd, 0, SEEK_SET) < 0) return -1;
  }
  if (flags & FILE_APPEND) {
    const int status = fcntl(fd, F_GETFL);
    if (status < 0 || fcntl(fd, F_SETFL, status | O_APPEND) != 0) return -1;
  }
  return 0;
}

int TransferFailure(int error) {
  return (error == EACCES || error == EPERM) ? -1 : -2;
}

}  // namespace

int FileOpen(FileHandle* h, const char* path, uint32_t flags, uint32_t lockMode) {
  if (h == nullptr) return -2;
  if (h->open) return -10;
  if (!FlagsValid(flags, lockMode)) return -13;
  char converted[256];
  if (!FilePathConvert(converted, path)) return -12;
  memcpy(h->path, path, strlen(path) + 1);
  h->flags = flags;
  h->lockMode = lockMode;

  if (flags & FILE_TEST) return TestExists(path);
  const int access = AccessMode(flags);
  if (access < 0) return -13;

  const int creation = (flags & FILE_CREATE) ? O_CREAT : 0;
  const int fd = RetryOnInterrupt(
      [&] { return open(converted, access | creation | O_CLOEXEC | O_NOCTTY, 0700); });
  if (fd < 0) return OpenFailure(errno);

  const int prepared = PrepareOpened(fd, flags);
  if (prepared != 0) {
    close(fd);
    return prepared;
  }
  h->descriptor = fd;
  h->open = 1;
  return 0;
}

int FileRead(void* buffer, uint64_t* done, FileHandle* h, uint64_t count) {
  if (done != nullptr) *done = 0;
  if (h == nullptr || done == nullptr) return -18;
  if (!h->open) return -10;
  if (count >= kTransferLimit) return -11;
  if (buffer == nullptr && count > 0) return -2;
  const int fd = static_cast<int>(h->descriptor);
  const ssize_t moved = RetryOnInterrupt([&] { return read(fd, buffer, count); });
  if (moved < 0) return TransferFailure(errno);
  *done = static_cast<uint64_t>(moved);
  return 0;
}

int FileWrite(FileHandle* h, uint64_t* done, const void* data, uint64_t count) {
  if (done != nullptr) *done = 0;
  if (h == nullptr || done == nullptr) return -18;
  if (!h->open) return -10;
  if (count >= kTransferLimit) return -11;
  if (data == nullptr && count > 0) return -2;
  const int fd = static_cast<int>(h->descriptor);
  const ssize_t moved = RetryOnInterrupt([&] { return write(fd, data, count); });
  if (moved < 0) return TransferFailure(errno);
  if (h->flags & FILE_FLUSH) fflush(nullptr);
  *done = static_cast<uint64_t>(moved);
  return 0;
}

int FileSeek(FileHandle* h, uint64_t offset) {
  if (h == nullptr) return -2;
  if (!h->open) return -10;
  if (h->flags & FILE_APPEND) return -1;
  if (offset >= kTransferLimit) return -11;
  if (lseek(static_cast<int>(h->descriptor), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return -11;
  }
  return 0;
}

int FileSize(uint64_t* size, FileHandle* h) {
  if (size != nullptr) *size = 0;
  if (h == nullptr || size == nullptr) return -2;
  if (!h->open) return -10;
  struct stat st {};
  if (fstat(static_cast<int>(h->descriptor), &st) != 0) return -16;
  *size = static_cast<uint64_t>(st.st_size);
  return 0;
}

int FileClose(FileHandle* h) {
  if (h == nullptr) return -2;
  if (!h->open) return -10;
  h->lockMode = 0;
  const int closed = close(static_cast<int>(h->descriptor));
  // Linux releases the descriptor even when close reports an error (and on
  // EBADF it was not ours), so the number must never be used again.
  h->descriptor = -1;
  if (closed != 0) return -2;
  h->open = 0;
  return 0;
}
