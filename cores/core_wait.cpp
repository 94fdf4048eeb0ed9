#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "cores/cores_internal.h"
#include "runtime/process.h"

namespace {

// Where the kernel offers no process descriptor, the end is looked for this
// often.
constexpr uint32_t kExitPollMs = 2000;

// Blocks until the process behind pidfd has ended (or the descriptor fails,
// which the caller's next poll of the exit status sorts out).
void SleepUntilEnded(int pidfd) {
  pollfd ended = {pidfd, POLLIN, 0};
  while (poll(&ended, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

int CoreProcessAwait(pid_t pid) {
  // A process descriptor becomes readable the moment the core ends, so the
  // client neither wakes while it runs nor learns of its end late.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  int code = START_FAILED;
  while (CoreProcessPoll(pid, &code) != 0) {
    if (pidfd >= 0) {
      SleepUntilEnded(pidfd);
    } else {
      SleepMs(kExitPollMs);
    }
  }
  if (pidfd >= 0) close(pidfd);
  return code;
}
