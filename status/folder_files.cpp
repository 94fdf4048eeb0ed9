#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "status/status_internal.h"

namespace {

// Closes a descriptor when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

constexpr int kReadOnly = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;

}  // namespace

int ReadFolderFile(int dirFd, const char* name, uint64_t limit, bool tail,
                   std::string* out, uint64_t* size) {
  out->clear();
  *size = 0;
  // O_NONBLOCK keeps a FIFO planted in the folder from holding the reader;
  // a regular file reads the same with it.
  const Descriptor file(openat(dirFd, name, kReadOnly | O_NONBLOCK));
  if (file.get() < 0) return -1;
  struct stat facts = {};
  if (fstat(file.get(), &facts) != 0) return -1;
  if (!S_ISREG(facts.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  const uint64_t whole = static_cast<uint64_t>(facts.st_size);
  const uint64_t wanted = whole < limit ? whole : limit;
  const uint64_t start = tail ? whole - wanted : 0;
  out->resize(wanted);
  uint64_t have = 0;
  while (have < wanted) {
    const ssize_t n = pread(file.get(), out->data() + have, wanted - have,
                            static_cast<off_t>(start + have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;  // the file shrank while it was read
    have += static_cast<uint64_t>(n);
  }
  out->resize(have);
  *size = whole;
  return 0;
}

int OpenSubfolder(int dirFd, const char* name) {
  return openat(dirFd, name, kReadOnly | O_DIRECTORY);
}
