// A steady cap on the bytes per second that a set of connections carries in
// one direction, shared by every thread that uses them, and a count of the
// bytes they carried.
//
// An RkRateCap belongs to its user and must outlive every socket that names
// it (RkSocket::receiveCap and sendCap). A new one is off: it lets every
// byte pass at once and only counts. With a rate, each socket that names it
// moves at most RkRateCapPortion bytes at a time and then waits, sleeping,
// until all that the cap's sockets moved keeps to the rate. The pacing is a
// token bucket that may run ahead of the rate by RK_RATE_CAP_AHEAD_US only,
// so that over any second the bytes moved exceed the rate by at most two
// such allowances and one portion (about 1.5 % of the rate; a portion is
// never smaller than RK_RATE_CAP_LEAST_PORTION, which weighs more on small
// rates).
//
// What the peer may send before a receiver reads anything (the system's
// receive buffer) the socket charges to the cap once at the start of every
// answer (RkSocket::windowDue), so that a fresh response cannot arrive a
// buffer's worth above the rate either. A socket under a receive cap asks the
// system for a buffer of a sixteenth of a second's worth (RkRateCapBuffer;
// Linux doubles it for its bookkeeping). The system opens its receive window
// in steps of up to about half that buffer as the client reads, and each step
// may cross the wire at once: a bigger buffer would let those steps, and a
// peer that pauses and resumes, pass the rate by more. The price: over a path
// whose round trip is much longer than a twentieth of a second a capped
// download stays below its cap.
//
// Nothing here prints or logs. Every function may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

inline constexpr int64_t RK_RATE_CAP_AHEAD_US = 1000000 / 256;
inline constexpr uint32_t RK_RATE_CAP_LEAST_PORTION = 512;
// A portion is this fraction of a second's worth of the rate.
inline constexpr uint32_t RK_RATE_CAP_PORTIONS_PER_SECOND = 128;

// The clock a cap reads and the sleep it takes, replaceable for tests. Both
// in nanoseconds of a steady clock.
struct RkRateCapClock {
  int64_t (*now)();
  void (*sleepUntil)(int64_t when);
};

struct RkRateCap {
  std::atomic<uint64_t> rate{0};     // bytes per second; 0: off
  std::atomic<uint64_t> counted{0};  // bytes counted since the start
  std::mutex lock;
  int64_t due = 0;  // when the bytes charged so far have been paid for (ns)
  const RkRateCapClock* clock = nullptr;  // nothing: the steady clock
};

// Sets the rate in bytes per second (0 switches the cap off) and forgets
// what was charged before. The count stays.
void RkRateCapSet(RkRateCap* cap, uint64_t bytesPerSecond);

// The most a socket under cap moves at once: wanted when there is no cap
// (cap missing or off), else at most a portion of the rate.
uint32_t RkRateCapPortion(const RkRateCap* cap, uint32_t wanted);

// Counts bytes (toward RkRateCap::counted) and, under a rate, charges them
// and charges extra bytes that are paced but not counted, then sleeps until
// the charge is paid. Returns the nanoseconds slept. A missing cap does
// nothing.
int64_t RkRateCapSpend(RkRateCap* cap, uint64_t bytes, uint64_t extra);

// The receive buffer to ask of the system for a socket under cap, in
// bytes: 0 when there is no cap (the system's own choice stays).
uint32_t RkRateCapBuffer(const RkRateCap* cap);

// Gives the socket fd, before it connects, the receive buffer that cap asks
// for, so that the window it offers never was larger. *granted receives the
// size the system then reports (what a peer can send ahead of our reads), 0
// without a cap. 0, or -1 (with *granted 0) when the system refuses.
int RkRateCapLimitBuffer(const RkRateCap* cap, int fd, uint32_t* granted);
