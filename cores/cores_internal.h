// What the sources of cores/ share among themselves; not for other folders.
#pragma once

#include <semaphore.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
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

// Blocks until the started core has ended, without reaping it: until it is
// reaped its id and its process group's cannot be given to another process.
void CoreProcessAwaitEnd(pid_t pid);

// Blocks until the started core has ended, reaps it and returns its exit
// code as CoreProcessPoll gives it.
int CoreProcessAwait(pid_t pid);

// --- Stopping the core ---

// How long a core that was asked to stop is given before the client
// insists. The programs never change them; tests shorten them.
struct CoreStopWaits {
  // From a deadline stop to the real SIGTERM: the core may hang, or its
  // semaphore may not reach it. A minute.
  std::chrono::milliseconds term;
  // From the SIGTERM to SIGKILL for the core and its whole process group,
  // at the deadline and at shutdown alike. Ten seconds.
  std::chrono::milliseconds kill;
  // At shutdown, from the stop to the SIGTERM: an honest core writes its
  // checkpoint and ends well within it. Thirty seconds, so that the whole
  // wait stays inside the service's stop time-out.
  std::chrono::milliseconds shutdown;
};
extern CoreStopWaits CoreStopTimes;

// Publishes pid as the running core (coreRunning, CoreProcessId).
void CorePublish(pid_t pid);

// Takes the core pid off once it has ended and before it is reaped, so that
// a kill never reaches a process given its id later; wakes whoever waits for
// its end. True when the client killed it (CoreKill).
bool CoreUnpublish(pid_t pid);

// SIGKILL for core and everything in its process group, while it is still
// the published core; false (nothing sent) once it is not.
bool CoreKill(uint64_t core);

// Asks the running core to stop (signal 2) and notes the time of the first
// ask for that core. Runs on the output thread, which is the one thread that
// keeps the note.
void CoreStopForDeadline();

// The follow-up of a deadline stop, when the running core is the one this
// thread asked and it is due: CoreStopTimes.term after the ask the real
// SIGTERM, CoreStopTimes.kill after that CoreKill. The output thread calls
// it between its rounds, while the client thread waits for the core.
void CoreStopFollowUp(std::chrono::steady_clock::time_point now);

// When this thread's next follow-up falls due: true with *when while the
// running core is the one it asked to stop and it has not been killed yet.
// The output thread sets a timer for that moment.
bool CoreStopFollowUpDue(std::chrono::steady_clock::time_point* when);

// Waits for the end of a clean-up run like the wait for a normal run, but
// stops a core that has not ended within the clean-up time limit (SIGTERM,
// SIGKILL a few seconds later); suffix names the unit in the warning. The
// exit code (a stopped core gives START_FAILED).
int AwaitCleanup(pid_t pid, const char* suffix);

// --- The output thread ---

// The control block shared by RunCore and its output thread; lives on
// RunCore's stack until the thread has posted finished.
struct CoreOutputControl {
  std::atomic<bool> stop;
  int wake;        // an eventfd RunCore counts up on news (core started,
                   // stop); -1 when none could be had
  sem_t finished;  // posted by the thread as its last touch of the block
  char logPath[64];
};

// The thread's entry; arg is a CoreOutputControl.
void CoreOutputThread(void* arg);

// How the output thread learns that the core's log has grown. The client
// follows the log through inotify and falls back to polling (a 100 ms open
// retry, then a look every 500 ms) where inotify cannot be had; tests force
// either way.
enum CoreFollowMode : int {
  CORE_FOLLOW_AUTO,     // inotify, else polling
  CORE_FOLLOW_EVENTS,   // inotify only: without it nothing is followed
  CORE_FOLLOW_POLLING,  // polling only
};
extern std::atomic<int> CoreFollow;

// --- Progress ---

// Reads the progress record of the current unit, stops its core when its
// deadline has passed, and rewrites "unitinfo.txt". Runs on the output
// thread.
void CoreProgressUpdate();

// The deadline of the unit being run, when it is one the core may be stopped
// for: deadlines honoured and the current unit ACTIVE with a deadline. True
// with *deadline set.
bool CoreRunDeadline(TimeValue* deadline);

// The deadline half of the progress update alone: stops the running core
// when the current unit's deadline has passed; true when it did.
bool CoreDeadlineCheck();

// Rewrites the progress page at path. deadline is missing for a unit without
// one. 0, or -1 when the page cannot be written.
int ProgressPageWrite(const char* path, const char* unitName, TimeValue received,
                      const TimeValue* deadline, uint32_t total, uint32_t done);

inline constexpr const char* PROGRESS_PAGE_NAME = "unitinfo.txt";

// The calendar fields of t for display; the month is always a valid index
// of MonthNames, even for a time that gives no date.
CalendarTime CoreCalendar(TimeValue t);
