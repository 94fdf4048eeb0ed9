#include "client/queue_upkeep.h"
#include "cores/cores.h"

int QueuePurge(WorkQueue* queue) {
  if (queue == nullptr) return -1;
  int status = 0;
  for (uint32_t i = 0; i < QUEUE_SLOT_COUNT; ++i) {
    QueueSlot unit;
    {
      QueueChangeGuard guard;
      unit = queue->slots[i];
    }
    // A finished unit is not at fault, and its result is not to be lost.
    if (unit.state == DONE) continue;
    if (UnitCleanupIfSame(i, unit) != 0) status = -1;
  }
  return status;
}
