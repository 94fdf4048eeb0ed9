#include "client/exit_gate.h"
#include "cores/cores.h"
#include "output/log.h"
#include "queue/queue_internal.h"
#include "runtime/memory.h"

WorkQueue* QueueCreate() {
  LogAt(LEVEL_PROGRESS, "Could not open work queue, generating new queue...\n");
  auto* queue = static_cast<WorkQueue*>(MemAlloc(sizeof(WorkQueue), MEM_NORMAL));
  if (queue != nullptr) {
    // MemAlloc zero-fills: every slot is EMPTY and the current slot is 0.
    queue->version = QUEUE_VERSION;
    if (QueueSave(queue) == 0) return queue;
  }
  LogAt(LEVEL_VERBOSE, "Fatal: Could not save work queue to disk\n");
  ClientExit(-1);
}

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
