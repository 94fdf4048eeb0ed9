#include <cstring>

#include "client/finish_request.h"
#include "client/network_hours.h"
#include "client/queue_upkeep.h"
#include "client/result_return.h"
#include "cores/unit_result.h"
#include "facts/settings.h"
#include "output/log.h"
#include "protocol/protocol.h"

namespace {

// What ReserveSlot found.
enum class Reserved {
  kSlot,         // a slot is reserved
  kFull,         // the queue is full (and nothing was to be given up)
  kOnlyResults,  // full, and every slot holds a result or the unit in work
  kFailed,       // a slot could not be given up
};

// A free slot for the new unit, reserved as FETCHING; with mustSucceed a
// full queue gives up its oldest unit that holds no result and is not in
// work. kSlot with *slotIndex set, or why not.
Reserved ReserveSlot(WorkQueue* queue, int mustSucceed, uint32_t start,
                     uint32_t* slotIndex) {
  QueueChangeGuard guard;
  uint32_t p = start;
  if (QueueFindNext(queue, EMPTY, &p) != 0) {
    if (mustSucceed == 0) return Reserved::kFull;
    if (QueueFindOldestDroppable(queue, &p) != 0) return Reserved::kOnlyResults;
    LogAt(LEVEL_PROGRESS, "- Work queue full. Deleting oldest item\n");
    if (QueueFreeSlot(queue, p) != 0) {
      LogAt(LEVEL_ALERT, "- Fatal Error: Queue full, but delete failed\n");
      return Reserved::kFailed;
    }
  }
  // A result kept for the slot's last unit must never go out as the next
  // one's.
  if (UnitResultForget(p) != 0) {
    LogAt(LEVEL_PROGRESS, "- Error: Could not remove the old result of unit %02u\n", p);
    return Reserved::kFailed;
  }
  std::memset(&queue->slots[p], 0, sizeof(QueueSlot));
  queue->slots[p].state = FETCHING;
  *slotIndex = p;
  return Reserved::kSlot;
}

// ReserveSlot for a unit that must come. While every slot holds a finished
// result (or the unit in work), no slot is given up and no work is asked
// for: the results are sent, round after round on the back-off, until one
// is returned and frees its slot. 0 with *slotIndex set, or -1.
int ReserveSlotKeepingResults(WorkQueue* queue, uint32_t start, uint32_t* slotIndex) {
  RetryWait(RETRY_FIRST_MS, RETRY_CEILING_MS, RETRY_JITTER_MS);
  for (;;) {
    const Reserved reserved = ReserveSlot(queue, 1, start, slotIndex);
    if (reserved == Reserved::kSlot) return 0;
    if (reserved != Reserved::kOnlyResults) return -1;
    LogAt(LEVEL_PROGRESS,
          "- Warning: Work queue full of results not yet returned. Sending them "
          "before getting new work.\n");
    SendAllUnits(queue);
    bool freed = false;
    {
      QueueChangeGuard guard;
      freed = QueueCount(queue, EMPTY) > 0;
    }
    if (!freed) RetryWait(0, 0, 0);
  }
}

// The fetch of GetNewWork: one unit (retried until it comes when no unit is
// READY), then in batch mode up to nine more. *position names the last slot
// filled. 0, or -1 when no READY unit was there and none could be had.
int FetchNewUnits(WorkQueue* queue, bool haveReady, uint32_t* position) {
  LogAt(LEVEL_PROGRESS, Settings.batchMode ? "- Preparing to get new work units...\n"
                                           : "- Preparing to get new work unit...\n");
  ConnectPrompt();
  uint32_t count = 0;
  if (FetchUnit(queue, haveReady ? 0 : 1, position) == 0) {
    count = 1;
  } else if (!haveReady) {
    return -1;
  }
  if (Settings.batchMode) {
    for (int more = 0; more < 9 && FetchUnit(queue, 0, position) == 0; ++more) ++count;
    LogAt(LEVEL_CONNECT, "Got %u more work units.\n", count);
  }
  return 0;
}

}  // namespace

int FetchUnit(WorkQueue* queue, int mustSucceed, uint32_t* position) {
  if (queue == nullptr || position == nullptr) return -1;
  if (mustSucceed != 0) {
    NetworkHoursWait();  // nothing to compute until a unit comes
  } else if (!NetworkHoursOpen()) {
    return -1;
  }
  uint32_t p = 0;
  if (mustSucceed != 0) {
    if (ReserveSlotKeepingResults(queue, *position, &p) != 0) return -1;
  } else if (ReserveSlot(queue, 0, *position, &p) != Reserved::kSlot) {
    return -1;
  }
  char dataPath[UNIT_PATH_SIZE];
  UnitDataPath(dataPath, p);
  QueueSlot* slot = &queue->slots[p];
  if (mustSucceed != 0) {
    RetryWait(RETRY_FIRST_MS, RETRY_CEILING_MS, RETRY_JITTER_MS);
    // Checked before every request: a finish may come while the waits above
    // (the network hours can be a day away) or the retry's wait last.
    FinishInsteadOfFetching(queue, slot);
    for (int attempt = 1; RequestWork(slot, dataPath, queue) != 0; ++attempt) {
      LogAt(LEVEL_PROGRESS,
            "- Error: Attempt #%d  to get work failed, and no other work to do.\n"
            "             Waiting before retry.\n",
            attempt);
      RetryWait(0, 0, 0);
      NetworkHoursWait();
      FinishInsteadOfFetching(queue, slot);
    }
  } else if (RequestWork(slot, dataPath, queue) != 0) {
    return -1;
  }
  QueueChangeGuard guard;
  slot->state = READY;
  *position = p;
  return 0;
}

int GetNewWork(WorkQueue* queue, uint32_t* position, int fetchMore, int keepPosition) {
  if (queue == nullptr || position == nullptr) return -1;
  // Finishing fetches nothing, and ends once no unit is left.
  FinishWhenNothingLeft(queue);
  if (FinishRequested()) fetchMore = 0;
  uint32_t p = *position;
  bool haveReady = false;
  {
    QueueChangeGuard guard;
    haveReady = QueueFindNext(queue, READY, &p) == 0;
  }
  if ((fetchMore != 0 || !haveReady) && FetchNewUnits(queue, haveReady, &p) != 0) {
    return -1;
  }
  QueueChangeGuard guard;
  if (keepPosition == 0) {
    queue->currentSlot = p;
    *position = p;
  }
  // A failed save keeps the change in memory; the next save writes it.
  QueueSave(queue);
  return 0;
}

int QueueFetchNewWork(WorkQueue* queue, uint32_t* position) {
  if (queue == nullptr || position == nullptr) return -1;
  return FetchNewUnits(queue, false, position);
}
