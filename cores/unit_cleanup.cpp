#include <cstdio>
#include <cstring>

#include "cores/cores_internal.h"
#include "cores/unit_result.h"
#include "output/log.h"
#include "queue/queue.h"
#include "runtime/file.h"

namespace {

// Whether slot position holds exactly unit; the caller holds the queue
// lock.
bool Holds(const WorkQueue* queue, uint32_t position, const QueueSlot& unit) {
  return std::memcmp(&queue->slots[position], &unit, sizeof unit) == 0;
}

// Runs the clean-up of the unit's core; 0 when the core confirmed it (and
// its log is gone), else -1 with the warning logged.
int RunCleanup(uint32_t position, const QueueSlot& unit) {
  char coreFile[CORE_NAME_SIZE];
  char suffix[8];
  CoreFileName(coreFile, WorkHeaderGet32(&unit, WORK_HEADER_CORE_NUMBER));
  std::snprintf(suffix, sizeof suffix, UNIT_SUFFIX_FORMAT, position);

  const char* failure = "Core file absent";
  if (CorePresent(coreFile)) {
    if (RunCore(coreFile, CORE_WORK_DIR, suffix, true) == SPECIAL_EXIT) {
      char logPath[64];
      std::snprintf(logPath, sizeof logPath, UNIT_LOG_FORMAT, CORE_WORK_DIR, suffix);
      FileDelete(logPath);
      return 0;
    }
    failure = "Core returned invalid code";
  }
  LogAt(LEVEL_VERBOSE, "- Warning: Could not delete all work unit files (%u): %s\n",
        position, failure);
  return -1;
}

}  // namespace

int UnitCleanup(uint32_t position) {
  WorkQueue* queue = ClientQueue;
  if (queue == nullptr || position >= QUEUE_SLOT_COUNT) return -1;
  QueueSlot unit;
  {
    QueueChangeGuard guard;
    unit = queue->slots[position];
  }
  return UnitCleanupIfSame(position, unit);
}

int UnitCleanupIfSame(uint32_t position, const QueueSlot& unit) {
  WorkQueue* queue = ClientQueue;
  if (queue == nullptr || position >= QUEUE_SLOT_COUNT) return -1;
  {
    QueueChangeGuard guard;
    if (!Holds(queue, position, unit)) return -1;
  }
  // The core runs without the queue lock: it may take up to its time limit,
  // and the other thread must be able to record and send units meanwhile.
  const int cleaned = RunCleanup(position, unit);
  QueueChangeGuard guard;
  // Sent, fetched into or taken up for work meanwhile: the slot is someone
  // else's now.
  if (!Holds(queue, position, unit)) return -1;
  const int freed = QueueFreeSlot(queue, position);
  // The core's run cannot reach the client's own copy of the result.
  const int forgotten = UnitResultForget(position);
  return cleaned == 0 && forgotten == 0 ? freed : -1;
}
