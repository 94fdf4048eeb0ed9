// The client's limits on its own network use, shared by every transfer of the
// process, whichever thread runs it and over either transport:
//
// - A steady cap per direction (netlib/rate_cap.h): DownloadCap paces and
//   counts every byte received, UploadCap every byte sent. Off by default.
// - An optional daily limit on the bytes of both directions together, per
//   local calendar day (it resets at local midnight, when a volunteer's and
//   a provider's day starts), kept across restarts in
//   NETWORK_DAY_FILE_NAME. Once the day's bytes reach it, no new transfer
//   starts before the reset, except the return of a result whose unit's
//   deadline comes before the reset and has not passed: held back, that
//   result would be worthless once the limit allowed it. A transfer under
//   way when the limit is reached ends normally (cut off, its bytes would be
//   spent again by the next attempt), so a day's total may pass the limit by
//   that one transfer.
//
// Statuses are 0 for success; messages go to the log.
#pragma once

#include <cstdint>

#include "netlib/rate_cap.h"
#include "runtime/time.h"

extern RkRateCap DownloadCap;
extern RkRateCap UploadCap;

// The day's bytes, kept beside queue.dat: "YYYY-MM-DD <bytes>\n", the local
// date and the bytes counted on it, replaced whole on every change.
inline constexpr const char* NETWORK_DAY_FILE_NAME = "transfers.txt";

// Sets the caps in bytes per second (0: off) and the daily limit (limitOn
// false: none; a limit of 0 then lets nothing new start), and with a limit
// reads the day's bytes from NETWORK_DAY_FILE_NAME (a missing file or
// another day's counts nothing; an unreadable one is logged and counts
// nothing). Called at start-up before any transfer, again whenever the
// settings are loaded anew.
void NetworkLimitsStart(uint64_t downloadPerSecond, uint64_t uploadPerSecond,
                        bool limitOn, uint64_t dailyLimit);

// Whether a transfer may start now: always without a daily limit, else while
// the day's bytes are below it, or for a result whose unit's deadline
// (nothing for none) comes before the next reset and has not passed. When it
// may not, says so in the log once a day.
bool NetworkDayAllows(const TimeValue* deadline);

// Adds the bytes the caps counted since the last call to the day's, and
// saves the day's bytes when they changed (a failed save is logged once and
// kept in memory for the next one). Nothing without a daily limit.
void NetworkDaySettle();

// One transfer under the daily limit: admitted (or not) when made, and,
// whatever way the transfer ends, its bytes settled when it goes.
class NetworkDayTransfer {
 public:
  explicit NetworkDayTransfer(const TimeValue* deadline)
      : allowed_(NetworkDayAllows(deadline)) {}
  ~NetworkDayTransfer() { NetworkDaySettle(); }
  NetworkDayTransfer(const NetworkDayTransfer&) = delete;
  NetworkDayTransfer& operator=(const NetworkDayTransfer&) = delete;
  bool allowed() const { return allowed_; }

 private:
  bool allowed_;
};
