#include "output/log.h"
#include "queue/queue_internal.h"

// A unit's files are the core's to remove: the core launcher runs the core
// once more with " -cleanup", and only then is the slot freed. That launcher
// is not part of the client yet, so this frees the slot without it, says in
// the log that the files stay behind, and reports the removal as incomplete.
int QueueCleanupUnit(WorkQueue* queue, uint32_t index) {
  if (LogLevelOn(3)) {
    LogPrintf(
        "- Core clean-up run not available yet: the files of unit %02u stay in work/\n",
        index);
  }
  QueueFreeSlot(queue, index);
  return -1;
}
