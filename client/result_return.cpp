#include "client/result_return.h"

#include <cstdio>
#include <cstring>

#include "client/network_hours.h"
#include "client/queue_upkeep.h"
#include "facts/settings.h"
#include "output/log.h"
#include "protocol/protocol.h"
#include "runtime/file.h"
#include "runtime/process.h"

std::atomic<uint16_t> SendThreadBusy{1};

namespace {

// Set while a SendUnit runs anywhere in the process.
std::atomic<bool> sending{false};

// Clears the sending flag on every way out of SendUnit.
struct SendingRelease {
  ~SendingRelease() { sending = false; }
};

void ReportKept(const QueueSlot& unit, uint32_t index) {
  if (!LogLevelOn(LEVEL_PROGRESS)) return;
  const CalendarTime completed = QueueCalendar(unit.completedTime);
  LogPrintf(
      "- Error: Could not transmit unit %02d (completed %s %u). Keeping unit in "
      "queue.\n",
      index, MonthNames[completed.month], completed.day + 1);
}

// Acts on the upload's result for the slot, which still holds the unit that
// was sent. The status of SendUnit.
int SettleUpload(WorkQueue* queue, uint32_t index, const QueueSlot& unit, int result,
                 const char* resultsPath) {
  switch (result) {
    case UPLOAD_RESULT_ACCEPTED:
      queue->slots[index].state = EMPTY;
      QueueSave(queue);
      FileDelete(resultsPath);
      return 0;
    case UPLOAD_RESULT_UNREADABLE:
      LogAt(LEVEL_PROGRESS,
            "- Error: Could not read unit %02d file. Removing from queue.\n", index);
      QueueFreeSlot(queue, index);
      return -1;
    case UPLOAD_RESULT_REFUSED:
      QueueFreeSlot(queue, index);
      return -1;
    default:
      ReportKept(unit, index);
      return -1;
  }
}

}  // namespace

void UnitDataPath(char* text, uint32_t index) {
  std::snprintf(text, UNIT_PATH_SIZE, "%swudata_%02u.dat", "work/", index);
}

int SendUnit(WorkQueue* queue, uint32_t index) {
  if (sending.exchange(true)) {
    LogAt(LEVEL_WIRE, "- Already sending work\n");
    return -1;
  }
  const SendingRelease release;
  if (queue == nullptr) return -1;
  if (index >= QUEUE_SLOT_COUNT) {
    LogAt(LEVEL_VERBOSE, "- Error: Bad queue index while trying to send finished unit\n");
    return -1;
  }
  // The upload works on a copy, so that the long exchange holds no lock.
  QueueSlot unit{};
  char resultsPath[UNIT_PATH_SIZE];
  {
    QueueChangeGuard guard;
    unit = queue->slots[index];
    // Under the lock: a slot taken for a new unit meanwhile must not get
    // this unit's result back.
    if (unit.state == DONE) UnitResultForSending(resultsPath, index);
  }
  if (unit.state != DONE) {
    LogAt(LEVEL_VERBOSE, "- Warning: Asked to send unfinished unit to server\n");
    return -1;
  }
  if (!NetworkHoursOpen()) {
    if (!NetworkHoursAllowResult(unit.hasDeadline != 0, unit.deadlineTime)) {
      LogAt(LEVEL_CONNECT, "- The result of unit %02u waits for the network hours\n", index);
      return -1;
    }
    LogAt(LEVEL_PROGRESS,
          "- Sending the result of unit %02u outside the network hours: its deadline "
          "comes before they open\n",
          index);
  }
  const int result = UploadResults(&unit, resultsPath, queue);

  QueueChangeGuard guard;
  // The client thread drops the oldest unit when it must fetch into a full
  // queue, and the deadline sweep removes late ones: a slot that no longer
  // holds the unit that was sent belongs to someone else now.
  if (std::memcmp(&queue->slots[index], &unit, sizeof unit) != 0) {
    LogAt(LEVEL_PROGRESS, "- Unit %02u left the queue while its result was being sent\n",
          index);
    return result == UPLOAD_RESULT_ACCEPTED ? 0 : -1;
  }
  return SettleUpload(queue, index, unit, result, resultsPath);
}

int SendAllUnits(WorkQueue* queue) {
  if (queue == nullptr) return -1;
  LogAt(LEVEL_VERBOSE, "Trying to send all finished work units\n");
  uint32_t sent = 0;
  uint32_t failed = 0;
  const auto attempt = [&](uint32_t index) {
    if (SendUnit(queue, index) == 0) {
      ++sent;
    } else {
      ++failed;
    }
  };
  const auto state = [queue](uint32_t index) {
    QueueChangeGuard guard;
    return queue->slots[index].state;
  };
  if (state(0) == DONE) attempt(0);
  // Ascending from slot 1; a search that wraps round has seen every slot.
  uint32_t previous = 0;
  for (;;) {
    uint32_t next = previous;
    {
      QueueChangeGuard guard;
      if (QueueFindNext(queue, DONE, &next) != 0) break;
    }
    if (next <= previous) break;
    attempt(next);
    previous = next;
  }
  if (LogLevelOn(LEVEL_VERBOSE)) {
    if (sent + failed == 0) {
      LogPrintf("+ No unsent completed units remaining.\n");
    } else {
      LogPrintf("+ Sent %u of %u completed units to the server\n", sent, sent + failed);
    }
  }
  return failed == 0 ? 0 : -1;
}

void AutosendThread(void* queueArgument) {
  auto* queue = static_cast<WorkQueue*>(queueArgument);
  for (;;) {
    DeadlineSweep(queue);
    // This thread never asks the user: it sends only once the client thread
    // has asked, or when nobody needs to be asked.
    if (!Settings.askBeforeConnecting || Settings.connectionPermitted) {
      LogAt(LEVEL_VERBOSE, "- Autosending finished units...\n");
      SendAllUnits(queue);
      LogAt(LEVEL_VERBOSE, "- Autosend completed\n");
    }
    SendThreadBusy = 0;
    // Results held back by the network hours go when the hours open.
    SleepMs(NetworkHoursSleepMs(AUTOSEND_INTERVAL_MS));
  }
}
