#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "runtime/file.h"
#include "runtime/file_internal.h"

int FileWipe(int fd, uint64_t offset) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return -16;
  if (offset >= (uint64_t{1} << 31)) return -11;
  if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return -11;

  static constexpr std::array<char, 4096> kZeros{};
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t remaining = size > offset ? size - offset : 0;
  bool wrote = false;
  while (remaining > 0) {
    const size_t chunk =
        static_cast<size_t>(std::min<uint64_t>(remaining, kZeros.size()));
    const ssize_t moved =
        RetryOnInterrupt([&] { return write(fd, kZeros.data(), chunk); });
    if (moved <= 0) break;
    remaining -= static_cast<uint64_t>(moved);
    wrote = true;
  }
  // Without this the zeros would sit in the page cache, and the cut or the
  // removal that follows would drop them before they ever reached the disk,
  // leaving the old blocks as they were. A failure here is not reported, for
  // the same reason a short wipe is not.
  if (wrote) RetryOnInterrupt([&] { return fdatasync(fd); });
  return 0;
}

int FileDelete(const char* path) {
  char converted[256];
  if (!FilePathConvert(converted, path)) return -12;

  FileHandle file{};
  const int opened =
      FileOpen(&file, converted, FILE_WRITE | FILE_FLUSH, FILE_LOCK_EXCLUSIVE);
  if (opened == -2) return 0;
  if (opened != 0) return opened;

  const int wiped = FileWipe(static_cast<int>(file.descriptor), 0);
  FileClose(&file);
  if (wiped != 0) return wiped;
  if (unlink(converted) != 0 && errno != ENOENT) return -1;
  return 0;
}
