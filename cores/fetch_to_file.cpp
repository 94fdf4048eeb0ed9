#include "config/settings.h"
#include "cores/core_download.h"
#include "cores/fetch_internal.h"
#include "output/log.h"
#include "protocol/protocol.h"

bool WriteBlock(FileHandle* file, const uint8_t* block, uint32_t count) {
  uint64_t done = 0;
  return FileWrite(file, &done, block, count) == 0 && done == count;
}

void ReportDownloaded(uint64_t total) {
  if (LogLevelOn(3)) {
    LogPrintf("+ %llu bytes downloaded\n", static_cast<unsigned long long>(total));
  }
}

int FetchToFile(const char* host, const char* path, const char* localName) {
  if (host == nullptr || path == nullptr || localName == nullptr) return -1;
  FileHandle file{};
  if (FileOpen(&file, localName, FILE_WRITE | FILE_CREATE | FILE_TRUNCATE,
               FILE_LOCK_NONE) != 0) {
    if (LogLevelOn(3)) LogPrintf("- Could not open %s for writing", localName);
    return -1;
  }
  ConnectPrompt();
  const int result = Settings.useSystemSettings ? FetchSystem(host, path, &file)
                                                : FetchLibrary(host, path, &file);
  return FileClose(&file) == 0 ? result : -1;
}
