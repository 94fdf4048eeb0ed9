#include "client/queue_upkeep.h"

int QueueNextUnit(WorkQueue* queue, uint32_t* position) {
  if (queue == nullptr || position == nullptr) return -1;
  uint32_t next = *position;
  bool haveReady = false;
  {
    QueueChangeGuard guard;
    haveReady = QueueFindNext(queue, READY, &next) == 0;
  }
  // The fetch may wait on the network for long; it locks for its own changes.
  if (!haveReady && QueueFetchNewWork(queue, &next) != 0) return -1;

  QueueChangeGuard guard;
  queue->currentSlot = next;
  *position = next;
  // A failed save keeps the choice in memory; the next save writes it.
  QueueSave(queue);
  return 0;
}
