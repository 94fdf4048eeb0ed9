// What the client does to its queue with the help of the cores and the
// servers: the check at start-up, the purge, the deadline sweep and the
// choice of the next unit, which may fetch new work. The record, its file
// and its slots are queue/queue.h; statuses and the lock are as there.
//
// QueueCheck, QueuePurge and DeadlineSweep remove units through the core's
// clean-up run (UnitCleanup, cores/cores.h), which works on ClientQueue:
// they are for that queue only.
#pragma once

#include <cstdint>

#include "queue/queue.h"

// Start-up: removes every slot whose state is not a known one, with its
// unit's files.
void QueueCheck(WorkQueue* queue);

// Removes every unit with its files, except the finished (DONE) ones, whose
// results still wait to be returned. 0 when every other slot was cleaned up.
int QueuePurge(WorkQueue* queue);

// Makes the next READY slot after *position current (currentSlot and
// *position) and saves; when none is READY, new work is fetched into a free
// slot. 0, or -1 when no unit could be had (nothing is saved then).
int QueueNextUnit(WorkQueue* queue, uint32_t* position);

// Fetches a new unit into a free slot for QueueNextUnit: 0 with *position
// naming the filled slot (READY), or -1 when no unit could be had.
int QueueFetchNewWork(WorkQueue* queue, uint32_t* position);

// Reports every DONE, then every READY unit whose deadline has passed and,
// when deadlines are honoured (the settings), removes it with its files.
// The clean-up runs without the queue lock (see UnitCleanupIfSame).
void DeadlineSweep(WorkQueue* queue);
