#include <chrono>

#include "cores/cores_internal.h"
#include "output/log.h"
#include "runtime/process.h"

namespace {

using Clock = std::chrono::steady_clock;

// The core asked to stop at its deadline, and when. Both ends run on the
// output thread, which lives for one core run: an ask never outlives its run,
// so a later core that is given the same id is never taken for the one asked.
struct Ask {
  uint64_t core = 0;
  Clock::time_point at;
  bool followedUp = false;
};
thread_local Ask ask;

}  // namespace

void CoreStopForDeadline() {
  const uint64_t core = CoreProcessId.load();
  // A core that keeps reporting is asked again at every report; the grace
  // runs from the first time.
  if (ask.core != core) ask = Ask{core, Clock::now(), false};
  ProcessSignal(core, 2);
}

bool CoreStopFollowUpDue(std::chrono::steady_clock::time_point* when) {
  if (!coreRunning.load() || ask.core == 0 || ask.core != CoreProcessId.load() ||
      ask.followedUp) {
    return false;
  }
  *when = ask.at + CORE_STOP_GRACE;
  return true;
}

void CoreStopFollowUp(std::chrono::steady_clock::time_point now) {
  std::chrono::steady_clock::time_point due;
  if (!CoreStopFollowUpDue(&due) || now < due) return;
  ask.followedUp = true;
  LogAt(LEVEL_PROGRESS,
        "- The core has not stopped a minute after it was asked; sending it SIGTERM\n");
  ProcessSignalReal(ask.core, 15);
}
