#include "client/finish_request.h"

#include <atomic>

#include "client/network_hours.h"
#include "client/result_return.h"
#include "client/shutdown.h"
#include "output/log.h"
#include "protocol/protocol.h"

namespace {

std::atomic<bool> finishing{false};

uint32_t Count(WorkQueue* queue, uint32_t state) {
  QueueChangeGuard guard;
  return QueueCount(queue, state);
}

// Whether the results left wait only for the network hours: the hours are
// shut and none of them may go outside them (a deadline before they open).
bool HeldByTheHours(WorkQueue* queue) {
  if (NetworkHoursOpen()) return false;
  QueueChangeGuard guard;
  for (const QueueSlot& slot : queue->slots) {
    if (slot.state == DONE &&
        NetworkHoursAllowResult(slot.hasDeadline != 0, slot.deadlineTime)) {
      return false;
    }
  }
  return true;
}

}  // namespace

void FinishRequest() {
  if (!finishing.exchange(true)) {
    LogAt(LEVEL_PROGRESS,
          "+ Finishing: no new work; the client ends once the units in the queue are "
          "done and their results returned\n");
  }
}

bool FinishRequested() {
  return finishing.load();
}

void FinishWhenNothingLeft(WorkQueue* queue) {
  if (!finishing.load() || Count(queue, READY) != 0) return;
  LogAt(LEVEL_PROGRESS, "+ Finishing: every unit is done; returning the results\n");
  RetryWait(RETRY_FIRST_MS, RETRY_CEILING_MS, RETRY_JITTER_MS);
  SendAllUnits(queue);
  // A result refused for good frees its slot too; only those the servers
  // have not yet answered are tried again. Results that only the network
  // hours hold back are no failure: they wait for the hours, which says so
  // once, and go as they open, after which a failure backs off anew.
  for (uint32_t left; (left = Count(queue, DONE)) != 0; SendAllUnits(queue)) {
    if (HeldByTheHours(queue)) {
      NetworkHoursWait();
      RetryWait(RETRY_FIRST_MS, RETRY_CEILING_MS, RETRY_JITTER_MS);
      continue;
    }
    LogAt(LEVEL_PROGRESS,
          "- Finishing: %u result(s) not yet returned; trying again later\n", left);
    RetryWait(0, 0, 0);
  }
  LogAt(LEVEL_PROGRESS, "+ Finished: every result is returned. Exiting.\n");
  ClientShutdown();
}

void FinishInsteadOfFetching(WorkQueue* queue, QueueSlot* reserved) {
  if (!finishing.load()) return;
  {
    QueueChangeGuard guard;
    reserved->state = EMPTY;
  }
  FinishWhenNothingLeft(queue);
  QueueChangeGuard guard;
  reserved->state = FETCHING;
}
