// The client's own copy of each finished unit's result, kept where no core
// can reach it.
//
// Every core may write anywhere in the work folder, so a result left there
// could be rewritten by the core of any later unit before it is sent. Once
// a unit's core has finished, the client copies the core's result file
// "work/wuresults_NN.dat" into "results/wuresults_NN.dat" (its "kept
// result"), pushes it to the disk and removes the core's file; only then is
// the slot saved DONE, and the upload sends the kept result. The results
// folder belongs to the client alone (mode 0700) and the core's ruleset
// never grants it.
//
// A kept result always belongs to the unit its slot holds: it is removed
// when the slot is taken for a new unit (UnitResultForget) and when the
// slot's unit is removed, and it is replaced whenever the slot's core
// finishes with a new result file. A core that finished without one leaves
// an empty kept result (which the upload reports unreadable), so that no
// file a later core puts in the work folder is ever taken for it. A slot
// without any kept result is one whose result is still in the work folder
// (left by a client before this one, or a copy that failed): it is taken
// over before the result is sent.
//
// Paths are relative to the client's folder. Statuses are 0 for success and
// -1 for failure; nothing here takes the queue lock.
#pragma once

#include <cstdint>

// Room for a unit file's path with its terminating zero.
inline constexpr uint32_t UNIT_PATH_SIZE = 64;

// The client's folder of kept results.
inline constexpr const char* RESULTS_DIR = "results/";

// "results/wuresults_NN.dat" for slot index (text has UNIT_PATH_SIZE bytes).
void UnitResultsPath(char* text, uint32_t index);

// Start-up, before any core runs: makes the results folder (mode 0700,
// pushed to the disk) unless it is there, and removes the temporaries of
// copies a crash cut short. -1 when the folder is missing and cannot be
// made, or what is there is not a folder.
int ResultsFolderPrepare();

// Takes the result of the unit whose core has just finished in slot index:
// the core's file is copied whole (at most CORE_RESULT_MAX bytes) into the
// kept result, which reaches the disk, folder entry included, before this
// returns; then the core's file is removed. When the copy cannot be made (a
// full disk), the core's file itself is moved and pushed to the disk
// instead. When the core left no regular result file, a kept result already
// there stays (the unit's own, from a run before a crash) or an empty one
// is made. -1 when no kept result could be made; the core's file stays
// then.
int UnitResultTake(uint32_t index);

// The path of the file to send for the DONE unit in slot index (text has
// UNIT_PATH_SIZE bytes): its kept result, taken over first with
// UnitResultTake when the slot has none yet. When that fails too, the
// core's file in the work folder, as a last resort that loses nothing.
void UnitResultForSending(char* text, uint32_t index);

// Removes slot index's kept result and pushes the removal to the disk, so
// that no earlier unit's result can be sent for the next unit in the slot.
// 0 also when there was none.
int UnitResultForget(uint32_t index);
