/*
 * Stores registry values as files below a root directory chosen from the environment. RegistryOpen
 * checks the key path, finds and opens the root, then walks the key one directory at a time with
 * openat and O_NOFOLLOW, keeping only the final descriptor in the caller's RegistryKey.
 * RegistryRead and RegistryWrite resolve names relative to that descriptor. Reads try the string
 * file before the binary one, and writes go through ReplaceFile and then delete the other kind.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kStringSuffix[] = ".sz";
constexpr char kBinarySuffix[] = ".bin";
constexpr char kKeySeparator = '\\';
constexpr mode_t kDirectoryMode = 0755;
constexpr mode_t kValueMode = 0644;

// Room for one file name built from a value name; longer names are refused.
constexpr size_t kFileNameSize = 256;
constexpr size_t kRootPathSize = 4096;

// Fills out with the root's directory; false when it has none.
bool RootPath(int root, char* out, size_t size) {
  const char* fromEnvironment = nullptr;
  const char* fallback = nullptr;
  const char* home = nullptr;
  if (root == REGISTRY_MACHINE) {
    fromEnvironment = getenv("TVX_REGISTRY_MACHINE");
    fallback = "/var/lib/tarvex/registry";
  } else if (root == REGISTRY_USER) {
    fromEnvironment = getenv("TVX_REGISTRY_USER");
    home = getenv("HOME");
  } else {
    return false;
  }
  int length = 0;
  if (fromEnvironment != nullptr && fromEnvironment[0] != '\0') {
    length = snprintf(out, size, "%s", fromEnvironment);
  } else if (fallback != nullptr) {
    length = snprintf(out, size, "%s", fallback);
  } else if (home != nullptr && home[0] != '\0') {
    length = snprintf(out, size, "%s/.tarvex/registry", home);
  } else {
    return false;
  }
  // snprintf returns the length it wanted, so a root of 4096 characters or more fails here instead
  // of being cut short.
  return length > 0 && static_cast<size_t>(length) < size;
}

bool IsDotStep(const char* step, size_t length) {
  return (length == 1 && step[0] == '.') ||
         (length == 2 && step[0] == '.' && step[1] == '.');
}

// A key path is one or more non-empty steps separated by single "\", none of
// them "." or "..", and no "/" anywhere: it can only name a directory below
// the root.
bool KeyPathValid(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  const char* step = path;
  for (;;) {
    const char* end = step;
    while (*end != '\0' && *end != kKeySeparator) {
      if (*end == '/') return false;
      ++end;
    }
    const auto length = static_cast<size_t>(end - step);
    // The length limit keeps each step inside OpenKeyDirectory's buffer. Example: "a\..\etc"
    // passes step "a" and fails on ".."; "Software\" fails on its empty last step.
    if (length == 0 || length >= kFileNameSize || IsDotStep(step, length)) return false;
    if (*end == '\0') return true;
    step = end + 1;
  }
}

bool ValueNameValid(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  const size_t length = strlen(name);
  if (IsDotStep(name, length)) return false;
  // A name has no length limit here; FileName later refuses one whose file name would not fit.
  return strchr(name, '/') == nullptr && strchr(name, kKeySeparator) == nullptr;
}

// Creates every missing directory of an absolute or relative path.
bool MakeDirectories(const char* path) {
  char partial[kRootPathSize];
  const size_t length = strlen(path);
  if (length >= sizeof partial) return false;
  memcpy(partial, path, length + 1);
  // Starting at 1 skips a leading '/', so "/a/b" tries mkdir on "/a" and then "/a/b", never on "".
  // EEXIST counts as success, and the later open with O_DIRECTORY rejects an entry that is not a
  // directory.
  for (size_t i = 1; i <= length; ++i) {
    if (partial[i] != '/' && partial[i] != '\0') continue;
    const char kept = partial[i];
    partial[i] = '\0';
    if (mkdir(partial, kDirectoryMode) != 0 && errno != EEXIST) return false;
    partial[i] = kept;
  }
  return true;
}

// Opens one step below parent as a directory, never through a symbolic link
// placed in the store, creating it first when asked.
int OpenStep(int parent, const char* step, bool create) {
  // EEXIST is ignored so that an existing step is simply opened. O_NOFOLLOW then fails if that
  // step is a symbolic link, and O_DIRECTORY fails if it is anything but a directory.
  if (create && mkdirat(parent, step, kDirectoryMode) != 0 && errno != EEXIST) return -1;
  return openat(parent, step, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Walks the key path from the root's directory; the key's descriptor, or -1
// with errno telling why.
int OpenKeyDirectory(int rootDescriptor, const char* path, bool create) {
  int current = rootDescriptor;
  char step[kFileNameSize];
  const char* cursor = path;
  for (;;) {
    const char* end = strchr(cursor, kKeySeparator);
    const size_t length =
        end != nullptr ? static_cast<size_t>(end - cursor) : strlen(cursor);
    // Relies on KeyPathValid having kept each step under kFileNameSize bytes, which leaves room
    // for the terminator.
    memcpy(step, cursor, length);
    step[length] = '\0';
    const int next = OpenStep(current, step, create);
    // errno is saved before close, which may change it, so the caller can still tell ENOENT (-2)
    // from other failures (-1).
    const int savedError = errno;
    // Each intermediate directory is closed once its child is open. The root descriptor stays with
    // the caller, who closes it.
    if (current != rootDescriptor) close(current);
    if (next < 0) {
      errno = savedError;
      return -1;
    }
    current = next;
    if (end == nullptr) return current;
    cursor = end + 1;
  }
}

bool FileName(char* out, const char* name, const char* suffix) {
  // "DirName" with ".sz" gives "DirName.sz"; a result of 256 bytes or more is refused, not
  // truncated.
  const int length = snprintf(out, kFileNameSize, "%s%s", name, suffix);
  return length > 0 && static_cast<size_t>(length) < kFileNameSize;
}

// Reads exactly count bytes; false on a short read or an error.
bool ReadWhole(int descriptor, unsigned char* data, size_t count) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n = read(descriptor, data + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool WriteWhole(int descriptor, const unsigned char* data, size_t count) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n = write(descriptor, data + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Opens the file of a value as a regular file; -1 with errno when there is
// none (ENOENT) or it is something else.
int OpenValueFile(int key, const char* name, const char* suffix, struct stat* info) {
  char fileName[kFileNameSize];
  if (!FileName(fileName, name, suffix)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // O_NOFOLLOW makes a value file that is a symbolic link fail with ELOOP, which callers report as
  // refused, not missing.
  const int descriptor = openat(key, fileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) return -1;
  if (fstat(descriptor, info) != 0 || !S_ISREG(info->st_mode)) {
    close(descriptor);
    errno = EINVAL;
    return -1;
  }
  return descriptor;
}

// Replaces the file fileName in key with data: temporary file, flush,
// rename, folder flush; the temporary is removed on failure.
bool ReplaceFile(int key, const char* fileName, const unsigned char* data, size_t count) {
  char temporary[kFileNameSize + 32];
  // The temporary name, e.g. ".DirName.sz.4711.tmp", lies in the same directory, so renameat
  // replaces the target in a single step.
  snprintf(temporary, sizeof temporary, ".%s.%ld.tmp", fileName,
           static_cast<long>(getpid()));
  // O_EXCL with O_NOFOLLOW refuses any entry already at that name, whether link or file; the one
  // retry comes only after that entry is removed.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int descriptor = openat(key, temporary, flags, kValueMode);
  if (descriptor < 0 && errno == EEXIST) {
    // Left by an earlier run of this process id that did not finish.
    unlinkat(key, temporary, 0);
    descriptor = openat(key, temporary, flags, kValueMode);
  }
  if (descriptor < 0) return false;
  // Flushing before the rename makes the content durable before it appears under the real name.
  // The fsync of the key at the end makes the rename itself durable.
  const bool written = WriteWhole(descriptor, data, count) && fsync(descriptor) == 0;
  const bool closed = close(descriptor) == 0;
  if (!written || !closed || renameat(key, temporary, key, fileName) != 0) {
    unlinkat(key, temporary, 0);
    return false;
  }
  return fsync(key) == 0;
}

}  // namespace

int RegistryOpen(RegistryKey* key, int root, const char* path, bool create) {
  // isOpen must be 0, so reopening an open record is refused instead of losing its descriptor.
  if (key == nullptr || key->isOpen != 0 || !KeyPathValid(path)) return REGISTRY_REFUSED;
  char rootPath[kRootPathSize];
  if (!RootPath(root, rootPath, sizeof rootPath)) return REGISTRY_REFUSED;
  if (create && !MakeDirectories(rootPath)) return REGISTRY_REFUSED;
  // The root itself is opened without O_NOFOLLOW; links are refused only for the steps below it.
  const int rootDescriptor = open(rootPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootDescriptor < 0) return errno == ENOENT ? REGISTRY_MISSING : REGISTRY_REFUSED;
  const int descriptor = OpenKeyDirectory(rootDescriptor, path, create);
  const int savedError = errno;
  close(rootDescriptor);
  if (descriptor < 0) return savedError == ENOENT ? REGISTRY_MISSING : REGISTRY_REFUSED;
  // With create the caller means to write, so a key that exists but cannot be written is refused
  // here, not at the first RegistryWrite.
  if (create && faccessat(descriptor, ".", W_OK | X_OK, 0) != 0) {
    close(descriptor);
    return REGISTRY_REFUSED;
  }
  key->isOpen = 1;
  key->descriptor = descriptor;
  return 0;
}

int RegistryRead(RegistryKey* key, const char* name, int* kind, void* data,
                 uint64_t* size) {
  if (key == nullptr || key->isOpen == 0 || kind == nullptr || data == nullptr ||
      size == nullptr || !ValueNameValid(name)) {
    return REGISTRY_REFUSED;
  }
  struct stat info {};
  int foundKind = REGISTRY_STRING;
  int descriptor = OpenValueFile(key->descriptor, name, kStringSuffix, &info);
  // Only a missing string file leads on to the binary one. A string entry that is a link or not a
  // regular file refuses the read, and when both files exist the string wins.
  if (descriptor < 0 && errno == ENOENT) {
    foundKind = REGISTRY_BINARY;
    descriptor = OpenValueFile(key->descriptor, name, kBinarySuffix, &info);
  }
  if (descriptor < 0) return errno == ENOENT ? REGISTRY_MISSING : REGISTRY_REFUSED;

  const auto bytes = static_cast<uint64_t>(info.st_size);
  // A string's stored size counts a terminator that the file does not hold: a 4-byte file "abcd"
  // reports 5, so a 4-byte buffer gets -3 with *size set to 5.
  const uint64_t stored = foundKind == REGISTRY_STRING ? bytes + 1 : bytes;
  const uint64_t room = *size;
  *kind = foundKind;
  *size = stored;
  if (stored > room) {
    close(descriptor);
    return REGISTRY_TOO_LARGE;
  }
  auto* out = static_cast<unsigned char*>(data);
  // Reads exactly the size fstat reported. The terminator then goes at out[bytes], which the size
  // check left room for.
  const bool complete = ReadWhole(descriptor, out, bytes);
  close(descriptor);
  if (!complete) return REGISTRY_REFUSED;
  if (foundKind == REGISTRY_STRING) out[bytes] = '\0';
  return 0;
}

int RegistryWrite(RegistryKey* key, const char* name, int kind, const void* data,
                  uint64_t size) {
  if (key == nullptr || key->isOpen == 0 || (data == nullptr && size != 0) ||
      !ValueNameValid(name) || (kind != REGISTRY_STRING && kind != REGISTRY_BINARY)) {
    return REGISTRY_REFUSED;
  }
  const bool isString = kind == REGISTRY_STRING;
  char fileName[kFileNameSize];
  char otherName[kFileNameSize];
  if (!FileName(fileName, name, isString ? kStringSuffix : kBinarySuffix) ||
      !FileName(otherName, name, isString ? kBinarySuffix : kStringSuffix)) {
    return REGISTRY_REFUSED;
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  size_t count = static_cast<size_t>(size);
  // strnlen stops at the first zero byte or at size: "Volunteer" with size 4 stores "Volu", and
  // "Ab\0cd" with size 5 stores "Ab".
  if (isString && data != nullptr) count = strnlen(static_cast<const char*>(data), count);
  if (!ReplaceFile(key->descriptor, fileName, bytes, count)) return REGISTRY_REFUSED;
  // The other kind is removed only after the new file is in place. If that unlink fails, both
  // files remain and -1 is returned.
  if (unlinkat(key->descriptor, otherName, 0) != 0 && errno != ENOENT)
    return REGISTRY_REFUSED;
  return 0;
}

void RegistryClose(RegistryKey* key) {
  if (key == nullptr || key->isOpen == 0) return;
  close(key->descriptor);
  key->isOpen = 0;
  // Zeroing descriptor too leaves the record the same as a freshly zero-filled one.
  key->descriptor = 0;
}
