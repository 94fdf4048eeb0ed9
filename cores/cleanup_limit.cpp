#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "cores/cores_internal.h"
#include "output/log.h"
#include "runtime/process.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kExitPollMs = 2000;
// Time a clean-up core gets to end after SIGTERM before it is killed.
constexpr uint32_t kKillGraceMs = 5000;

std::atomic<uint32_t> limitMs{CLEANUP_TIME_LIMIT_MS};

// The core leads a session of its own, so its group holds whatever it
// started too; the group is signalled first, then the core itself in case
// it left the group. The core is an unreaped child: its id cannot have
// been given to another process.
void SignalCleanup(pid_t pid, int signal) {
  kill(-pid, signal);
  kill(pid, signal);
}

uint32_t MsSince(Clock::time_point start) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return static_cast<uint32_t>(std::min<int64_t>(ms, UINT32_MAX));
}

}  // namespace

void CleanupTimeLimitSet(uint32_t ms) {
  limitMs.store(ms != 0 ? ms : CLEANUP_TIME_LIMIT_MS);
}

int AwaitCleanup(pid_t pid, const char* suffix) {
  const uint32_t limit = limitMs.load();
  const Clock::time_point start = Clock::now();
  int signalsSent = 0;
  int code = START_FAILED;
  while (CoreProcessPoll(pid, &code) != 0) {
    const uint32_t elapsed = MsSince(start);
    uint32_t nextStep = limit;
    if (signalsSent == 0 && elapsed >= limit) {
      LogAt(LEVEL_PROGRESS,
            "- Warning: Clean-up of work unit %s has not ended after %u s. "
            "Stopping it.\n",
            suffix, limit / 1000);
      SignalCleanup(pid, SIGTERM);
      signalsSent = 1;
    } else if (signalsSent == 1 && elapsed >= limit + kKillGraceMs) {
      SignalCleanup(pid, SIGKILL);
      signalsSent = 2;
    }
    if (signalsSent >= 1) nextStep = limit + kKillGraceMs;
    const uint32_t untilNext = nextStep > elapsed ? nextStep - elapsed : kExitPollMs;
    SleepMs(std::clamp<uint32_t>(untilNext, 1, kExitPollMs));
  }
  return code;
}
