// The receiving side of signals: the handler table, raising, the two own
// semaphores with their watcher threads, and the bridge from real signals.

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#include "runtime/format.h"
#include "runtime/process.h"
#include "runtime/signal_internal.h"

static_assert(SIGINT == 2 && SIGTERM == 15, "real signals are bridged by number");

namespace {

// The signals the machinery carries, indexed as the tables below are.
constexpr std::array<int, 2> kSignals = {2, 15};
// Each is carried by the semaphore whose suffix names the other one.
constexpr std::array<const char*, 2> kNameFormats = {"%016Y-SIGTERM", "%016Y-SIGINT"};

// The size the system asks for; ThreadStart raises it to its floor, which
// leaves room for the handlers (a whole shutdown may run on a watcher).
constexpr uint32_t kWatcherStack = 4096;

int SignalIndex(int signal) {
  for (size_t i = 0; i < kSignals.size(); ++i) {
    if (kSignals[i] == signal) return static_cast<int>(i);
  }
  return -1;
}

// A null entry is the default handling.
std::array<std::atomic<SignalHandler>, 2> handlers;

// Set up once, under setupLock; read by exit paths and the real-signal
// bridge, which may run at any moment and so only read atomics.
std::mutex setupLock;
std::atomic<bool> machineryReady;
std::atomic<pid_t> owner;
std::array<std::atomic<sem_t*>, 2> ownSemaphores;
std::array<char[SIGNAL_NAME_SIZE], 2> ownNames;
// False when the semaphores are private because the names were not to be had.
std::atomic<bool> namesHeld;

// Deliveries from the two watchers run one at a time.
std::mutex deliveryLock;

// Removes the own semaphores so that nothing is left in /dev/shm. A forked
// child that ends before replacing its program must not remove its parent's,
// and names held by another user are not ours to remove.
void RemoveOwnSemaphores() {
  if (!machineryReady.load(std::memory_order_acquire) || !namesHeld.load() ||
      getpid() != owner.load())
    return;
  for (const char* name : ownNames) sem_unlink(name);
}

[[noreturn]] void EndForDefaultHandling() {
  // At once: no exit handlers, which could wait on state that other threads
  // hold; only the semaphores, which would otherwise pile up, are removed.
  RemoveOwnSemaphores();
  _exit(3);
}

// POSIX cannot wait on two semaphores at once. One blocked thread for each
// costs no processor time at all, where a single thread taking turns with
// timed waits would wake the idle machine again and again for nothing.
//
// Waits on the semaphore that carries kSignals[kIndex], for ever. The
// semaphore comes as the argument, never from the table, which a failed set-up
// may already have cleared.
template <int kIndex>
void WatchSemaphore(void* semaphore) {
  for (;;) {
    if (sem_wait(static_cast<sem_t*>(semaphore)) != 0) {
      if (errno == EINTR) continue;
      return;  // not a semaphore any more; nothing can wake this thread again
    }
    std::lock_guard<std::mutex> one(deliveryLock);
    SignalRaise(kSignals[kIndex]);
  }
}
constexpr std::array<ThreadEntry, 2> kWatchers = {WatchSemaphore<0>, WatchSemaphore<1>};

// A process confined to its own files (a core) may not remove names; the
// client that started it made them ahead for it, fresh, so that it can open
// them and nothing else in /dev/shm. Only a regular file of this user that
// no other user may open is taken: /dev/shm lets nobody but its owner
// replace it after the check.
sem_t* OpenPreparedSemaphore(const char* name) {
  char path[SIGNAL_NAME_SIZE + 16];
  std::snprintf(path, sizeof path, "/dev/shm/sem.%s", name + 1);
  struct stat info;
  if (lstat(path, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() ||
      (info.st_mode & 077) != 0)
    return nullptr;
  sem_t* semaphore = sem_open(name, 0);
  return semaphore == SEM_FAILED ? nullptr : semaphore;
}

// A crashed process with our id may have left a semaphore of the same name,
// with a count that was meant for it; a fresh one is made in its place. One
// that belongs to another user cannot be removed, and then nothing is created.
sem_t* CreateOwnSemaphore(const char* name) {
  if (sem_unlink(name) != 0) {
    if (errno == EACCES) return OpenPreparedSemaphore(name);
    if (errno != ENOENT) return nullptr;
  }
  sem_t* semaphore = sem_open(name, O_CREAT | O_EXCL, 0600, 0);
  return semaphore == SEM_FAILED ? nullptr : semaphore;
}

// Ends semaphore, made by set-up under the own name when named.
void DropSemaphore(sem_t* semaphore, bool named, const char* name) {
  if (named) {
    sem_unlink(name);
    sem_close(semaphore);
  } else {
    sem_destroy(semaphore);
    delete semaphore;
  }
}

// Makes both semaphores under the own names; false, with nothing left
// behind, when either name cannot be had.
bool CreateNamedPair(pid_t self) {
  for (size_t i = 0; i < ownSemaphores.size(); ++i) {
    sem_t* semaphore = nullptr;
    if (SignalSemaphoreName(static_cast<uint64_t>(self), kSignals[i], ownNames[i]) == 0) {
      semaphore = CreateOwnSemaphore(ownNames[i]);
    }
    if (semaphore == nullptr) {
      for (size_t made = 0; made < i; ++made) {
        DropSemaphore(ownSemaphores[made].exchange(nullptr), true, ownNames[made]);
      }
      return false;
    }
    ownSemaphores[i].store(semaphore);
  }
  return true;
}

// Makes both semaphores private to the process: only the bridge from real
// signals (and nothing outside the process) can release them.
bool CreatePrivatePair() {
  for (size_t i = 0; i < ownSemaphores.size(); ++i) {
    auto* semaphore = new (std::nothrow) sem_t;
    if (semaphore == nullptr || sem_init(semaphore, 0, 0) != 0) {
      delete semaphore;
      for (size_t made = 0; made < i; ++made) {
        DropSemaphore(ownSemaphores[made].exchange(nullptr), false, ownNames[made]);
      }
      return false;
    }
    ownSemaphores[i].store(semaphore);
  }
  return true;
}

// Undoes a set-up whose watchers did not all start. The first `watched`
// semaphores have a watcher blocked on them; they lose their names, so that
// nothing can release them any more, but stay open under the watcher.
void DiscardOwnSemaphores(size_t watched, bool named) {
  for (size_t i = 0; i < ownSemaphores.size(); ++i) {
    sem_t* semaphore = ownSemaphores[i].exchange(nullptr);
    if (i >= watched) {
      DropSemaphore(semaphore, named, ownNames[i]);
    } else if (named) {
      sem_unlink(ownNames[i]);
    }
  }
}

// Creates the two semaphores and starts their watchers; -1 after undoing it.
// Names that another user made first (every user may create names, so they
// can be made ahead for ids not yet given out) cannot be taken over; the
// process then listens on private semaphores, for real signals only, rather
// than not at all.
int StartMachinery() {
  static bool exitHookRegistered = false;
  if (!exitHookRegistered) {
    if (std::atexit(RemoveOwnSemaphores) != 0) return -1;
    exitHookRegistered = true;
  }
  const pid_t self = getpid();
  owner.store(self);
  const bool named = CreateNamedPair(self);
  if (!named && !CreatePrivatePair()) return -1;
  for (size_t i = 0; i < ownSemaphores.size(); ++i) {
    ThreadId watcher = 0;
    if (ThreadStart(&watcher, kWatchers[i], ownSemaphores[i].load(), kWatcherStack) !=
        0) {
      DiscardOwnSemaphores(i, named);
      return -1;
    }
  }
  namesHeld.store(named);
  return 0;
}

// 0 once the machinery runs; it is set up by the first caller that succeeds.
int EnsureMachinery() {
  if (machineryReady.load(std::memory_order_acquire)) return 0;
  if (StartMachinery() != 0) return -1;
  machineryReady.store(true, std::memory_order_release);
  return 0;
}

extern "C" void BridgeRealSignal(int realSignal) {
  const int savedErrno = errno;
  const int index = SignalIndex(realSignal);
  sem_t* semaphore = index < 0 ? nullptr : ownSemaphores[index].load();
  if (semaphore != nullptr && getpid() == owner.load()) sem_post(semaphore);
  errno = savedErrno;
}

}  // namespace

int SignalSemaphoreName(uint64_t pid, int signal, char (&name)[SIGNAL_NAME_SIZE]) {
  const int index = SignalIndex(signal);
  if (index < 0) return -1;
  name[0] = '/';
  FormatString(name + 1, sizeof name - 1, kNameFormats[index], pid);
  return 0;
}

int SignalRaise(int signal) {
  const int index = SignalIndex(signal);
  if (index < 0) return -1;
  const SignalHandler handler = handlers[index].exchange(nullptr);
  if (handler == nullptr) EndForDefaultHandling();
  handler(signal);
  return 0;
}

int SignalHandlerSet(int signal, SignalHandler handler) {
  const int index = SignalIndex(signal);
  if (index < 0 || handler == nullptr) return -1;
  std::lock_guard<std::mutex> setup(setupLock);
  // The handler goes in first, so that a signal sent the moment the
  // semaphores appear finds it rather than the default.
  const SignalHandler previous = handlers[index].exchange(handler);
  if (EnsureMachinery() != 0) {
    handlers[index].store(previous);
    return -1;
  }
  return 0;
}

bool SignalNamesHeld() {
  return machineryReady.load(std::memory_order_acquire) && namesHeld.load();
}

int SignalBridgeSet(int signal) {
  if (SignalIndex(signal) < 0) return -1;
  std::lock_guard<std::mutex> setup(setupLock);
  if (EnsureMachinery() != 0) return -1;
  struct sigaction action = {};
  action.sa_handler = BridgeRealSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  return sigaction(signal, &action, nullptr) == 0 ? 0 : -1;
}
