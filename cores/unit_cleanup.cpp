#include <cstdio>

#include "cores/cores_internal.h"
#include "output/log.h"
#include "queue/queue.h"
#include "runtime/file.h"

int UnitCleanup(uint32_t position) {
  WorkQueue* queue = ClientQueue;
  if (queue == nullptr || position >= QUEUE_SLOT_COUNT) return -1;
  uint32_t coreNumber = 0;
  {
    QueueChangeGuard guard;
    coreNumber = WorkHeaderGet32(&queue->slots[position], WORK_HEADER_CORE_NUMBER);
  }
  char coreFile[CORE_NAME_SIZE];
  char suffix[8];
  CoreFileName(coreFile, coreNumber);
  std::snprintf(suffix, sizeof suffix, UNIT_SUFFIX_FORMAT, position);

  const char* failure = "Core file absent";
  if (CorePresent(coreFile)) {
    if (RunCore(coreFile, CORE_WORK_DIR, suffix, true) == SPECIAL_EXIT) {
      char logPath[64];
      std::snprintf(logPath, sizeof logPath, UNIT_LOG_FORMAT, CORE_WORK_DIR, suffix);
      FileDelete(logPath);
      return QueueFreeSlot(queue, position);
    }
    failure = "Core returned invalid code";
  }
  if (LogLevelOn(6)) {
    LogPrintf("- Warning: Could not delete all work unit files (%u): %s\n", position,
              failure);
  }
  QueueFreeSlot(queue, position);
  return -1;
}
