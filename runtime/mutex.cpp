// The binary-semaphore lock, created on first use.

#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "runtime/process.h"

namespace {

// The marker while one thread creates the semaphore; the others wait for it.
constexpr uint32_t kCreating = 0xC4EA7E;

// True once m's semaphore exists, after creating it if no thread has. If
// creation fails the marker goes back to what it was and false comes back.
bool EnsureCreated(Mutex* m) {
  uint32_t seen = m->marker.load(std::memory_order_acquire);
  while (seen != MUTEX_CREATED) {
    if (seen == kCreating) {
      m->marker.wait(kCreating, std::memory_order_acquire);
      seen = m->marker.load(std::memory_order_acquire);
      continue;
    }
    const uint32_t uncreated = seen;
    if (!m->marker.compare_exchange_weak(seen, kCreating, std::memory_order_acquire)) {
      continue;
    }
    const bool made = sem_init(&m->semaphore, 0, 1) == 0;
    m->marker.store(made ? MUTEX_CREATED : uncreated, std::memory_order_release);
    m->marker.notify_all();
    return made;
  }
  return true;
}

}  // namespace

void MutexLock(Mutex* m) {
  if (m == nullptr || !EnsureCreated(m)) return;
  while (sem_wait(&m->semaphore) != 0 && errno == EINTR) {
  }
}

int MutexUnlock(Mutex* m) {
  if (m == nullptr || m->marker.load(std::memory_order_acquire) != MUTEX_CREATED)
    return -1;
  int count = 0;
  if (sem_getvalue(&m->semaphore, &count) != 0 || count >= 1) return -1;
  return sem_post(&m->semaphore) == 0 ? 0 : -1;
}

void MutexDestroy(Mutex* m) {
  if (m == nullptr || m->marker.load(std::memory_order_acquire) != MUTEX_CREATED) return;
  sem_destroy(&m->semaphore);
  m->marker.store(0, std::memory_order_release);
}
