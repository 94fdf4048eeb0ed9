// Saves a queue over and over in the folder given as its argument, with a
// new mark in every field of every slot each time, until it is killed. It
// writes "saving" to standard output once the first save is on disk.
#include <unistd.h>

#include <cstring>

#include "queue/queue.h"
#include "runtime/memory.h"

int main(int argc, char** argv) {
  if (argc != 2 || chdir(argv[1]) != 0) return 2;
  auto* queue = static_cast<WorkQueue*>(MemAlloc(sizeof(WorkQueue), MEM_NORMAL));
  if (queue == nullptr) return 2;
  queue->version = QUEUE_VERSION;
  for (uint32_t mark = 1;; ++mark) {
    queue->currentSlot = mark % QUEUE_SLOT_COUNT;
    for (QueueSlot& slot : queue->slots) {
      slot.state = DONE;
      slot.receivedTime = {mark, mark};
      slot.completedTime = {mark, mark};
      memset(slot.coreLocation, static_cast<int>(mark), sizeof slot.coreLocation);
      memset(slot.workHeader, static_cast<int>(mark), sizeof slot.workHeader);
      slot.deadlineTime = {mark, mark};
    }
    queue->uploadRate = mark;
    if (QueueSave(queue) != 0) return 1;
    if (mark == 1 && write(STDOUT_FILENO, "saving\n", 7) != 7) return 1;
  }
}
