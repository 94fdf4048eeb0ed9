/*
 * One process-wide doubling back-off under a mutex: a reset call sets and reseeds it, and every
 * other call draws jitter, advances the wait and sleeps through a sleeper that tests can replace.
 */
#include <mutex>
#include <random>

#include "protocol/protocol_internal.h"
#include "runtime/process.h"

namespace {

struct BackOff {
  uint32_t attempts;
  uint32_t first;
  uint32_t current;
  uint32_t ceiling;
  uint32_t jitter;
  std::minstd_rand random;
};

std::mutex backOffLock;
BackOff backOff;
RetrySleep sleeper = SleepMs;

}  // namespace

void RetryWaitSetSleep(RetrySleep sleep) {
  const std::lock_guard<std::mutex> guard(backOffLock);
  sleeper = sleep != nullptr ? sleep : SleepMs;
}

uint32_t RetryWait(uint32_t first, uint32_t ceiling, uint32_t jitter) {
  std::unique_lock<std::mutex> guard(backOffLock);
  if (first != 0 && ceiling != 0 && first <= ceiling) {
    TimeValue now{};
    TimeNow(&now);
    backOff.attempts = 0;
    backOff.first = first;
    backOff.current = first;
    backOff.ceiling = ceiling;
    backOff.jitter = jitter;
    // Seeded from whole seconds, so two resets within the same second repeat the same jitter.
    backOff.random.seed(static_cast<uint32_t>(now.seconds));
    return 0;
  }
  const uint64_t r = backOff.random() % 256;
  // r is 0 to 255, so the added jitter stays below jitter: r 128 with jitter 15000 adds 7500 ms.
  const uint64_t wait = backOff.current + r * backOff.jitter / 256;
  if (backOff.current < backOff.ceiling) {
    // The wait just computed uses the old value; from 5000 the later waits are 10000, 20000 and so
    // on, capped at the ceiling, where it then stays.
    const uint64_t doubled = uint64_t{backOff.current} * 2;
    backOff.current =
        static_cast<uint32_t>(doubled < backOff.ceiling ? doubled : backOff.ceiling);
  }
  const uint32_t attempt = ++backOff.attempts;
  const RetrySleep sleep = sleeper;
  // Only one thread backs off at a time; the lock is not held while asleep
  // so that a reset from elsewhere is never held up for minutes.
  guard.unlock();
  sleep(static_cast<uint32_t>(wait < UINT32_MAX ? wait : UINT32_MAX));
  return attempt;
}
