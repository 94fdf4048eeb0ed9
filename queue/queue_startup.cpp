#include "facts/exit_gate.h"
#include "output/log.h"
#include "queue/queue_internal.h"
#include "runtime/file_keep.h"
#include "runtime/memory.h"

namespace {

// Moves a queue file that is there but could not be used out of the way of
// the new one, so that its units are never written over; kept gets its new
// name, or stays empty when there was no file. Ends the process when the
// file must stay where it is.
void KeepOldFileAside(int failure, char (&kept)[256]) {
  kept[0] = '\0';
  if (failure == QUEUE_LOAD_MISSING) return;
  if (failure == QUEUE_LOAD_UNREADABLE || failure == QUEUE_LOAD_DAMAGED) {
    const char* label = failure == QUEUE_LOAD_DAMAGED ? "damaged" : "unreadable";
    char reason[128];
    if (FileKeepAside(QUEUE_FILE_NAME, label, kept, sizeof kept, reason, sizeof reason) ==
        0) {
      LogAt(LEVEL_PROGRESS, "- The old work queue file was kept as %s\n", kept);
      return;
    }
    LogAt(LEVEL_ALERT,
          "+ Work queue file %s cannot be kept aside (%s); it is left as it is, "
          "exiting.\n",
          QUEUE_FILE_NAME, reason);
  } else {
    LogAt(LEVEL_ALERT,
          "+ Work queue file %s cannot be loaded now; it is left as it is, exiting.\n",
          QUEUE_FILE_NAME);
  }
  ClientExit(-1);
}

}  // namespace

WorkQueue* QueueCreate(int failure) {
  char kept[256];
  KeepOldFileAside(failure, kept);
  LogAt(LEVEL_PROGRESS, "Could not open work queue, generating new queue...\n");
  auto* queue = static_cast<WorkQueue*>(MemAlloc(sizeof(WorkQueue), MEM_NORMAL));
  if (queue != nullptr) {
    // MemAlloc zero-fills: every slot is EMPTY and the current slot is 0.
    queue->version = QUEUE_VERSION;
    if (QueueSave(queue) == 0) return queue;
  }
  LogAt(LEVEL_VERBOSE, "Fatal: Could not save work queue to disk\n");
  // Without a new queue the old file goes back under its name, so that the
  // next start meets it again rather than an empty folder.
  if (kept[0] != '\0' && FileKeepUndo(kept, QUEUE_FILE_NAME) == 0) {
    LogAt(LEVEL_PROGRESS, "- %s is %s again\n", kept, QUEUE_FILE_NAME);
  }
  ClientExit(-1);
}
