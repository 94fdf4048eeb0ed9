#include "output/log.h"
#include "queue/queue_internal.h"

// Fetching a unit means a work request to the project's servers, which is
// not part of the client yet. Until it is, no slot is reserved and nothing
// is saved: the caller learns plainly that no unit could be had.
int QueueFetchNewWork(WorkQueue* /*queue*/, uint32_t* /*position*/) {
  if (LogLevelOn(3)) {
    LogPrintf(
        "- Error: Fetching work from the servers is not available yet; "
        "no work unit could be fetched.\n");
  }
  return -1;
}
