#include "runtime/file_keep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "runtime/file_internal.h"

namespace {

// More kept files of one name in one second than anyone makes by hand.
constexpr int kKeptNameTries = 100;

int ClassOf(int error) {
  switch (error) {
    case ENOENT:
      return FILE_LOAD_MISSING;
    case EACCES:
    case EPERM:
    case ELOOP:
    case ENXIO:  // a socket
      return FILE_LOAD_REFUSED;
    default:
      return FILE_LOAD_FAILED;
  }
}

int Failure(int error, char* reason, size_t reasonSize) {
  FileReasonSetError(reason, reasonSize, error);
  return ClassOf(error);
}

// Reads fd from its start until capacity bytes or the end. 0 or an errno.
int ReadUpTo(int fd, unsigned char* into, uint64_t capacity, uint64_t* size) {
  while (*size < capacity) {
    const ssize_t done =
        RetryOnInterrupt([&] { return read(fd, into + *size, capacity - *size); });
    if (done < 0) return errno;
    if (done == 0) break;
    *size += static_cast<uint64_t>(done);
  }
  return 0;
}

// rename without replacing; where the file system cannot do that in one
// step, a second link and the removal of the first. 0 or -1 with errno.
int MoveNoReplace(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
  if (link(from, to) != 0) return -1;
  if (unlink(from) == 0) return 0;
  const int error = errno;
  unlink(to);
  errno = error;
  return -1;
}

}  // namespace

int FileLoadCheck(const char* path, void* buffer, uint64_t capacity, uint64_t* size,
                  char* reason, size_t reasonSize) {
  if (size != nullptr) *size = 0;
  FileReasonSet(reason, reasonSize, "");
  char converted[256];
  if (size == nullptr || (buffer == nullptr && capacity > 0) ||
      !FilePathConvert(converted, path)) {
    FileReasonSet(reason, reasonSize, "invalid argument");
    return FILE_LOAD_FAILED;
  }
  const int fd = RetryOnInterrupt(
      [&] { return open(converted, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); });
  if (fd < 0) return Failure(errno, reason, reasonSize);
  struct stat info {};
  int result = FILE_LOAD_READABLE;
  if (fstat(fd, &info) != 0) {
    result = Failure(errno, reason, reasonSize);
  } else if (!S_ISREG(info.st_mode)) {
    FileReasonSet(reason, reasonSize, "not a regular file");
    result = FILE_LOAD_REFUSED;
  } else if (const int error =
                 ReadUpTo(fd, static_cast<unsigned char*>(buffer), capacity, size)) {
    result = Failure(error, reason, reasonSize);
  }
  close(fd);
  return result;
}

int FileKeepAside(const char* path, const char* label, char* kept, size_t keptSize,
                  char* reason, size_t reasonSize) {
  FileReasonSet(kept, keptSize, "");
  FileReasonSet(reason, reasonSize, "");
  char from[256];
  if (label == nullptr || kept == nullptr || !FilePathConvert(from, path)) {
    FileReasonSet(reason, reasonSize, "invalid argument");
    return -1;
  }
  const time_t now = time(nullptr);
  struct tm utc {};
  char stamp[32];
  if (gmtime_r(&now, &utc) == nullptr ||
      strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc) == 0) {
    FileReasonSet(reason, reasonSize, "no time of day");
    return -1;
  }
  for (int n = 1; n <= kKeptNameTries; ++n) {
    char name[256];
    const int length =
        n == 1 ? std::snprintf(name, sizeof name, "%s.%s-%s", from, label, stamp)
               : std::snprintf(name, sizeof name, "%s.%s-%s-%d", from, label, stamp, n);
    if (length < 0 || static_cast<size_t>(length) >= sizeof name ||
        static_cast<size_t>(length) >= keptSize) {
      FileReasonSet(reason, reasonSize, "name too long");
      return -1;
    }
    if (MoveNoReplace(from, name) == 0) {
      std::memcpy(kept, name, static_cast<size_t>(length) + 1);
      return 0;
    }
    if (errno != EEXIST) {
      FileReasonSetError(reason, reasonSize, errno);
      return -1;
    }
  }
  FileReasonSet(reason, reasonSize, "every name for it is taken");
  return -1;
}

int FileKeepUndo(const char* kept, const char* path) {
  char from[256];
  char to[256];
  if (!FilePathConvert(from, kept) || !FilePathConvert(to, path)) return -1;
  return MoveNoReplace(from, to);
}
