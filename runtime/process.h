// Processes, threads, locks and signals.
//
// Signals between processes travel through POSIX named semaphores. A process
// that installs a handler owns two of them, "/%016Y-SIGINT" and
// "/%016Y-SIGTERM" with its own id; the names are crossed with respect to
// the signals they carry (releasing "-SIGTERM" raises signal 2 in the owner,
// releasing "-SIGINT" raises 15), and cores built on this library rely on
// that. A raised signal resets its handling to the default before the handler
// runs, so a handler lasts one delivery unless it installs itself again; a
// signal raised while the default is in force ends the process with status 3.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstdint>

inline constexpr int SIGNAL_KILL = 16962;  // end the process at once

using ThreadId = uint64_t;
using ThreadEntry = void (*)(void* arg);
using SignalHandler = void (*)(int signal);

// A binary semaphore. A zero-filled Mutex is valid and unlocked; it is created
// on its first lock, exactly once even when threads race. Not recursive, and
// another thread than the locker may release it.
struct Mutex {
  std::atomic<uint32_t> marker;  // MUTEX_CREATED once the semaphore exists
  sem_t semaphore;
};
inline constexpr uint32_t MUTEX_CREATED = 42;

// The own process id.
uint64_t ProcessIdGet();

// Signal 0 probes whether pid runs (0) or not (-1). For the own process, 2
// and 15 are raised on the calling thread, whose handler runs before this
// returns; SIGNAL_KILL ends the process with status -1. For another process,
// 2 and 15 release its named semaphore (-1 when it has none), SIGNAL_KILL
// kills it. Any other signal: -1.
int ProcessSignal(uint64_t pid, int signal);

// Installs handler for signal 2 or 15; 0 or -1. The first successful call
// creates the process's two named semaphores and their watcher thread; they
// live until the process ends in order, when the semaphores are removed.
int SignalHandlerSet(int signal, SignalHandler handler);

// Starts entry(arg) on a new detached thread with the given stack size. 0 and
// the thread's id in *out, or -1 and 0 in *out.
int ThreadStart(ThreadId* out, ThreadEntry entry, void* arg, uint32_t stackSize);

// Creates m if needed, then waits without limit until it is acquired.
void MutexLock(Mutex* m);
// 0; -1 if m was never created or cannot be released.
int MutexUnlock(Mutex* m);
// If m was created, releases its semaphore and marks it not created.
void MutexDestroy(Mutex* m);

// Sleeps ms milliseconds; 0.
int SleepMs(uint32_t ms);

// Ends the process through the normal exit (exit handlers run, streams are
// flushed).
[[noreturn]] void ProgramExit(int status);
