// What the sources of the main work loop share; not for other folders.
#pragma once

#include <cstdint>

#include "queue/queue.h"

// The loop's variables; all live on the client thread.
struct WorkLoop {
  WorkQueue* queue;
  uint32_t position;  // also the queue's currentSlot
  char suffix[4];     // position as two digits
  uint32_t failureScore;
  uint32_t downloadSeries;
  uint32_t deletedUnits;
  bool deleteCurrent;
  bool coreRefreshed;
  int exitCode;
};

// What follows a core run, as the exit-code table decides.
enum class ExitOutcome {
  kRetry,        // failure score, deletion and the pause
  kFinished,     // the unit-finished steps
  kInterrupted,  // the interrupted steps
};

// How the pass goes on after a step.
enum class PassNext {
  kGoOn,       // the following step of this pass
  kPassAgain,  // the next pass at once, without the pause
  kStop,       // the queue is full and no unit can be had
};

// Logs the code's message and applies its points and flags.
ExitOutcome ActOnExitCode(WorkLoop* loop);

// Returns the finished unit's result, then takes the next unit (or ends a
// "-oneunit" run). kGoOn or kStop.
PassNext FinishUnit(WorkLoop* loop);

// After INTERRUPTED: ends the client when the user stopped the core, else
// deletes the unit whose deadline passed and takes the next. kGoOn or
// kStop.
PassNext InterruptedUnit(WorkLoop* loop);

// A core-download series once the failure score calls for one.
void DownloadSeriesIfDue(WorkLoop* loop);

// Deletes the current unit when it is marked, or purges the queue at the
// eleventh deletion. Any PassNext.
PassNext DeleteIfMarked(WorkLoop* loop);

// Sets suffix from position.
void SuffixUpdate(WorkLoop* loop);

// Ends the session's connections: asks again before the next one when the
// user is to be asked.
void CloseConnections();

// The core file of the unit at the loop's position (CORE_NAME_SIZE bytes).
void CurrentCoreFile(const WorkLoop& loop, char* coreFile);
