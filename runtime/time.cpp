#include "runtime/time.h"

#include <ctime>

namespace {

// 2^64 / 1000 rounded down: one millisecond as a binary fraction.
constexpr uint64_t kFractionPerMillisecond = 18446744073709551u;
// 2^64 / 10^6 rounded down: one microsecond as a binary fraction.
constexpr uint64_t kFractionPerMicrosecond = 18446744073709u;

// Seconds arithmetic wraps as two's complement instead of overflowing.
int64_t WrappingAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

}  // namespace

TimeValue TimeFromUnixClock(int64_t unixSeconds, uint32_t milliseconds) {
  return TimeValue{WrappingAdd(unixSeconds, -TIME_EPOCH_OFFSET),
                   milliseconds * kFractionPerMillisecond};
}

int TimeNow(TimeValue* out) {
  if (out == nullptr) return -1;
  // One reading gives the second and its nanoseconds together, so the
  // milliseconds always belong to the second they are stored with.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const auto milliseconds = static_cast<uint32_t>(now.tv_nsec / 1000000);
  *out = TimeFromUnixClock(now.tv_sec, milliseconds);
  return 0;
}

TimeValue TimeDiff(TimeValue a, TimeValue b) {
  const uint64_t borrow = a.fraction < b.fraction ? 1 : 0;
  const uint64_t seconds =
      static_cast<uint64_t>(a.seconds) - static_cast<uint64_t>(b.seconds) - borrow;
  return TimeValue{static_cast<int64_t>(seconds), a.fraction - b.fraction};
}

int TimeCompare(TimeValue a, TimeValue b) {
  if (a.seconds != b.seconds) return a.seconds < b.seconds ? -1 : 1;
  if (a.fraction != b.fraction) return a.fraction < b.fraction ? -1 : 1;
  return 0;
}

uint64_t TimeFractionToMicroseconds(uint64_t fraction) {
  return fraction / kFractionPerMicrosecond;
}

TimeValue TimeAddSeconds(TimeValue t, int64_t seconds) {
  return TimeValue{WrappingAdd(t.seconds, seconds), t.fraction};
}

uint32_t TimeStamp32(TimeValue t) {
  return static_cast<uint32_t>(t.seconds);
}

TimeValue TimeFromUnixSeconds(int64_t unixSeconds) {
  return TimeFromUnixClock(unixSeconds, 0);
}
