#include <atomic>
#include <cstdlib>
#include <mutex>

#include "netlib/socket.h"
#include "netlib/socket_internal.h"
#include "runtime/process.h"

namespace {

Mutex resolverLock{};
std::atomic<int32_t> networkStarted{0};

void DestroyResolverLock() {
  MutexDestroy(&resolverLock);
}

}  // namespace

Mutex* ResolverLock() {
  return &resolverLock;
}

// Linux needs no socket library start-up, so the only work is creating the
// resolver lock and arranging its release at exit; call_once keeps racing
// first callers from doing either twice.
int RkNetInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    MutexLock(&resolverLock);
    MutexUnlock(&resolverLock);
    std::atexit(DestroyResolverLock);
    networkStarted.store(1);
  });
  return networkStarted.load() == 1 ? 0 : -1;
}
