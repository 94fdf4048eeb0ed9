// The work queue read from any "queue.dat": every version's layout, the
// conversion of older ones, and then what start-up and the main loop do
// with a loaded queue: the check of slot states, the listing (every time
// shown as a date), the deadline sweep, the performance fraction, the slot
// searches, and the count of finished units per result server that a work
// request reads from the saved file. A converted queue is saved in the
// current layout, and that file loads back to the same record.
#include <cstring>

#include "client/queue_upkeep.h"
#include "fuzz/fuzz_support.h"
#include "output/log.h"
#include "queue/queue.h"
#include "runtime/memory.h"

// QueueLoad pauses a moment after reading the current layout, to pace
// start-up; a fuzz run skips the pause and nothing else.
extern "C" int __wrap__Z7SleepMsj(uint32_t) {
  return 0;
}

namespace {

// The record as the file keeps it: an ACTIVE slot is saved as READY.
WorkQueue AsSaved(const WorkQueue& queue) {
  WorkQueue saved = queue;
  for (QueueSlot& slot : saved.slots) {
    if (slot.state == ACTIVE) slot.state = READY;
  }
  return saved;
}

bool SameRecord(const WorkQueue& a, const WorkQueue& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// A converted queue was saved: the file holds the record.
void CheckConvertedFile(const WorkQueue& queue) {
  FUZZ_CHECK(queue.version == QUEUE_VERSION);
  FUZZ_CHECK(fuzz::ReadWholeFile(QUEUE_FILE_NAME).size() == QUEUE_FILE_SIZE);
  WorkQueue* again = QueueLoad();
  FUZZ_CHECK(again != nullptr);
  FUZZ_CHECK(SameRecord(*again, AsSaved(queue)));
  MemFree(again);
}

void UseQueue(WorkQueue* queue) {
  ClientQueue = queue;
  QueueCheck(queue);
  for (const QueueSlot& slot : queue->slots) FUZZ_CHECK(slot.state <= FETCHING);
  QueueList(queue);
  DeadlineSweep(queue);
  uint32_t total = 0;
  for (uint32_t state = EMPTY; state <= FETCHING; ++state)
    total += QueueCount(queue, state);
  FUZZ_CHECK(total == QUEUE_SLOT_COUNT);
  for (uint32_t i = 0; i < QUEUE_SLOT_COUNT; ++i) {
    if (queue->slots[i].state == DONE) UpdatePerformanceFraction(queue, i);
  }
  uint32_t index = 0;
  if (QueueFindOldest(queue, &index) == 0) {
    FUZZ_CHECK(index < QUEUE_SLOT_COUNT && queue->slots[index].state != EMPTY);
  }
  uint32_t position = queue->currentSlot;
  if (QueueFindNext(queue, READY, &position) == 0) {
    FUZZ_CHECK(position < QUEUE_SLOT_COUNT && queue->slots[position].state == READY);
  }
  // The work request reads the saved queue for its count of finished units
  // per result server.
  FUZZ_CHECK(QueueSave(queue) == 0);
  for (const QueueSlot& slot : queue->slots) {
    const uint32_t address = WorkHeaderGet32(&slot, WORK_HEADER_RESULT_ADDRESS);
    uint32_t done = 0;
    for (const QueueSlot& other : queue->slots) {
      done += other.state == DONE &&
              WorkHeaderGet32(&other, WORK_HEADER_RESULT_ADDRESS) == address;
    }
    FUZZ_CHECK(QueueCountDoneFor(address) == done);
  }
  ClientQueue = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::EnterScratchFolder();
  fuzz::SilenceStandardOutput();
  // Every message is formatted from what the file held.
  LogVerbosity = 9;
  LogConsoleEcho(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::WriteWholeFile(QUEUE_FILE_NAME, data, size);
  uint32_t version = 0;
  if (size >= 4) std::memcpy(&version, data, 4);  // little-endian hosts only
  WorkQueue* queue = QueueLoad();
  if (queue == nullptr) return 0;
  if (version < QUEUE_VERSION) {
    CheckConvertedFile(*queue);
  } else {
    FUZZ_CHECK(size == QUEUE_FILE_SIZE && queue->version == version);
  }
  UseQueue(queue);
  MemFree(queue);
  return 0;
}
