/*
 * Gates network transfers on the configured network hours once NetworkHoursEnforce has run; before
 * that, every check reports them open. Each call reads Settings.netHours against the wall clock
 * afresh, so waits, result decisions and shortened sleeps follow the current time.
 */
#include "client/network_hours.h"

#include <atomic>
#include <ctime>

#include "facts/settings.h"
#include "output/log.h"
#include "platform/hours.h"
#include "runtime/process.h"

namespace {

std::atomic<bool> enforced{false};

// A day at most, so that a clock or zone change is noticed.
constexpr int64_t kLongestSleepSeconds = 86400;

// Not time(), whose coarse clock may lag behind an edge just passed.
int64_t Now() {
  timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec);
}

// When the hours next open: now when open, -1 when never.
int64_t Opening() {
  return HoursNextOpening(&Settings.netHours, Now());
}

}  // namespace

void NetworkHoursEnforce() {
  enforced = Settings.netHoursSet;
}

bool NetworkHoursOpen() {
  return !enforced || HoursContain(&Settings.netHours, Now());
}

void NetworkHoursWait() {
  bool said = false;
  while (!NetworkHoursOpen()) {
    const int64_t now = Now();
    const int64_t opening = HoursNextOpening(&Settings.netHours, now);
    if (!said) {
      char until[HOURS_TEXT_SIZE] = "never";
      if (opening > 0) HoursFormat(until, opening);
      LogAt(LEVEL_PROGRESS, "- Waiting for the network hours (they open %s)\n", until);
      said = true;
    }
    // Sleeps until the opening, at most a day, then checks again: an opening 3600 s away sleeps
    // 3,600,000 ms; hours that never open sleep a day.
    int64_t wait = opening < 0 ? kLongestSleepSeconds : opening - now;
    if (wait < 0) wait = 0;
    if (wait > kLongestSleepSeconds) wait = kLongestSleepSeconds;
    SleepMs(static_cast<uint32_t>(wait * 1000));
  }
}

bool NetworkHoursAllowResult(bool hasDeadline, TimeValue deadline) {
  if (NetworkHoursOpen()) return true;
  if (!hasDeadline) return false;
  const int64_t opening = Opening();
  const int64_t due = deadline.seconds + TIME_EPOCH_OFFSET;
  // With hours opening at 10000 and the 3600 margin, a deadline due at 13000 is sent now and one
  // at 14000 waits; hours that never open send at once.
  return opening < 0 || due < opening + NETWORK_HOURS_DEADLINE_MARGIN;
}

uint32_t NetworkHoursSleepMs(uint32_t ms) {
  if (NetworkHoursOpen()) return ms;
  const int64_t now = Now();
  const int64_t opening = Opening();
  if (opening <= now) return ms;
  const int64_t untilOpen = (opening - now) * 1000;
  return untilOpen < static_cast<int64_t>(ms) ? static_cast<uint32_t>(untilOpen) : ms;
}
