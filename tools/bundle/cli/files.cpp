/*
 * File helpers built on POSIX descriptors. ReadWholeFile sizes its buffer from fstat and reads
 * until that buffer is full. WriteFileDurably writes a temporary file beside the target, fsyncs
 * it, renames or links it into place, and then fsyncs the folder. Descriptor closes each opened
 * descriptor at the end of its scope. Failure appends strerror(errno), so it has to be called
 * right after the failing system call, before another call can change errno.
 */
#include "tools/bundle/cli/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

std::string Failure(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// A descriptor closed at the end of the scope.
struct Descriptor {
  int fd;
  explicit Descriptor(int f) : fd(f) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

// Loops because write may accept fewer bytes than asked. EINTR is retried, and a zero-byte write
// counts as failure so the loop cannot spin forever.
bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t done = write(fd, data, size);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    data += done;
    size -= static_cast<size_t>(done);
  }
  return true;
}

// "out/a.tvx" gives "out", "/a.tvx" gives "/", and "a.tvx" gives ".".
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Flushes the directory so that the new entry made by rename or link survives a crash; a folder
// that cannot be opened counts as a failure.
bool SyncFolder(const std::string& folder) {
  Descriptor dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir.fd >= 0 && fsync(dir.fd) == 0;
}

}  // namespace

bool ReadWholeFile(const std::string& path, uint64_t limit, std::vector<uint8_t>* out,
                   std::string* error) {
  out->clear();
  Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  struct stat info {};
  if (file.fd < 0 || fstat(file.fd, &info) != 0) {
    *error = Failure("cannot open", path);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    *error = path + " is not a regular file";
    return false;
  }
  // Checked before resize so that an oversized file never causes a large allocation.
  if (static_cast<uint64_t>(info.st_size) > limit) {
    *error = path + " is larger than " + std::to_string(limit) + " bytes";
    return false;
  }
  out->resize(static_cast<size_t>(info.st_size));
  size_t have = 0;
  while (have < out->size()) {
    const ssize_t done = read(file.fd, out->data() + have, out->size() - have);
    if (done < 0 && errno == EINTR) continue;
    // A zero read before the buffer is full means the file shrank after fstat. Bytes added after
    // fstat are never read.
    if (done <= 0) {
      *error =
          done < 0 ? Failure("cannot read", path) : path + " changed while being read";
      out->clear();
      return false;
    }
    have += static_cast<size_t>(done);
  }
  return true;
}

bool WriteFileDurably(const std::string& path, const std::vector<uint8_t>& data,
                      mode_t mode, bool replace, std::string* error) {
  // mkostemp replaces the six X characters in place, which is why it gets the string's writable
  // data.
  std::string temporary = path + ".XXXXXX";
  // mkstemp creates the file with mode 0600, so nothing else can read it
  // before fchmod gives it its final mode.
  Descriptor file(mkostemp(temporary.data(), O_CLOEXEC));
  if (file.fd < 0) {
    *error = Failure("cannot create a file beside", path);
    return false;
  }
  // Short-circuits at the first failing step, so errno still belongs to that call when Failure
  // builds the message.
  bool ok = fchmod(file.fd, mode) == 0 && WriteAll(file.fd, data.data(), data.size()) &&
            fsync(file.fd) == 0;
  if (!ok) *error = Failure("cannot write", temporary);
  if (ok && replace) {
    ok = rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) *error = Failure("cannot rename " + temporary + " to", path);
  } else if (ok) {
    // link fails when path already exists, so nothing is overwritten; path then shares the
    // temporary's inode and the temporary name is removed below.
    ok = link(temporary.c_str(), path.c_str()) == 0;
    if (!ok) *error = Failure("will not overwrite", path);
  }
  // Removes the temporary after any failure, and after a successful link, where it is only a
  // second name. After a successful rename the name no longer exists.
  if (!ok || !replace) unlink(temporary.c_str());
  if (ok && !SyncFolder(FolderOf(path))) {
    *error = Failure("cannot flush the folder of", path);
    ok = false;
  }
  return ok;
}

bool PathExists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}
