/*
 * Runs UnitCleanup on every slot index, continuing past failures and returning -1 if any cleanup
 * failed.
 */
#include "cores/cores.h"
#include "queue/queue_internal.h"

int QueuePurge(WorkQueue* queue) {
  if (queue == nullptr) return -1;
  int status = 0;
  for (uint32_t i = 0; i < QUEUE_SLOT_COUNT; ++i) {
    if (UnitCleanup(i) != 0) status = -1;
  }
  return status;
}
