#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "cores/cores_internal.h"
#include "output/log.h"
#include "runtime/file.h"
#include "runtime/process.h"

std::atomic<bool> coreRunning{false};
std::atomic<uint64_t> CoreProcessId{0};
std::atomic<bool> DeadlineInterrupt{false};

namespace {

constexpr uint32_t kOutputThreadStack = 8192;

// Starts the output thread on control; false (with the warning logged) when
// it cannot start.
bool StartOutputThread(CoreOutputControl* control, const char* suffix) {
  control->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (sem_init(&control->finished, 0, 0) == 0) {
    ThreadId thread = 0;
    if (ThreadStart(&thread, CoreOutputThread, control, kOutputThreadStack) == 0)
      return true;
    sem_destroy(&control->finished);
  }
  if (control->wake >= 0) close(control->wake);
  LogAt(LEVEL_PROGRESS, "Warning: Couldn't start output thread for work unit %s\n",
        suffix);
  return false;
}

// Wakes the output thread to look at the run again.
void TellOutputThread(const CoreOutputControl& control) {
  if (control.wake < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(control.wake, &one, sizeof one);
}

void AnnounceRun(const char* suffix, const char* line) {
  if (!LogLevelOn(LEVEL_PROGRESS)) return;
  LogPrintf("Working on Unit %s %s\n", suffix, LogTimeStamp(true));
  LogPrintf("+ Working ...\n");
  LogAt(LEVEL_PAYLOAD, "- Calling '%s'\n\n", line);
}

// Tells the output thread to finish and waits until it has.
void StopOutputThread(CoreOutputControl* control) {
  control->stop.store(true);
  TellOutputThread(*control);
  while (sem_wait(&control->finished) != 0 && errno == EINTR) {
  }
  sem_destroy(&control->finished);
  if (control->wake >= 0) close(control->wake);
}

// Publishes the core of a normal run while it runs and returns its exit
// code. A core the client had to kill after asking it to stop counts as one
// that stopped on request, so that the loop does what the stop was for; one
// that ended with a code of its own just before the kill keeps it.
int AwaitRun(pid_t pid, const CoreOutputControl* control) {
  CorePublish(pid);
  if (control != nullptr) TellOutputThread(*control);  // the deadline now counts
  CoreProcessAwaitEnd(pid);
  const bool killed = CoreUnpublish(pid);
  const int code = CoreProcessAwait(pid);
  return killed && code == START_FAILED ? INTERRUPTED : code;
}

}  // namespace

int RunCore(const char* coreFile, const char* directory, const char* suffix,
            bool cleanup) {
  char line[CORE_LINE_SIZE];
  const size_t length =
      CoreLineBuild(line, coreFile, directory, suffix, CoreLineInputsNow(cleanup));

  CoreOutputControl control{};
  control.wake = -1;
  std::snprintf(control.logPath, sizeof control.logPath, UNIT_LOG_FORMAT, directory,
                suffix);
  // The output thread must follow this run's log, not an old one.
  FileDelete(control.logPath);

  bool following = false;
  if (!cleanup) {
    following = StartOutputThread(&control, suffix);
    AnnounceRun(suffix, line);
    CoreLineAppend(line, length, "\n");
  }

  pid_t pid = -1;
  int code = START_FAILED;
  if (CoreProcessStart(line, &pid) == 0) {
    code = cleanup ? AwaitCleanup(pid, suffix)
                   : AwaitRun(pid, following ? &control : nullptr);
  }
  if (following) StopOutputThread(&control);
  return code;
}
