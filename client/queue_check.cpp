/*
 * Under the queue lock, logs and passes to UnitCleanup every slot whose state value is above
 * FETCHING.
 */
#include "client/queue_upkeep.h"
#include "cores/cores.h"
#include "output/log.h"

void QueueCheck(WorkQueue* queue) {
  if (queue == nullptr) return;
  QueueChangeGuard guard;
  for (uint32_t i = 0; i < QUEUE_SLOT_COUNT; ++i) {
    const uint32_t state = queue->slots[i].state;
    if (state <= FETCHING) continue;
    LogAt(LEVEL_PROGRESS, "Deleting unknown item (%u) from queue position #%u\n", state,
          i);
    UnitCleanup(i);
  }
}
