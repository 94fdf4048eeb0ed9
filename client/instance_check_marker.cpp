/*
 * Reads and writes the two-line record that markers and the folder lock share, and prints the
 * first lines of a conflict report. MarkerRead accepts any file content, falling back to pid 0 and
 * an empty directory; MarkerText builds this process's own record for writing.
 */
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "client/instance_check_internal.h"
#include "output/log.h"
#include "platform/private_files.h"
#include "runtime/number.h"
#include "runtime/process.h"

namespace {

constexpr size_t kPidLineLimit = 255;

}  // namespace

bool MarkerRead(const char* path, Marker* marker) {
  *marker = Marker{};
  char text[kPidLineLimit + 1 + MARKER_DIRECTORY_LIMIT + 1 + 1] = {};
  uint64_t got = 0;
  if (PrivateFileRead(path, text, sizeof text - 1, &got) != 0) return false;
  text[got] = '\0';

  char* firstEnd = std::strchr(text, '\n');
  char pidLine[kPidLineLimit + 1] = {};
  const size_t pidLength = firstEnd ? static_cast<size_t>(firstEnd - text) : got;
  std::memcpy(pidLine, text, pidLength < kPidLineLimit ? pidLength : kPidLineLimit);
  // An unparsable pid line, or an empty file, leaves pid 0, which names no process.
  if (StrToInt(&marker->pid, 8, 1, nullptr, pidLine, 10) != 0) marker->pid = 0;

  if (firstEnd != nullptr) {
    const char* second = firstEnd + 1;
    const char* secondEnd = std::strchr(second, '\n');
    // A second line without its newline is dropped; the zeroed array keeps one byte past the
    // limit, so the directory always ends in NUL.
    if (secondEnd != nullptr) {
      size_t length = static_cast<size_t>(secondEnd - second);
      if (length > MARKER_DIRECTORY_LIMIT) length = MARKER_DIRECTORY_LIMIT;
      std::memcpy(marker->directory, second, length);
    }
  }
  return true;
}

size_t MarkerText(char* text, size_t size) {
  int length = std::snprintf(text, size, "%llu\n",
                             static_cast<unsigned long long>(ProcessIdGet()));
  char directory[4096];
  if (getcwd(directory, sizeof directory) != nullptr) {
    // Cut to 256 characters to fit what MarkerRead keeps; if getcwd fails, only the pid line is
    // written.
    length += std::snprintf(text + length, size - static_cast<size_t>(length), "%.256s\n",
                            directory);
  }
  return static_cast<size_t>(length);
}

void ReportConflictHead(const Marker& marker, uint32_t machineId) {
  LogWrite("\nA potential conflict was detected:\n");
  LogWrite(
      "\nProcess %u is currently running and may also be a client with Mach. ID %u.\n",
      static_cast<uint32_t>(marker.pid), machineId);
}
