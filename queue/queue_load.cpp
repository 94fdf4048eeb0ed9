#include "output/log.h"
#include "queue/queue_internal.h"
#include "runtime/file.h"
#include "runtime/memory.h"
#include "runtime/process.h"

namespace {

constexpr uint32_t kLoadPauseMs = 150;

}  // namespace

int QueueReadFile(uint8_t* image, uint64_t capacity, uint64_t* size) {
  *size = 0;
  FileHandle file = {};
  if (FileOpen(&file, QUEUE_FILE_NAME, FILE_READ, FILE_LOCK_NONE) != 0) return -1;
  int status = 0;
  while (*size < capacity) {
    uint64_t done = 0;
    status = FileRead(image + *size, &done, &file, capacity - *size);
    if (status != 0 || done == 0) break;
    *size += done;
  }
  FileClose(&file);
  return status == 0 ? 0 : -1;
}

WorkQueue* QueueLoad() {
  uint8_t image[QUEUE_FILE_SIZE];
  uint64_t size = 0;
  if (QueueReadFile(image, sizeof image, &size) != 0) return nullptr;
  // A file cut short (a crash of an older client, a damaged disk) would
  // leave part of the record undefined: it is not used at all.
  const bool whole =
      size >= 4 && (LoadLE32(image) < QUEUE_VERSION || size == QUEUE_FILE_SIZE);
  if (!whole) {
    LogAt(LEVEL_PROGRESS,
          "- Work queue file %s is incomplete (%llu bytes) and cannot be used\n",
          QUEUE_FILE_NAME, static_cast<unsigned long long>(size));
    return nullptr;
  }

  auto* queue = static_cast<WorkQueue*>(MemAlloc(sizeof(WorkQueue), MEM_NORMAL));
  if (queue == nullptr) return nullptr;
  queue->version = LoadLE32(image);
  if (queue->version >= QUEUE_VERSION) {
    QueueDecode(queue, image);
    SleepMs(kLoadPauseMs);
  } else {
    LogAt(LEVEL_PROGRESS, "Old queue version detected... converting\n");
    if (QueueConvert(queue) != 0) {
      MemFree(queue);
      return nullptr;
    }
  }
  LogAt(LEVEL_PROGRESS, "Loaded queue successfully.\n");
  return queue;
}
