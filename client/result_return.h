// Moving units in and out of the queue over the network: returning the
// result of one finished unit or of all of them, the autosend thread that
// does so every six hours, and fetching new units into free slots.
//
// Only one result is sent at a time in the whole process, whichever thread
// asks: a send that finds another in progress fails at once (-1) and its
// unit stays DONE. Every change of a slot and every save runs under the
// queue lock (queue/queue.h). Statuses are 0 for success and -1 for failure;
// messages go to the log.
#pragma once

#include <atomic>
#include <cstdint>

#include "cores/unit_result.h"
#include "queue/queue.h"

// The autosend thread's stack, as asked of ThreadStart.
inline constexpr uint32_t AUTOSEND_STACK = 4096;
// Time between two autosend passes: six hours.
inline constexpr uint32_t AUTOSEND_INTERVAL_MS = 21600000;

// 1 from the start of the program until the autosend thread has finished
// its first pass (and again cleared after every pass); in batch mode the
// main loop waits for it before fetching work.
extern std::atomic<uint16_t> SendThreadBusy;

// The payload of slot index: "work/wudata_NN.dat" (text at least
// UNIT_PATH_SIZE bytes). Its result is sent from the client's kept copy
// (cores/unit_result.h).
void UnitDataPath(char* text, uint32_t index);

// Start-up, before any core runs: makes the results folder and moves the
// result of every DONE unit that still lies in the work folder (left by an
// older client) into it. A results folder that cannot be made is logged;
// the client then goes on, its results unprotected but not lost.
void ResultsKeepWaiting(WorkQueue* queue);

// Sends the kept result of the DONE unit in slot index. Accepted: the slot
// becomes EMPTY, the queue is saved, the results file is deleted, 0.
// Refused for good, or results unreadable: the slot is freed (its files
// stay), -1. Not delivered, another send in progress, a bad index or a
// slot that is not DONE: nothing changes, -1.
int SendUnit(WorkQueue* queue, uint32_t index);

// Sends every DONE unit once, slot 0 first, then upwards. 0 when every
// attempted unit was sent (or there was none), else -1.
int SendAllUnits(WorkQueue* queue);

// The autosend thread's entry (a ThreadEntry; queue is the WorkQueue*).
// For ever: the deadline sweep, then SendAllUnits unless the user must
// first be asked before connecting, then clears SendThreadBusy and sleeps
// AUTOSEND_INTERVAL_MS. Never returns.
[[noreturn]] void AutosendThread(void* queue);

// Fetches one unit into the first EMPTY slot after *position. With
// mustSucceed, a full queue first drops its oldest unit that is neither
// DONE nor ACTIVE (files left); when every slot holds a result (or the unit
// in work) nothing is dropped and no work is asked for: SendAllUnits is
// retried with the back-off until a slot is free. The request is then
// retried with the back-off until it succeeds. 0 with *position naming the
// slot, now READY; -1 (a failed single attempt leaves the slot FETCHING).
// The caller saves the queue.
int FetchUnit(WorkQueue* queue, int mustSucceed, uint32_t* position);

// The next unit to work on: the next READY slot after *position, fetching
// new work when there is none (retried until a unit arrives) or also when
// fetchMore is 1 (batch mode fetches up to ten units). Unless keepPosition
// is 1 the slot found or last filled becomes currentSlot and *position.
// Saves the queue. 0, or -1 when no unit could be had (nothing saved).
int GetNewWork(WorkQueue* queue, uint32_t* position, int fetchMore, int keepPosition);
