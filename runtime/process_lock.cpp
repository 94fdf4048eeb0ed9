/*
 * Takes an exclusive flock on one lock file and keeps its descriptor in heldFd for the rest of the
 * process. ProcessLockRecord writes only once ProcessLockTake has succeeded, and a later take
 * returns PROCESS_LOCK_HELD without opening anything.
 */
#include "runtime/process_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/file_internal.h"

namespace {

// -1 until a take succeeds; it is never closed afterwards.
int heldFd = -1;

}  // namespace

int ProcessLockTake(const char* path, char* reason, size_t reasonSize) {
  FileReasonSet(reason, reasonSize, "");
  if (heldFd >= 0) return PROCESS_LOCK_HELD;
  if (path == nullptr) {
    FileReasonSet(reason, reasonSize, "no path");
    return PROCESS_LOCK_FAILED;
  }
  const int fd = RetryOnInterrupt([&] {
    return open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                0600);
  });
  if (fd < 0) {
    FileReasonSetError(reason, reasonSize, errno);
    return PROCESS_LOCK_FAILED;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
    close(fd);
    FileReasonSet(reason, reasonSize, "not a regular file of this user");
    return PROCESS_LOCK_FAILED;
  }
  if (RetryOnInterrupt([&] { return flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
    const int error = errno;
    close(fd);
    // With LOCK_NB a lock held elsewhere fails at once with EWOULDBLOCK rather than waiting.
    if (error == EWOULDBLOCK) return PROCESS_LOCK_TAKEN;
    FileReasonSetError(reason, reasonSize, error);
    return error == ENOLCK || error == EINVAL || error == EOPNOTSUPP
               ? PROCESS_LOCK_UNSUPPORTED
               : PROCESS_LOCK_FAILED;
  }
  heldFd = fd;
  return PROCESS_LOCK_HELD;
}

int ProcessLockRecord(const void* data, uint64_t size) {
  if (heldFd < 0 || (data == nullptr && size > 0)) return -1;
  // Truncating first keeps a shorter record from leaving the tail of an earlier one; writes go to
  // explicit offsets and loop over short writes, and a write of zero bytes counts as failure.
  if (ftruncate(heldFd, 0) != 0) return -1;
  const auto* from = static_cast<const unsigned char*>(data);
  uint64_t done = 0;
  while (done < size) {
    const ssize_t moved = RetryOnInterrupt([&] {
      return pwrite(heldFd, from + done, size - done, static_cast<off_t>(done));
    });
    if (moved <= 0) return -1;
    done += static_cast<uint64_t>(moved);
  }
  return 0;
}
