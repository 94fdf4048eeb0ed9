/*
 * Reports whether the current clock time is strictly past a deadline.
 */
#include "queue/queue.h"
#include "runtime/time.h"

int DeadlinePassed(TimeValue deadline) {
  TimeValue now = {};
  TimeNow(&now);
  return TimeCompare(now, deadline) > 0 ? 1 : 0;
}
