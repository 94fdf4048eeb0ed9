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

std::mutex pauseLock;
std::condition_variable cleared;
unsigned reasons = 0;  // guarded by pauseLock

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
  const std::lock_guard lock(pauseLock);
  const unsigned before = reasons;
  reasons = holds ? reasons | 1u << index : reasons & ~(1u << index);
  if (reasons == before) return;
  // Under the lock, so that two changes at once reach the core in the order
  // they were made.
  CorePauseSet(reasons != 0);
  if (reasons != 0) {
    LogPaused(reasons);
  } else {
    LogAt(LEVEL_PROGRESS, "+ Computing resumes\n");
    cleared.notify_all();
  }
}

unsigned PauseReasonsNow() {
  const std::lock_guard lock(pauseLock);
  return reasons;
}

void PauseAwaitCompute() {
  std::unique_lock lock(pauseLock);
  cleared.wait(lock, [] { return reasons == 0; });
}

const char* PauseReasonText(PauseReason reason) {
  const auto index = static_cast<unsigned>(reason);
  return index < PAUSE_REASON_COUNT ? kReasons[index].text : "";
}

const char* PauseReasonKey(PauseReason reason) {
  const auto index = static_cast<unsigned>(reason);
  return index < PAUSE_REASON_COUNT ? kReasons[index].key : "";
}
