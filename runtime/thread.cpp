// Detached threads with a chosen stack size.

#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "runtime/process.h"

namespace {

// Lives on the starter's stack until the new thread has reported its id.
struct ThreadLaunch {
  ThreadEntry entry;
  void* arg;
  ThreadId id;
  sem_t started;
};

void* RunThread(void* launchArg) {
  auto* launch = static_cast<ThreadLaunch*>(launchArg);
  const ThreadEntry entry = launch->entry;
  void* const arg = launch->arg;
  launch->id = static_cast<ThreadId>(gettid());
  // The starter may return, and launch vanish, as soon as this is posted.
  sem_post(&launch->started);
  entry(arg);
  return nullptr;
}

// The asked size, raised to the floor (which is far above the platform
// minimum, PTHREAD_STACK_MIN, and gives sanitizer builds, whose frames are
// several times larger, room too), rounded up to whole pages.
size_t StackSizeFor(uint32_t asked) {
  const long platformMinimum = sysconf(_SC_THREAD_STACK_MIN);
  size_t size = std::max<size_t>(asked, THREAD_STACK_FLOOR);
  if (platformMinimum > 0) size = std::max(size, static_cast<size_t>(platformMinimum));
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (size + page - 1) / page * page;
}

int Launch(ThreadLaunch* launch, uint32_t stackSize) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return -1;
  pthread_t thread;
  const bool started =
      pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
      pthread_attr_setstacksize(&attributes, StackSizeFor(stackSize)) == 0 &&
      pthread_create(&thread, &attributes, RunThread, launch) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) return -1;
  while (sem_wait(&launch->started) != 0 && errno == EINTR) {
  }
  return 0;
}

}  // namespace

int ThreadStart(ThreadId* out, ThreadEntry entry, void* arg, uint32_t stackSize) {
  if (out != nullptr) *out = 0;
  if (out == nullptr || entry == nullptr) return -1;
  ThreadLaunch launch = {entry, arg, 0, {}};
  if (sem_init(&launch.started, 0, 0) != 0) return -1;
  const int status = Launch(&launch, stackSize);
  sem_destroy(&launch.started);
  if (status == 0) *out = launch.id;
  return status;
}
