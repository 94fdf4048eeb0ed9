#include <cstring>

#include "runtime/file_internal.h"

bool FilePathConvert(char* out, const char* path) {
  return FilePathConvert(out, 256, path);
}

bool FilePathConvert(char* out, size_t size, const char* path) {
  out[0] = '\0';
  if (path == nullptr) return false;
  const size_t length = strnlen(path, size);
  if (length >= size) return false;
  // "/" is already the system's separator, so removing the markers is all
  // the conversion there is.
  size_t kept = 0;
  for (size_t i = 0; i < length; ++i) {
    if (path[i] != '|') out[kept++] = path[i];
  }
  out[kept] = '\0';
  return true;
}
