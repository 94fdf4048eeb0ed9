#include "cores/core_download.h"

#include "output/log.h"

int DownloadCore(uint32_t /*coreNumber*/, const char* coreFile, const char* /*location*/,
                 uint8_t /*flags*/) {
  if (LogLevelOn(3)) {
    LogPrintf("- Error: Downloading cores is not available yet; %s cannot be fetched.\n",
              coreFile);
  }
  return -1;
}
