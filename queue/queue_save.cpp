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
    uint64_t done = 0;
    if (FileWrite(&replace->file, &done, image + written, QUEUE_FILE_SIZE - written) !=
            0 ||
        done == 0) {
      break;
    }
    written += done;
  }
}

}  // namespace

int QueueSave(WorkQueue* queue) {
  if (queue == nullptr) return -1;
  QueueChangeGuard guard;
  for (QueueSlot& slot : queue->slots) {
    if (slot.state == ACTIVE) slot.state = READY;
  }
  uint8_t image[QUEUE_FILE_SIZE];
  QueueEncode(queue, image);

  FileReplace replace = {};
  int status = FileReplaceBegin(&replace, QUEUE_FILE_NAME, kNewFileMode);
  if (status == 0) {
    WriteImage(&replace, image);
    status = FileReplaceCommit(&replace, QUEUE_FILE_SIZE);
  }
  if (status != 0) {
    if (LogLevelOn(3)) {
      LogPrintf("- Warning: Could not save work queue to %s (error %d)\n",
                QUEUE_FILE_NAME, status);
    }
    return -1;
  }
  return 0;
}
