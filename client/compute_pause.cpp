#include "client/compute_pause.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "cores/cores.h"
#include "output/log.h"

namespace {

struct ReasonWords {
  const char* key;
  const char* text;
};
constexpr std::array<ReasonWords, PAUSE_REASON_COUNT> kReasons = {{
    {"volunteer", "paused by the volunteer (tvx-control pause)"},
    {"in-use", "the machine is in use"},
    {"battery", "the machine runs on battery"},
    {"hours", "outside the computing hours"},
}};

struct PauseState {
  std::mutex lock;
  std::condition_variable cleared;
  unsigned reasons = 0;  // guarded by lock
};

// Never destroyed: the client thread may still wait on it while another
// thread ends the process, and a condition variable destroyed under a
// waiter never lets the exit finish.
PauseState& State() {
  static auto* state = new PauseState;
  return *state;
}

// The reasons in bits as one line for the log ("the machine is in use; ...").
void LogPaused(unsigned bits) {
  char line[256] = "";
  size_t used = 0;
  for (unsigned r = 0; r < PAUSE_REASON_COUNT; ++r) {
    if ((bits >> r & 1) == 0) continue;
    const int n = std::snprintf(line + used, sizeof line - used, "%s%s",
                                used == 0 ? "" : "; ", kReasons[r].text);
    if (n > 0) used = std::min(sizeof line - 1, used + static_cast<size_t>(n));
  }
  LogAt(LEVEL_PROGRESS, "+ Computing paused: %s\n", line);
}

}  // namespace

void PauseSet(PauseReason reason, bool holds) {
  const auto index = static_cast<unsigned>(reason);
  if (index >= PAUSE_REASON_COUNT) return;
  PauseState& state = State();
  const std::lock_guard lock(state.lock);
  const unsigned before = state.reasons;
  state.reasons = holds ? before | 1u << index : before & ~(1u << index);
  if (state.reasons == before) return;
  // Under the lock, so that two changes at once reach the core in the order
  // they were made.
  CorePauseSet(state.reasons != 0);
  if (state.reasons != 0) {
    LogPaused(state.reasons);
  } else {
    LogAt(LEVEL_PROGRESS, "+ Computing resumes\n");
    state.cleared.notify_all();
  }
}

unsigned PauseReasonsNow() {
  PauseState& state = State();
  const std::lock_guard lock(state.lock);
  return state.reasons;
}

void PauseAwaitCompute() {
  PauseState& state = State();
  std::unique_lock lock(state.lock);
  state.cleared.wait(lock, [&state] { return state.reasons == 0; });
}

const char* PauseReasonText(PauseReason reason) {
  const auto index = static_cast<unsigned>(reason);
  return index < PAUSE_REASON_COUNT ? kReasons[index].text : "";
}

const char* PauseReasonKey(PauseReason reason) {
  const auto index = static_cast<unsigned>(reason);
  return index < PAUSE_REASON_COUNT ? kReasons[index].key : "";
}
