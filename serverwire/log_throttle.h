// A bound on log lines that a stranger can cause at no cost: a connection
// dropped at a limit or past a deadline, and the like. Lines are grouped by
// a key (what the line says, without whose connection it was); of each key,
// the first kThrottleBurst lines of each kThrottleWindow are logged as they
// come, the rest counted and told in one line when the window ends:
// "KEY unlogged=N within=60s". So a flood costs the log a few lines a
// minute for each thing it provokes, whatever its rate.
//
// Not thread-safe: the front end's loop alone uses it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "serverwire/http_front.h"

inline constexpr uint32_t kThrottleBurst = 10;
inline constexpr std::chrono::seconds kThrottleWindow{60};

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogThrottle(HttpFront::Log log) : log_(std::move(log)) {}

  // Logs line, which says key, unless the window of key is full: then only
  // counts it.
  void Line(LogKind kind, const std::string& key, const std::string& line,
            Clock::time_point now);

  // Tells the lines counted in windows that have ended by now, or in every
  // window with all (when the log ends).
  void Flush(Clock::time_point now, bool all);

  // When the next window with lines counted ends; max when none has any.
  Clock::time_point NextFlush() const;

 private:
  struct Window {
    LogKind kind = LogKind::Traffic;
    Clock::time_point start{};
    uint64_t lines = 0;  // in this window, logged and counted
  };
  void End(const std::string& key, Window& w);

  HttpFront::Log log_;
  std::map<std::string, Window> windows_;
};
