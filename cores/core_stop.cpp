#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "cores/core_sandbox.h"
#include "cores/cores_internal.h"
#include "output/log.h"
#include "runtime/process.h"

CoreStopWaits CoreStopTimes = {std::chrono::seconds(60), std::chrono::seconds(10),
                               std::chrono::seconds(30)};

namespace {

using Clock = std::chrono::steady_clock;

// Guards the publication of the running core. RunCore takes the core off
// before it reaps it, so a kill made under the lock always reaches the
// client's own child (alive or not yet reaped) and its process group, never
// a process that was given the id later.
std::mutex publication;
std::condition_variable unpublished;
uint64_t killed = 0;  // the core the client killed; guarded by publication

// The pause, guarded by publication too: whether it holds, the core it has
// stopped, and the core asked to end, which is never stopped again.
bool pauseWanted = false;
uint64_t held = 0;
uint64_t released = 0;

// The core asked to stop at its deadline, and when; then when it was sent
// SIGTERM. Both ends run on the output thread, which lives for one core run:
// an ask never outlives its run, so a later core that is given the same id
// is never taken for the one asked.
enum class Stage { kAsked, kTerminated, kKilled };
struct StopAsk {
  uint64_t core = 0;
  Clock::time_point at;
  Stage stage = Stage::kAsked;
};
thread_local StopAsk ask;

long long Seconds(std::chrono::milliseconds wait) {
  return static_cast<long long>(
      std::chrono::duration_cast<std::chrono::seconds>(wait).count());
}

bool Published(uint64_t core) {
  return coreRunning.load() && CoreProcessId.load() == core;
}

// Waits until core is no longer the published one, at most wait; true when
// it is gone.
bool AwaitGone(uint64_t core, std::chrono::milliseconds wait) {
  std::unique_lock lock(publication);
  return unpublished.wait_for(lock, wait, [core] { return !Published(core); });
}

// Stops (SIGSTOP) or continues (SIGCONT) the held core's whole group; the
// caller holds publication, and core is the published core.
void Hold(uint64_t core, bool stop) {
  const auto pid = static_cast<pid_t>(core);
  kill(-pid, stop ? SIGSTOP : SIGCONT);
  kill(pid, stop ? SIGSTOP : SIGCONT);  // in case it left its group
  held = stop ? core : 0;
}

// Sends signal (SIGINT: the polite stop; SIGTERM) to core while it is the
// published core, so that it never reaches a process given the id later,
// and lets a held core go so that it can act on it. False when core is no
// longer the published one.
bool Ask(uint64_t core, int signal) {
  const std::lock_guard lock(publication);
  if (!Published(core)) return false;
  const auto pid = static_cast<pid_t>(core);
  if (signal != SIGINT) {
    kill(pid, signal);
  } else if (CoreListensForStop(pid)) {
    ProcessSignal(core, 2);
  } else {
    // A core that does not listen on its semaphore (a script, or one that
    // fell back to real signals) hears the stop only as the real signal.
    kill(pid, SIGINT);
  }
  released = core;
  if (held == core) Hold(core, false);
  return true;
}

void LogKill() {
  LogAt(LEVEL_PROGRESS,
        "- The core has not ended %lld s after SIGTERM; killing it and all it "
        "started\n",
        Seconds(CoreStopTimes.kill));
}

}  // namespace

void CorePublish(pid_t pid) {
  const std::lock_guard lock(publication);
  CoreProcessId.store(static_cast<uint64_t>(pid));
  coreRunning.store(true);
  held = 0;
  released = 0;
  if (pauseWanted) Hold(static_cast<uint64_t>(pid), true);
}

bool CoreUnpublish(pid_t pid) {
  const std::lock_guard lock(publication);
  coreRunning.store(false);
  held = 0;
  released = 0;
  unpublished.notify_all();
  const bool byClient = killed == static_cast<uint64_t>(pid);
  killed = 0;
  return byClient;
}

bool CoreKill(uint64_t core) {
  const std::lock_guard lock(publication);
  if (!Published(core)) return false;
  // The core leads a session of its own, so its group holds whatever it
  // started; the core itself too, in case it left the group.
  const auto pid = static_cast<pid_t>(core);
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  killed = core;
  return true;
}

void CorePauseSet(bool paused) {
  const std::lock_guard lock(publication);
  pauseWanted = paused;
  if (!coreRunning.load()) return;
  const uint64_t core = CoreProcessId.load();
  if (paused && held != core && released != core) Hold(core, true);
  if (!paused && held == core) Hold(core, false);
}

void CoreStopForDeadline() {
  const uint64_t core = CoreProcessId.load();
  // A core that keeps reporting is asked again at every report; the grace
  // runs from the first time.
  if (ask.core != core) ask = StopAsk{core, Clock::now(), Stage::kAsked};
  Ask(core, SIGINT);
}

bool CoreStopFollowUpDue(std::chrono::steady_clock::time_point* when) {
  if (!coreRunning.load() || ask.core == 0 || ask.core != CoreProcessId.load() ||
      ask.stage == Stage::kKilled) {
    return false;
  }
  *when = ask.at + (ask.stage == Stage::kAsked ? CoreStopTimes.term : CoreStopTimes.kill);
  return true;
}

void CoreStopFollowUp(std::chrono::steady_clock::time_point now) {
  std::chrono::steady_clock::time_point due;
  if (!CoreStopFollowUpDue(&due) || now < due) return;
  if (ask.stage == Stage::kAsked) {
    // The kill grace runs from the SIGTERM actually sent.
    ask.stage = Stage::kTerminated;
    ask.at = now;
    LogAt(LEVEL_PROGRESS,
          "- The core has not stopped a minute after it was asked; sending it "
          "SIGTERM\n");
    Ask(ask.core, SIGTERM);
    return;
  }
  ask.stage = Stage::kKilled;
  LogKill();
  CoreKill(ask.core);
}

void CoreStopIfRunning() {
  if (!coreRunning.load()) return;
  const uint64_t core = CoreProcessId.load();
  Ask(core, SIGINT);
  if (AwaitGone(core, CoreStopTimes.shutdown)) return;
  LogAt(LEVEL_PROGRESS,
        "- The core has not stopped %lld s after it was asked; sending it SIGTERM\n",
        Seconds(CoreStopTimes.shutdown));
  Ask(core, SIGTERM);
  if (AwaitGone(core, CoreStopTimes.kill)) return;
  LogKill();
  CoreKill(core);
  // The client thread reaps it; a killed process ends at once, but nothing
  // here waits without end.
  AwaitGone(core, CoreStopTimes.kill);
}
