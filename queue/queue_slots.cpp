/*
 * Searches, counts and frees the slots of a WorkQueue, finds the earliest-received slot among
 * occupied or droppable ones through one shared scan, and counts finished units for a result
 * address in the queue as loaded from disk.
 */
#include "queue/queue_internal.h"
#include "runtime/memory.h"

int QueueFindNext(const WorkQueue* queue, uint32_t state, uint32_t* position) {
  if (queue == nullptr || position == nullptr) return -1;
  // A position at or past the last slot starts the search at 0; otherwise it starts at the slot
  // after it, so the given slot is checked last.
  const uint32_t start = *position < QUEUE_SLOT_COUNT - 1 ? *position + 1 : 0;
  for (uint32_t step = 0; step < QUEUE_SLOT_COUNT; ++step) {
    const uint32_t i = (start + step) % QUEUE_SLOT_COUNT;
    if (queue->slots[i].state == state) {
      *position = i;
      return 0;
    }
  }
  return -1;
}

uint32_t QueueCount(const WorkQueue* queue, uint32_t state) {
  if (queue == nullptr) return 0;
  uint32_t count = 0;
  for (const QueueSlot& slot : queue->slots) {
    if (slot.state == state) ++count;
  }
  return count;
}

int QueueFreeSlot(WorkQueue* queue, uint32_t index) {
  if (queue == nullptr || index >= QUEUE_SLOT_COUNT) return -1;
  QueueChangeGuard guard;
  queue->slots[index].state = EMPTY;
  // The guard stays alive until QueueSave returns, so it spans both the state change and the save.
  return QueueSave(queue);
}

namespace {

bool Occupied(uint32_t state) {
  return state != EMPTY;
}

bool Droppable(uint32_t state) {
  // Any state other than these three, named or not, counts as droppable.
  return state != EMPTY && state != DONE && state != ACTIVE;
}

// The slot received earliest among those whose state counts.
int FindOldestWhere(const WorkQueue* queue, uint32_t* index, bool (*counts)(uint32_t)) {
  if (queue == nullptr || index == nullptr) return -1;
  // Because the scan starts at now, only times strictly earlier qualify, and the strict < keeps
  // the lower index on a tie.
  TimeValue best = {};
  TimeNow(&best);
  bool found = false;
  uint32_t bestIndex = 0;
  for (uint32_t i = 0; i < QUEUE_SLOT_COUNT; ++i) {
    const QueueSlot& slot = queue->slots[i];
    if (counts(slot.state) && TimeCompare(slot.receivedTime, best) < 0) {
      best = slot.receivedTime;
      bestIndex = i;
      found = true;
    }
  }
  if (!found) return -1;
  *index = bestIndex;
  return 0;
}

}  // namespace

int QueueFindOldest(const WorkQueue* queue, uint32_t* index) {
  return FindOldestWhere(queue, index, Occupied);
}

int QueueFindOldestDroppable(const WorkQueue* queue, uint32_t* index) {
  return FindOldestWhere(queue, index, Droppable);
}

uint32_t QueueCountDoneFor(uint32_t address) {
  // Reads the saved file, so unsaved changes don't count and a failed load gives 0.
  WorkQueue* saved = QueueLoad();
  if (saved == nullptr) return 0;
  uint32_t count = 0;
  for (const QueueSlot& slot : saved->slots) {
    if (slot.state == DONE &&
        WorkHeaderGet32(&slot, WORK_HEADER_RESULT_ADDRESS) == address) {
      ++count;
    }
  }
  MemFree(saved);
  return count;
}
