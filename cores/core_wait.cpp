#include <sys/wait.h>

#include <cerrno>

#include "cores/cores_internal.h"

void CoreProcessAwaitEnd(pid_t pid) {
  // Sleeps in the kernel until the core ends, so the client neither wakes
  // while it runs nor learns of its end late; WNOWAIT leaves the reaping to
  // CoreProcessPoll. Fails at once for a process that is no child (already
  // reaped), which the poll then sorts out.
  siginfo_t info = {};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
}

int CoreProcessAwait(pid_t pid) {
  int code = START_FAILED;
  do {
    CoreProcessAwaitEnd(pid);
  } while (CoreProcessPoll(pid, &code) != 0);
  return code;
}
