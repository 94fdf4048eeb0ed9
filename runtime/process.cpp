// The own process, probing and signalling other processes, sleeping and
// ending the process.

#include "runtime/process.h"

#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "runtime/signal_internal.h"

namespace {

// A process descriptor (pidfd) holds on to one process: unlike a bare id, it
// can never come to mean another process that was given the id meanwhile.
class ProcessHandle {
 public:
  // Opens pid if it names a process (not just a thread); Valid() tells.
  explicit ProcessHandle(uint64_t pid) {
    // Zero and negative ids mean groups of processes, or all of them, to
    // kill(); only ordinary ids are ever opened.
    if (pid == 0 || pid > INT32_MAX) return;
    fd_ = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u));
  }
  ~ProcessHandle() {
    if (fd_ >= 0) close(fd_);
  }
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  // True while the process runs. A pidfd turns readable once the process has
  // ended, whether or not its parent has reaped it yet.
  bool Running() const {
    if (fd_ < 0) return false;
    pollfd ended = {fd_, POLLIN, 0};
    int ready;
    do {
      ready = poll(&ended, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready == 0;
  }

  int Kill() const {
    if (!Running()) return -1;
    return syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0u) == 0 ? 0 : -1;
  }

 private:
  int fd_ = -1;
};

// Releases the semaphore that carries signal to another process. A semaphore
// that is already released and not yet taken is left alone (-1), as one with
// maximum count 1 refuses a second release.
int ReleaseSignalSemaphore(uint64_t pid, int signal) {
  // A stale semaphore outlives a crashed owner; only a running one is served.
  if (!ProcessHandle(pid).Running()) return -1;
  char name[SIGNAL_NAME_SIZE];
  if (SignalSemaphoreName(pid, signal, name) != 0) return -1;
  sem_t* semaphore = sem_open(name, 0);
  if (semaphore == SEM_FAILED) return -1;
  int count = 0;
  int status = -1;
  if (sem_getvalue(semaphore, &count) == 0 && count < 1) {
    status = sem_post(semaphore) == 0 ? 0 : -1;
  }
  sem_close(semaphore);
  return status;
}

int SignalOwnProcess(int signal) {
  if (signal == SIGNAL_KILL) ProgramExit(-1);
  return SignalRaise(signal);
}

}  // namespace

uint64_t ProcessIdGet() {
  return static_cast<uint64_t>(getpid());
}

int ProcessSignal(uint64_t pid, int signal) {
  if (signal == 0) return ProcessHandle(pid).Running() ? 0 : -1;
  if (pid == ProcessIdGet()) return SignalOwnProcess(signal);
  if (signal == SIGNAL_KILL) return ProcessHandle(pid).Kill();
  if (signal == 2 || signal == 15) return ReleaseSignalSemaphore(pid, signal);
  return -1;
}

int SleepMs(uint32_t ms) {
  timespec left = {static_cast<time_t>(ms / 1000),
                   static_cast<long>(ms % 1000) * 1000000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  return 0;
}

[[noreturn]] void ProgramExit(int status) {
  // exit() run twice at once is undefined; a shutdown on a signal watcher can
  // meet a fatal error on the client thread.
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) {
    for (;;) pause();
  }
  std::exit(status);
}
