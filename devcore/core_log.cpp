#include <cstdarg>
#include <cstdio>

#include "devcore/devcore_internal.h"
#include "runtime/file.h"

namespace {

FileHandle coreLog;

}  // namespace

void CoreLogOpen(const char* path) {
  FileOpen(&coreLog, path, FILE_WRITE | FILE_APPEND | FILE_CREATE, FILE_LOCK_NONE);
}

void CoreLogLine(const char* format, ...) {
  if (!coreLog.open) return;
  char line[512];
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(line, sizeof line - 1, format, args);
  va_end(args);
  if (length < 0) return;
  if (length > static_cast<int>(sizeof line) - 2) length = sizeof line - 2;
  // One write a line, so that a reader never sees half of one for long.
  line[length++] = '\n';
  uint64_t done = 0;
  FileWrite(&coreLog, &done, line, static_cast<uint64_t>(length));
}
