// Finishing: the volunteer's "tvx-control finish".
//
// From the request on no new work is fetched. The units already in the
// queue are computed as usual; once none is left to compute, the results
// are returned (retried on the usual back-off until the servers have taken
// every one; results held back by the network hours wait for them, without
// a retry) and the client ends in order with status 0. The service unit
// restarts the client only on failure (Restart=on-failure), so it then
// stays stopped until it is started again.
#pragma once

#include "queue/queue.h"

// Asks the client to finish. Thread-safe; returns at once.
void FinishRequest();

// Whether finishing was asked for.
bool FinishRequested();

// Where the next unit is chosen: while finishing and no unit of queue is
// READY, returns the results and ends the client (does not return then).
// Returns at once otherwise.
void FinishWhenNothingLeft(WorkQueue* queue);

// In the retries of a work request for reserved, a slot FETCHING: while
// finishing, gives the slot up and ends as FinishWhenNothingLeft does; the
// slot is reserved again should a unit be READY after all.
void FinishInsteadOfFetching(WorkQueue* queue, QueueSlot* reserved);
