#include <chrono>
#include <cstdio>
#include <cstring>

#include "cores/cores_internal.h"
#include "output/log.h"
#include "runtime/process.h"

namespace {

constexpr uint32_t kOpenRetryMs = 100;
constexpr uint32_t kEndOfFileMs = 500;
constexpr size_t kLineMax = 998;  // longer lines come in pieces of this size

bool StartsWith(const char* line, const char* mark) {
  return std::strncmp(line, mark, std::strlen(mark)) == 0;
}

void Forward(const char* line) {
  if (LogLevelOn(3)) LogPrintf("%s", line);
  if (StartsWith(line, CORE_LOG_PROGRESS_MARK) || StartsWith(line, CORE_LOG_FILES_MARK)) {
    CoreProgressUpdate();
  }
}

// The core's log once the core has created it; nothing if the run ends
// first.
FILE* OpenWhenCreated(const CoreOutputControl* control) {
  while (!control->stop.load()) {
    SleepMs(kOpenRetryMs);
    FILE* log = std::fopen(control->logPath, "re");
    if (log != nullptr) return log;
  }
  return nullptr;
}

// Forwards the lines after *position and moves *position past them. While
// the core runs, a last line without its line feed is still being written
// and waits for the next round; once it has ended, it goes out as it is.
void CopyLines(FILE* log, long* position, bool coreEnded) {
  char line[kLineMax + 1];
  if (std::fseek(log, *position, SEEK_SET) != 0) return;
  while (std::fgets(line, sizeof line, log) != nullptr) {
    const size_t length = std::strlen(line);
    const bool whole = length == kLineMax || (length > 0 && line[length - 1] == '\n');
    if (!whole && !coreEnded) break;
    *position = std::ftell(log);
    Forward(line);
  }
}

}  // namespace

void CoreOutputThread(void* arg) {
  auto* control = static_cast<CoreOutputControl*>(arg);
  FILE* log = OpenWhenCreated(control);
  if (log != nullptr) {
    long position = 0;
    while (!control->stop.load()) {
      CopyLines(log, &position, false);
      if (control->stop.load()) break;
      CoreStopFollowUp(std::chrono::steady_clock::now());
      SleepMs(kEndOfFileMs);
    }
    CopyLines(log, &position, true);
    std::fclose(log);
  }
  // The last touch of the control block, which RunCore releases after this.
  control->done.store(true);
}
