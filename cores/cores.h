// Running cores: finding a unit's core, running it on the unit while its
// log is followed and its deadline watched, and removing a unit's files
// through the core's clean-up run. What a core is and how it answers is in
// cores/core_contract.h.
//
// A core is started directly, never through a shell: its command line is
// split on blanks (spaces, tabs, line feeds) and the first word names the
// file "./<word>" in the current directory. It runs in a session of its own
// with its standard streams on /dev/null, at the lowest priority (nice 19,
// SCHED_IDLE), and inherits no descriptor of the client. It runs confined to
// its unit's files unless "[settings] sandbox=no" (cores/core_sandbox.h),
// and never sees the client's proxy settings or other credentials in its
// environment (cores/core_environment.h).
//
// RunCore returns the core's exit code. Codes the core did not give itself:
//   START_FAILED  the program could not be started, exited with 0, or was
//                 ended by a signal (a crash or a kill): the loop retries
//                 the unit, which resumes from the core's last checkpoint.
//   INTERRUPTED   besides the core's own: the core was asked to stop (its
//                 deadline passed, or the client shuts down) and did not, and
//                 the client killed it (SIGTERM a minute after a deadline
//                 stop, SIGKILL for its process group 10 s after that).
//
// Threads: RunCore and UnitCleanup block their caller for the whole run. A
// normal run publishes the core in coreRunning and CoreProcessId for the
// shutdown path, and starts the output thread, which copies the core's log
// into the client's log, refreshes "unitinfo.txt" and stops a core whose
// unit has passed its deadline. Clean-up runs publish nothing: the autosend
// thread may clean up a unit while the client thread's core runs, and must
// not hide that core from the shutdown path.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "cores/core_contract.h"
#include "queue/queue.h"

// Room for a core file name with its terminating zero.
inline constexpr size_t CORE_NAME_SIZE = 64;

// Room of the command line; items after the first are cut so that the line
// never passes CORE_LINE_LIMIT characters.
inline constexpr size_t CORE_LINE_SIZE = 400;
inline constexpr size_t CORE_LINE_LIMIT = 374;

// Set while a normal core run is under way, with the core's process id.
extern std::atomic<bool> coreRunning;
extern std::atomic<uint64_t> CoreProcessId;

// Set by the output thread when it stops a core whose deadline has passed;
// read and cleared by the main loop.
extern std::atomic<bool> DeadlineInterrupt;

// Set by the main loop after RESTART_CORE; the next command line carries
// " -notermcheck" and clears it.
extern std::atomic<bool> CoreRestartRequested;

// The core file of coreNumber for this edition ("TvxCore_1f.exe"); out has
// CORE_NAME_SIZE bytes.
void CoreFileName(char* out, uint32_t coreNumber);

// True when the core file exists, is a regular file and is not empty.
bool CorePresent(const char* coreFile);

// Runs coreFile on the unit named by suffix in directory, or its clean-up
// run when cleanup is set, and returns its exit code (never 0). The output
// thread and the log lines belong to normal runs only.
int RunCore(const char* coreFile, const char* directory, const char* suffix,
            bool cleanup);

// Removes the files of the unit at position (0..9) of ClientQueue through
// its core's clean-up run (and the client's kept copy of its result,
// cores/unit_result.h) and frees the slot, which is freed (and the queue
// saved) even when the files cannot all be removed. The queue lock is not
// held while the core runs (unless the caller holds it), so the slot may
// change meanwhile: it is freed only if it still holds the same unit. 0
// when the core confirmed the clean-up and the slot was freed, else -1; -1
// without a change for a position above 9 or without a queue.
int UnitCleanup(uint32_t position);

// UnitCleanup for the unit the caller found at position: nothing is done
// unless the slot still holds exactly unit when the clean-up starts, and the
// slot is freed only if it still does when the clean-up has ended.
int UnitCleanupIfSame(uint32_t position, const QueueSlot& unit);

// A clean-up run that has not ended after this long is stopped (SIGTERM,
// then SIGKILL), so that a hanging core cannot hold up the queue for ever.
inline constexpr uint32_t CLEANUP_TIME_LIMIT_MS = 60000;

// For tests: another time limit for clean-up runs (0 restores the default).
void CleanupTimeLimitSet(uint32_t ms);

// How a core is asked to stop, here and at its deadline: a core that
// listens on its stop semaphore (runtime/process.h) is asked there, any
// other (a script core, one that fell back to real signals) with the real
// SIGINT. The asks, the SIGTERM and the SIGKILL reach only the client's own
// child while it is the published core, never a process given its id later.
//
// The shutdown path: tells a running core to stop (signal 2) and waits until
// it has ended, so that no core outlives the client. A core still running
// 30 s later is sent the real SIGTERM, and 10 s after that it is killed with
// everything in its process group; the wait ends then in any case. Returns at
// once when no core runs.
void CoreStopIfRunning();

// Holds (paused) or lets go the running core of a normal run. A held core
// is stopped with its whole process group (SIGSTOP) and keeps its memory;
// let go (SIGCONT), it goes on where it was, so its result is the one an
// unpaused run gives. Its deadline is watched all the while: a core asked
// to end (its deadline, the shutdown) is let go at once and never held
// again, because a stopped process acts on no signal but SIGKILL. A core
// published while the pause holds is held at once. Clean-up runs are never
// held. Thread-safe; returns at once.
void CorePauseSet(bool paused);

// The progress a core reports in its progress record, in whole per cent:
// done * 100 / total in floating point, cut towards zero; 0 when total is 0.
int ProgressPercent(uint32_t total, uint32_t done);
