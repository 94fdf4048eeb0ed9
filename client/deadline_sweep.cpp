#include "client/queue_upkeep.h"
#include "cores/cores.h"
#include "facts/settings.h"
#include "output/log.h"

namespace {

// Reports (and, when deadlines are honoured, removes) slot i if its unit is
// in state and past its deadline. The clean-up runs without the queue lock;
// it frees the slot only if the slot still holds the unit judged here.
void SweepSlot(WorkQueue* queue, uint32_t i, uint32_t state) {
  QueueSlot unit;
  {
    QueueChangeGuard guard;
    unit = queue->slots[i];
    if (unit.state != state || !unit.hasDeadline || !DeadlinePassed(unit.deadlineTime))
      return;
    if (LogLevelOn(LEVEL_PROGRESS)) {
      const CalendarTime deadline = QueueCalendar(unit.deadlineTime);
      LogPrintf("Unit %i's deadline (%s %u %02u:%02u) has passed.\n", static_cast<int>(i),
                MonthNames[deadline.month], deadline.day + 1, deadline.hour,
                deadline.minute);
    }
  }
  if (Settings.deadlinesHonoured) UnitCleanupIfSame(i, unit);
}

}  // namespace

void DeadlineSweep(WorkQueue* queue) {
  if (queue == nullptr) return;
  for (const uint32_t state : {DONE, READY}) {
    for (uint32_t i = 0; i < QUEUE_SLOT_COUNT; ++i) SweepSlot(queue, i, state);
  }
}
