/*
 * Builds a core's file name from the client subtype's prefix and the core number in lower-case
 * hex, and checks that the file exists and is non-empty.
 */
#include <cstdio>

#include "cores/core_install.h"
#include "cores/cores.h"
#include "facts/options.h"
#include "runtime/file.h"

const char* CoreFilePrefix() {
  return ClientSubtype == CLIENT_SUBTYPE_PARTNER ? CORE_PREFIX_PARTNER : CORE_PREFIX;
}

void CoreFileName(char* out, uint32_t coreNumber) {
  std::snprintf(out, CORE_NAME_SIZE, "%s%x.exe", CoreFilePrefix(), coreNumber);
}

// Present only if the stat succeeds and shows a regular file of more than zero bytes.
bool CorePresent(const char* coreFile) {
  FileInfo info = {};
  return FileStat(&info, coreFile) == 0 && info.type == FILE_TYPE_REGULAR &&
         info.size > 0;
}
