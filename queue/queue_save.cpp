#include "output/log.h"
#include "queue/queue_internal.h"
#include "runtime/file_replace.h"

namespace {

constexpr uint32_t kNewFileMode = 0644;

// Writes as much of the image into the replacement's temporary file as it
// takes; the commit finds out whether all of it arrived.
void WriteImage(FileReplace* replace, const uint8_t* image) {
  uint64_t written = 0;
  while (written < QUEUE_FILE_SIZE) {
    const uint64_t left = QUEUE_FILE_SIZE - written;
    uint64_t done = 0;
    if (FileWrite(&replace->file, &done, image + written, left) != 0 || done == 0) break;
    written += done;
  }
}

}  // namespace

int QueueSave(WorkQueue* queue) {
  if (queue == nullptr) return -1;
  uint8_t image[QUEUE_FILE_SIZE];
  QueueChangeGuard guard;
  QueueEncode(queue, image);
  // A unit the core was working on is waiting for it again after a restart,
  // so the file never holds ACTIVE. The record keeps it: the unit is still
  // being worked on, and as READY it would look free to the deadline sweep
  // and lose the core monitor's deadline check.
  for (uint32_t i = 0; i < QUEUE_SLOT_COUNT; ++i) {
    if (queue->slots[i].state == ACTIVE)
      StoreLE32(image + 8 + QUEUE_SLOT_SIZE * i, READY);
  }

  FileReplace replace = {};
  int status = FileReplaceBegin(&replace, QUEUE_FILE_NAME, kNewFileMode);
  if (status == 0) {
    WriteImage(&replace, image);
    status = FileReplaceCommit(&replace, QUEUE_FILE_SIZE);
  }
  if (status != 0) {
    LogAt(LEVEL_PROGRESS, "- Warning: Could not save work queue to %s (error %d)\n",
          QUEUE_FILE_NAME, status);
    return -1;
  }
  return 0;
}
