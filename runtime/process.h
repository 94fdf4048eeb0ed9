// Processes, threads, locks and signals.
//
// Signals between processes travel through POSIX named semaphores. A process
// that installs a handler owns two of them, "/%016Y-SIGINT" and
// "/%016Y-SIGTERM" with its own id, mode 0600, count 0; the names are crossed
// with respect to the signals they carry (releasing "-SIGTERM" raises signal 2
// in the owner, releasing "-SIGINT" raises 15), and cores built on this
// library rely on that. A sender that finds the semaphore already released
// and not yet taken fails, as a semaphore with maximum count 1 would refuse.
// Each semaphore has a watcher thread blocked on it; deliveries run the
// handler on that thread, one delivery at a time.
//
// Every user may create names, so another user can make them ahead for ids
// not yet given out. A process that finds its names taken keeps working on
// private semaphores instead (SignalNamesHeld tells): only real signals
// bridged to them (SignalBridgeSet, or a caller's own real handlers) reach it
// then, and senders that find the name held by a user other than the
// receiver's send the real signal.
//
// The library keeps its own table of handlers, one for signal 2 and one for
// 15. Raising a signal (a delivery, or ProcessSignal on the own process) resets
// its entry to the default just before the handler runs, so a handler lasts
// one delivery unless it installs itself again. A signal raised while the
// default is in force removes the own semaphores and ends the process at once
// with status 3, without running exit handlers.
//
// Own named semaphores are removed when the process ends through exit() (so
// through ProgramExit); a process killed outright leaves them behind, and a
// later process of the same user that is given the same id replaces them when
// it installs its first handler.
//
// Every status is 0 for success and -1 for failure; nothing is printed.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstdint>

inline constexpr int SIGNAL_KILL = 16962;  // end the process at once

// A thread's stack size is a hard limit, and its pages are used only as they
// are touched. The few kilobytes asked for service threads would be overrun by
// their ordinary work (formatting, file and network calls), so smaller sizes,
// the platform minimum among them, are raised to this floor, which costs
// address space only.
inline constexpr uint32_t THREAD_STACK_FLOOR = 1024 * 1024;

using ThreadId = uint64_t;  // the kernel's thread id (gettid)
using ThreadEntry = void (*)(void* arg);
using SignalHandler = void (*)(int signal);

// A binary semaphore. A zero-filled Mutex is valid and unlocked; it is created
// on its first lock, exactly once even when threads race. Not recursive, and
// another thread than the locker may release it. Releasing one that is not
// locked fails, as a semaphore with maximum count 1 would refuse.
struct Mutex {
  std::atomic<uint32_t> marker;  // MUTEX_CREATED once the semaphore exists
  sem_t semaphore;
};
inline constexpr uint32_t MUTEX_CREATED = 42;

// The own process id.
uint64_t ProcessIdGet();

// Signal 0 probes whether pid runs (0) or not (-1); a process that has ended
// but not yet been reaped by its parent does not run, and neither does an id
// that names only a thread. For the own process, 2 and 15 are raised on the
// calling thread, whose handler runs before this returns; SIGNAL_KILL ends the
// process through ProgramExit(-1). For another process that runs, 2 and 15
// release its named semaphore, or send the real SIGINT or SIGTERM when the
// name is held by a user other than the receiver's, or by nobody while the
// receiver catches the real signal (-1 when it neither holds the name nor
// catches the signal: it installed no handler); SIGNAL_KILL kills it with
// SIGKILL (a Linux process cannot be given another's exit status). Ids outside
// 1..INT32_MAX and any other signal give -1. Other processes are held through
// process descriptors (pidfd, Linux 5.3 and later), so that an id reused
// meanwhile is never signalled by mistake.
int ProcessSignal(uint64_t pid, int signal);

// Installs handler for signal 2 or 15; 0, or -1 for another signal, a missing
// handler, or when the machinery cannot be set up. The first successful call
// creates the process's two semaphores (named, or private when the names
// cannot be had) and their watcher threads; they live until the process ends.
int SignalHandlerSet(int signal, SignalHandler handler);

// True once the machinery is set up on the process's own named semaphores;
// false before that and when it fell back to private ones.
bool SignalNamesHeld();

// Sends the real SIGINT (2) or SIGTERM (15) to another process that runs,
// whatever it installed; 0, or -1 for another signal, the own process, a
// process that does not run or one this process may not signal.
int ProcessSignalReal(uint64_t pid, int signal);

// Lets the real POSIX signal (SIGINT for 2, SIGTERM for 15) reach the
// library's handling: its handler only releases the own semaphore that carries
// the signal (async-signal-safe), and the watcher thread then raises it like
// any delivery. Sets up the machinery as SignalHandlerSet does; 0 or -1. Forked
// children that have not yet replaced their program deliver nothing.
int SignalBridgeSet(int signal);

// Starts entry(arg) on a new detached thread, with a stack of at least
// stackSize bytes and at least THREAD_STACK_FLOOR. 0 and the thread's id in
// *out, or -1 and 0 in *out (when out is given).
int ThreadStart(ThreadId* out, ThreadEntry entry, void* arg, uint32_t stackSize);

// Creates m if needed, then waits without limit until it is acquired. If the
// semaphore cannot be created, nothing is locked.
void MutexLock(Mutex* m);
// 0; -1 if m was never created, is not locked, or cannot be released.
int MutexUnlock(Mutex* m);
// If m was created, releases its semaphore and marks it not created. The
// caller makes sure nobody waits on it.
void MutexDestroy(Mutex* m);

// Sleeps ms milliseconds, resuming after interruptions; 0.
int SleepMs(uint32_t ms);

// Ends the process through the normal exit (exit handlers run, streams are
// flushed). Libraries with something to release at exit register it with
// atexit; the runtime knows none of them. exit() must run only once, so a
// thread that calls this while another is already ending the process waits
// for the end instead.
[[noreturn]] void ProgramExit(int status);
