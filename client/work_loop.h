// The client thread's work: the one-job modes and the main work loop.
//
// The loop takes the current unit from the queue, runs its core on it
// (cores/cores.h) and acts on the core's exit code: the unit is finished
// (its result returned, the next unit taken), retried, deleted, or its
// core downloaded again. Three counters keep failures from going on for
// ever: a failure score that calls for a core download, a count of download
// series since the last finished unit that puts the client to sleep for a
// day, and a count of deleted units that purges the whole queue.
#pragma once

#include "facts/options.h"

// Performs request on the calling thread (the client thread). Ends through
// the orderly shutdown, except when the queue is full and no unit can be
// had: then it returns, and the process idles until it is stopped.
void WorkLoopRun(const RunRequest* request);
