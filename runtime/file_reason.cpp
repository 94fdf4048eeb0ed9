#include <cstdio>
#include <cstring>

#include "runtime/file_internal.h"

void FileReasonSet(char* out, size_t size, const char* text) {
  if (out != nullptr && size > 0) std::snprintf(out, size, "%s", text);
}

void FileReasonSetError(char* out, size_t size, int error) {
  char text[128];
  FileReasonSet(out, size, strerror_r(error, text, sizeof text));
}
