/*
 * Implements the private-file calls on top of POSIX open, read, write, lstat and unlink, and maps
 * each failure onto the header's status codes. O_NOFOLLOW refuses a symbolic link at the last step
 * with ELOOP, which OpenFailure turns into -3; any other open error becomes -2.
 * PrivateDirectoryEnsure creates first and judges afterwards, so its answer rests on lstat alone.
 */
#include "platform/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Treats a set but empty variable like an unset one, so TEMP="" falls through to TMPDIR.
const char* NonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

// Creates every missing directory along path, like "mkdir -p".
void CreateDirectories(const char* path) {
  std::string partial;
  const std::string whole(path);
  for (size_t at = 0; at <= whole.size(); ++at) {
    // Cuts at each '/' except a leading one, then at the end: "/x/y" tries "/x" and then "/x/y".
    // Errors from mkdir, including steps that already exist, are ignored, because the caller's
    // lstat decides.
    if (at == whole.size() || (whole[at] == '/' && at > 0)) {
      partial.assign(whole, 0, at);
      mkdir(partial.c_str(), 0700);
    }
  }
}

int WriteAll(int fd, const unsigned char* data, uint64_t size) {
  while (size > 0) {
    const ssize_t done = write(fd, data, size);
    if (done < 0) {
      // A write interrupted by a signal is retried; any other error gives -2.
      if (errno == EINTR) continue;
      return -2;
    }
    data += done;
    size -= static_cast<uint64_t>(done);
  }
  return 0;
}

int OpenFailure() {
  return errno == ELOOP ? -3 : -2;
}

}  // namespace

int TempDirectoryGet(char* out, uint64_t size) {
  if (out == nullptr || size == 0) return -1;
  const char* dir = NonEmptyEnv("TEMP");
  if (dir == nullptr) dir = NonEmptyEnv("TMPDIR");
  if (dir == nullptr) dir = "/tmp";
  const size_t length = std::strlen(dir);
  // The copy needs length plus one bytes: "/a/temp" (7 characters) fails with 7 bytes of room and
  // succeeds with 8.
  if (length >= size) return -1;
  std::memcpy(out, dir, length + 1);
  return 0;
}

int PrivateDirectoryEnsure(const char* path) {
  if (path == nullptr || path[0] == '\0') return -1;
  CreateDirectories(path);
  struct stat info;
  if (lstat(path, &info) != 0) return -2;
  if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid()) return -3;
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return -3;
  return 0;
}

int PrivateFileWrite(const char* path, const void* data, uint64_t size) {
  if (path == nullptr || (data == nullptr && size > 0)) return -1;
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return OpenFailure();
  const int status = WriteAll(fd, static_cast<const unsigned char*>(data), size);
  if (close(fd) != 0 && status == 0) return -2;
  return status;
}

int PrivateFileRead(const char* path, void* buffer, uint64_t size, uint64_t* got) {
  if (got != nullptr) *got = 0;
  if (path == nullptr || buffer == nullptr || got == nullptr) return -1;
  // O_NONBLOCK keeps open from waiting for a writer when path is a FIFO. The fstat check below
  // then refuses it, as it refuses a directory.
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return OpenFailure();
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return -3;
  }
  auto* into = static_cast<unsigned char*>(buffer);
  int status = 0;
  while (*got < size) {
    const ssize_t done = read(fd, into + *got, size - *got);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) status = -2;
    if (done <= 0) break;
    *got += static_cast<uint64_t>(done);
  }
  close(fd);
  return status;
}

int PrivateFileRemove(const char* path) {
  if (path == nullptr) return -1;
  if (unlink(path) != 0 && errno != ENOENT) return -2;
  return 0;
}
