#include <cstdio>

#include "client/options.h"
#include "cores/cores.h"
#include "runtime/file.h"

void CoreFileName(char* out, uint32_t coreNumber) {
  const char* prefix =
      ClientSubtype == CLIENT_SUBTYPE_PARTNER ? CORE_PREFIX_PARTNER : CORE_PREFIX;
  std::snprintf(out, CORE_NAME_SIZE, "%s%x.exe", prefix, coreNumber);
}

bool CorePresent(const char* coreFile) {
  FileInfo info = {};
  return FileStat(&info, coreFile) == 0 && info.type == FILE_TYPE_REGULAR &&
         info.size > 0;
}
