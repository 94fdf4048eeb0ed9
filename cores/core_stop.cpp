#include <chrono>

#include "cores/cores_internal.h"
#include "output/log.h"
#include "runtime/process.h"

namespace {

using Clock = std::chrono::steady_clock;

// The core last asked to stop at its deadline, and when; read by the output
// thread while the client thread waits for that core.
std::atomic<uint64_t> askedCore{0};
std::atomic<Clock::rep> askedAt{0};
std::atomic<bool> followedUp{false};

}  // namespace

void CoreStopForDeadline() {
  const uint64_t core = CoreProcessId.load();
  // A core that keeps reporting is asked again at every report; the grace
  // runs from the first time.
  if (askedCore.load() != core) {
    askedAt.store(Clock::now().time_since_epoch().count());
    followedUp.store(false);
    askedCore.store(core);
  }
  ProcessSignal(core, 2);
}

void CoreStopFollowUp(std::chrono::steady_clock::time_point now) {
  const uint64_t core = askedCore.load();
  if (!coreRunning.load() || core == 0 || core != CoreProcessId.load()) return;
  const Clock::time_point asked{Clock::duration{askedAt.load()}};
  if (now - asked < CORE_STOP_GRACE || followedUp.exchange(true)) return;
  if (LogLevelOn(3)) {
    LogPrintf(
        "- The core has not stopped a minute after it was asked; sending it SIGTERM\n");
  }
  ProcessSignalReal(core, 15);
}
