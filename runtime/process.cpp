// The own process, probing and signalling other processes, sleeping and
// ending the process.

#include "runtime/process.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "runtime/process_handle.h"
#include "runtime/signal_internal.h"

namespace {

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
  if (signal == SIGNAL_KILL) return ProcessHandle(pid).Send(SIGKILL);
  if (signal == 2 || signal == 15) return SignalSendOther(pid, signal);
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
