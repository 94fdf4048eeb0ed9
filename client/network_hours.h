// Transfers only inside the volunteer's network hours ([settings]
// nethours): fetching work, returning results and downloading cores wait
// for them. The gate is kept only in the client's normal run, once
// start-up has called NetworkHoursEnforce; the one-job modes ("-send")
// are the volunteer's own explicit asks and go at once.
//
// A finished result is the exception: when its unit's deadline comes
// before the hours next open (with NETWORK_HOURS_DEADLINE_MARGIN to spare
// for the upload and its retries), it is sent outside them, since a result
// that arrives late is lost work and one upload is small.
#pragma once

#include <cstdint>

#include "runtime/time.h"

inline constexpr int64_t NETWORK_HOURS_DEADLINE_MARGIN = 3600;  // seconds

// From now on transfers keep to the network hours, when any are set.
void NetworkHoursEnforce();

// Whether a transfer may go now.
bool NetworkHoursOpen();

// Blocks until the network hours open (at once when they are open, or not
// kept), saying once in the log what it waits for.
void NetworkHoursWait();

// Whether the result of a unit may be sent now: the hours are open, or its
// deadline (when it has one) comes before they open again plus the margin.
bool NetworkHoursAllowResult(bool hasDeadline, TimeValue deadline);

// The time to sleep in place of ms: no longer than until the hours next
// open, while they are shut, so that what waits for them goes at the start.
uint32_t NetworkHoursSleepMs(uint32_t ms);
