/*
 * Reports facts about a named file: the path is converted, passed to stat, and the result is
 * copied into a FileInfo as size, type code, owner-rights weight and three times. Returns 0; -1
 * for a null argument or other stat failures; -2 when the path or a folder on it is missing; -12
 * when conversion fails.
 */
#include <sys/stat.h>

#include <cerrno>

#include "runtime/file.h"
#include "runtime/file_internal.h"

namespace {

uint32_t TypeOf(mode_t mode) {
  if (S_ISREG(mode)) return FILE_TYPE_REGULAR;
  if (S_ISDIR(mode)) return FILE_TYPE_DIRECTORY;
  if (S_ISCHR(mode)) return FILE_TYPE_CHARACTER;
  return FILE_TYPE_OTHER;
}

// The owner's rights, weighted as the file facts of older systems were: 1
// readable, 6 writable (which implied readable there), 8 executable.
uint32_t PermissionsOf(mode_t mode) {
  uint32_t sum = 0;
  if (mode & S_IRUSR) sum += 1;
  if (mode & S_IWUSR) sum += 6;
  if (mode & S_IXUSR) sum += 8;
  return sum;
}

}  // namespace

int FileStat(FileInfo* info, const char* path) {
  if (info == nullptr || path == nullptr) return -1;
  char converted[256];
  if (!FilePathConvert(converted, path)) return -12;
  struct stat st {};
  if (stat(converted, &st) != 0) return (errno == ENOENT || errno == ENOTDIR) ? -2 : -1;
  info->size = st.st_size;
  info->type = TypeOf(st.st_mode);
  info->permissions = PermissionsOf(st.st_mode);
  info->modified = TimeFromUnixSeconds(st.st_mtime);
  // On POSIX systems st_ctime is the time of the last status change, and that is what is reported
  // as created.
  info->created = TimeFromUnixSeconds(st.st_ctime);
  info->accessed = TimeFromUnixSeconds(st.st_atime);
  return 0;
}
