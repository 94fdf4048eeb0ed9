/*
 * Reads the queue file and turns it into a heap-allocated WorkQueue. QueueReadFile maps the file
 * layer's outcome to QUEUE_LOAD_* codes and logs refusals and other failures. QueueLoad then
 * rejects images too short for their version, decodes the current version directly and hands an
 * older one to QueueConvert. Each failure returns null, with its code in *failure when a pointer
 * is given.
 */
#include "output/log.h"
#include "queue/queue_internal.h"
#include "runtime/file_keep.h"
#include "runtime/memory.h"
#include "runtime/process.h"

namespace {

constexpr uint32_t kLoadPauseMs = 150;

WorkQueue* Fail(int* failure, int why) {
  if (failure != nullptr) *failure = why;
  return nullptr;
}

}  // namespace

int QueueReadFile(uint8_t* image, uint64_t capacity, uint64_t* size) {
  char reason[128];
  // FileLoadCheck fills reason, which is only used in the log messages.
  switch (FileLoadCheck(QUEUE_FILE_NAME, image, capacity, size, reason, sizeof reason)) {
    case FILE_LOAD_READABLE:
      return 0;
    case FILE_LOAD_MISSING:
      return QUEUE_LOAD_MISSING;
    case FILE_LOAD_REFUSED:
      LogAt(LEVEL_PROGRESS, "- Work queue file %s cannot be read (%s)\n", QUEUE_FILE_NAME,
            reason);
      return QUEUE_LOAD_UNREADABLE;
    default:
      LogAt(LEVEL_PROGRESS, "- Work queue file %s cannot be read now (%s)\n",
            QUEUE_FILE_NAME, reason);
      return QUEUE_LOAD_FAILED;
  }
}

WorkQueue* QueueLoad(int* failure) {
  if (failure != nullptr) *failure = 0;
  uint8_t image[QUEUE_FILE_SIZE];
  uint64_t size = 0;
  const int read = QueueReadFile(image, sizeof image, &size);
  if (read != 0) return Fail(failure, read);
  // A file cut short (a crash of an older client, a damaged disk) would
  // leave part of the record undefined: it is not used at all.
  const bool whole =
      size >= 4 && (LoadLE32(image) < QUEUE_VERSION || size == QUEUE_FILE_SIZE);
  if (!whole) {
    LogAt(LEVEL_PROGRESS,
          "- Work queue file %s is incomplete (%llu bytes) and cannot be used\n",
          QUEUE_FILE_NAME, static_cast<unsigned long long>(size));
    return Fail(failure, QUEUE_LOAD_DAMAGED);
  }

  auto* queue = static_cast<WorkQueue*>(MemAlloc(sizeof(WorkQueue), MEM_NORMAL));
  if (queue == nullptr) return Fail(failure, QUEUE_LOAD_FAILED);
  // Only the version is read from the image before branching; the older-version path sees no other
  // field of the image.
  queue->version = LoadLE32(image);
  if (queue->version >= QUEUE_VERSION) {
    QueueDecode(queue, image);
    SleepMs(kLoadPauseMs);
  } else {
    LogAt(LEVEL_PROGRESS, "Old queue version detected... converting\n");
    const int converted = QueueConvert(queue);
    if (converted != 0) {
      // A failed conversion frees the record before returning its code.
      MemFree(queue);
      return Fail(failure, converted);
    }
  }
  LogAt(LEVEL_PROGRESS, "Loaded queue successfully.\n");
  return queue;
}
