#include "netlib/rate_cap.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kAheadNs = RK_RATE_CAP_AHEAD_US * 1000;
// Asked of the system at most; it clamps the value to its own limit anyway.
constexpr uint64_t kLargestBuffer = 1 << 20;
// A sixteenth of a second's worth, which Linux doubles for its bookkeeping
// (see the header).
constexpr uint64_t kBufferFraction = 16;

int64_t SteadyNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * kNanosPerSecond + now.tv_nsec;
}

void SteadySleepUntil(int64_t when) {
  const timespec until{static_cast<time_t>(when / kNanosPerSecond),
                       static_cast<long>(when % kNanosPerSecond)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

constexpr RkRateCapClock kSteadyClock = {SteadyNow, SteadySleepUntil};

// The nanoseconds that bytes take at rate, rounded up. A double holds them
// exactly for any charge shorter than a hundred days.
int64_t Duration(uint64_t bytes, uint64_t rate) {
  return static_cast<int64_t>(
      std::ceil(static_cast<double>(bytes) * kNanosPerSecond / static_cast<double>(rate)));
}

}  // namespace

void RkRateCapSet(RkRateCap* cap, uint64_t bytesPerSecond) {
  const std::lock_guard<std::mutex> guard(cap->lock);
  cap->rate.store(bytesPerSecond, std::memory_order_relaxed);
  cap->due = 0;
}

uint32_t RkRateCapPortion(const RkRateCap* cap, uint32_t wanted) {
  if (cap == nullptr) return wanted;
  const uint64_t rate = cap->rate.load(std::memory_order_relaxed);
  if (rate == 0) return wanted;
  const uint64_t portion =
      std::max<uint64_t>(rate / RK_RATE_CAP_PORTIONS_PER_SECOND, RK_RATE_CAP_LEAST_PORTION);
  return static_cast<uint32_t>(std::min<uint64_t>(wanted, portion));
}

int64_t RkRateCapSpend(RkRateCap* cap, uint64_t bytes, uint64_t extra) {
  if (cap == nullptr) return 0;
  cap->counted.fetch_add(bytes, std::memory_order_relaxed);
  if (cap->rate.load(std::memory_order_relaxed) == 0) return 0;
  const RkRateCapClock& clock = cap->clock != nullptr ? *cap->clock : kSteadyClock;
  int64_t now = 0;
  int64_t wake = 0;
  {
    const std::lock_guard<std::mutex> guard(cap->lock);
    const uint64_t rate = cap->rate.load(std::memory_order_relaxed);
    if (rate == 0) return 0;
    now = clock.now();
    // Time the cap was not used is credited up to the allowance only: a
    // long pause earns no burst.
    cap->due = std::max(cap->due, now - kAheadNs) + Duration(bytes + extra, rate);
    wake = cap->due - kAheadNs;
  }
  if (wake <= now) return 0;
  clock.sleepUntil(wake);
  return wake - now;
}

uint32_t RkRateCapBuffer(const RkRateCap* cap) {
  if (cap == nullptr) return 0;
  const uint64_t rate = cap->rate.load(std::memory_order_relaxed);
  if (rate == 0) return 0;
  return static_cast<uint32_t>(
      std::clamp<uint64_t>(rate / kBufferFraction, RK_RATE_CAP_LEAST_PORTION, kLargestBuffer));
}

int RkRateCapLimitBuffer(const RkRateCap* cap, int fd, uint32_t* granted) {
  *granted = 0;
  const int asked = static_cast<int>(RkRateCapBuffer(cap));
  if (asked == 0) return 0;
  int size = 0;
  socklen_t length = sizeof size;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked) != 0 ||
      getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length) != 0) {
    return -1;
  }
  *granted = static_cast<uint32_t>(size);
  return 0;
}
