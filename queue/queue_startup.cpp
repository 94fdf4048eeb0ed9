#include "facts/exit_gate.h"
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
