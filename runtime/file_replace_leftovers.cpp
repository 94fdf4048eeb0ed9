#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "runtime/file_internal.h"
#include "runtime/file_replace.h"

namespace {

// The length of the random part mkostemp puts in place of "XXXXXX".
constexpr size_t kRandomLength = 6;

bool IsLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether entry is "<base>." followed by the random part.
bool IsTemporaryOf(const char* entry, const char* base, size_t baseLength) {
  if (std::strncmp(entry, base, baseLength) != 0 || entry[baseLength] != '.')
    return false;
  const char* random = entry + baseLength + 1;
  if (std::strlen(random) != kRandomLength) return false;
  for (size_t i = 0; i < kRandomLength; ++i) {
    if (!IsLetterOrDigit(random[i])) return false;
  }
  return true;
}

}  // namespace

int FileReplaceRemoveLeftovers(const char* path) {
  if (path == nullptr) return -1;
  char target[256];
  if (!FilePathConvert(target, path)) return -12;
  char* slash = std::strrchr(target, '/');
  const char* base = slash == nullptr ? target : slash + 1;
  const char* folder = ".";
  if (slash == target) {
    folder = "/";
  } else if (slash != nullptr) {
    *slash = '\0';
    folder = target;
  }
  const size_t baseLength = std::strlen(base);
  if (baseLength == 0) return -1;

  const int folderFd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0) return -2;
  DIR* listing = fdopendir(folderFd);
  if (listing == nullptr) {
    close(folderFd);
    return -1;
  }
  int removed = 0;
  while (const dirent* entry = readdir(listing)) {
    if (!IsTemporaryOf(entry->d_name, base, baseLength)) continue;
    // Only a file such as Begin makes: never a folder, nor what a link
    // points to.
    struct stat st {};
    if (fstatat(folderFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    if (unlinkat(folderFd, entry->d_name, 0) == 0) ++removed;
  }
  closedir(listing);
  return removed;
}
