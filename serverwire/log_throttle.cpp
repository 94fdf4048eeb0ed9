/*
 * Logs a line of each key until the burst fills; past that it only counts, and End tells the count
 * once the window closes.
 */
#include "serverwire/log_throttle.h"

#include <algorithm>

void LogThrottle::Line(LogKind kind, const std::string& key, const std::string& line,
                       Clock::time_point now) {
  Window& w = windows_[key];
  // A window that has run its span is closed first, so this line opens a fresh window and is
  // logged.
  if (w.lines > 0 && now >= w.start + kThrottleWindow) End(key, w);
  if (w.lines == 0) {
    w.start = now;
    w.kind = kind;
  }
  if (++w.lines <= kThrottleBurst) log_(kind, line);
}

void LogThrottle::Flush(Clock::time_point now, bool all) {
  for (auto& [key, w] : windows_) {
    if (w.lines > 0 && (all || now >= w.start + kThrottleWindow)) End(key, w);
  }
}

LogThrottle::Clock::time_point LogThrottle::NextFlush() const {
  Clock::time_point next = Clock::time_point::max();
  for (const auto& [key, w] : windows_) {
    // Only windows past the burst need a flush, since End logs nothing for the rest.
    if (w.lines > kThrottleBurst) next = std::min(next, w.start + kThrottleWindow);
  }
  return next;
}

void LogThrottle::End(const std::string& key, Window& w) {
  if (w.lines > kThrottleBurst) {
    log_(w.kind, key + " unlogged=" + std::to_string(w.lines - kThrottleBurst) +
                     " within=" + std::to_string(kThrottleWindow.count()) + "s");
  }
  w.lines = 0;
}
