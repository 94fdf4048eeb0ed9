// What the sources of cores/ share among themselves; not for other folders.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "cores/cores.h"
#include "runtime/time.h"

// --- The command line ---

// Everything the command line depends on besides the names.
struct CoreLineInputs {
  bool cleanup;
  int32_t priority;    // " -priority" unless 0
  int32_t cpuUsage;    // " -cpu" unless 100
  bool noAssembly;     // " -noassembly"
  int32_t checkpoint;  // " -checkpoint" when above 0
  bool noTermCheck;    // " -notermcheck"
  bool service;        // " -service"
  bool forceAsm;       // " -forceasm"
  bool forceSse;       // " -forceSSE"
  bool art;            // " -art"
  bool verbose;        // " -verbose"
  uint64_t lifeline;   // the client's process id
};

// The inputs as the settings, the options and the verbosity give them now.
// Takes the restart request: the line built from them is the one that
// carries " -notermcheck".
CoreLineInputs CoreLineInputsNow(bool cleanup);

// Builds the command line into line, without the final line feed of a
// normal run: the first item whole (as far as the buffer holds it), every
// later one cut at CORE_LINE_LIMIT characters. Returns its length.
size_t CoreLineBuild(char (&line)[CORE_LINE_SIZE], const char* coreFile,
                     const char* directory, const char* suffix, const CoreLineInputs& in);

// Appends text, cut at CORE_LINE_LIMIT characters; returns the new length.
size_t CoreLineAppend(char (&line)[CORE_LINE_SIZE], size_t length, const char* text);

// --- The process ---

// Starts the program the command line names, with the rest of its words as
// arguments, as cores/cores.h describes. 0 with *pid set once the program
// runs (its image replaced), or -1 when it could not be started.
int CoreProcessStart(const char* commandLine, pid_t* pid);

// Whether the started core has ended: 1 still running; 0 ended, with *code
// its exit code as the loop reads it (0 and ends by a signal give
// START_FAILED).
int CoreProcessPoll(pid_t pid, int* code);

// --- The output thread ---

// The control block shared by RunCore and its output thread; lives on
// RunCore's stack until the thread has set done.
struct CoreOutputControl {
  std::atomic<bool> stop;
  std::atomic<bool> done;
  char logPath[64];
};

// The thread's entry; arg is a CoreOutputControl.
void CoreOutputThread(void* arg);

// --- Progress ---

// Reads the progress record of the current unit, stops its core when its
// deadline has passed, and rewrites "unitinfo.txt". Runs on the output
// thread.
void CoreProgressUpdate();

// Rewrites the progress page at path. deadline is missing for a unit without
// one. 0, or -1 when the page cannot be written.
int ProgressPageWrite(const char* path, const char* unitName, TimeValue received,
                      const TimeValue* deadline, uint32_t total, uint32_t done);

inline constexpr const char* PROGRESS_PAGE_NAME = "unitinfo.txt";

// The calendar fields of t for display; the month is always a valid index
// of MonthNames, even for a time that gives no date.
CalendarTime CoreCalendar(TimeValue t);
