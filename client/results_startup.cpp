/*
 * Prepares the results folder, then hands each queue slot in the DONE state to
 * UnitResultForSending while a QueueChangeGuard is held; if the folder cannot be prepared, it only
 * logs a warning and returns.
 */
#include "client/result_return.h"
#include "output/log.h"

void ResultsKeepWaiting(WorkQueue* queue) {
  if (ResultsFolderPrepare() != 0) {
    LogAt(LEVEL_PROGRESS,
          "- Warning: Could not create the results folder %s; finished results stay "
          "in the work folder, where later cores can reach them\n",
          RESULTS_DIR);
    return;
  }
  if (queue == nullptr) return;
  QueueChangeGuard guard;
  char path[UNIT_PATH_SIZE];
  for (uint32_t i = 0; i < QUEUE_SLOT_COUNT; ++i) {
    if (queue->slots[i].state == DONE) UnitResultForSending(path, i);
  }
}
