#include <mutex>

#include "queue/queue.h"

WorkQueue* ClientQueue = nullptr;

namespace {

// Recursive, because the queue operations lock for themselves and callers
// also hold the lock around a change and the operations that save it.
std::recursive_mutex queueLock;

}  // namespace

void QueueLock() {
  queueLock.lock();
}

void QueueUnlock() {
  queueLock.unlock();
}
