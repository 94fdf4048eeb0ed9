#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cores/core_environment.h"
#include "cores/core_sandbox.h"
#include "cores/cores_internal.h"
#include "output/log.h"

namespace {

constexpr int kLowestNice = 19;
constexpr size_t kMaxWords = CORE_LINE_SIZE / 2 + 1;
constexpr size_t kPathSize = CORE_LINE_SIZE + 2;

// The command line cut into words, prepared before the fork so that the
// child needs no memory of its own before it replaces its program.
struct CoreArguments {
  char words[CORE_LINE_SIZE];
  char path[kPathSize];  // "./" and the first word
  char* argv[kMaxWords + 1];
};

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// 0, or -1 when the line names no program.
int SplitCommandLine(const char* commandLine, CoreArguments* args) {
  std::strncpy(args->words, commandLine, sizeof args->words - 1);
  args->words[sizeof args->words - 1] = '\0';
  size_t count = 0;
  for (char* p = args->words; *p != '\0' && count < kMaxWords;) {
    while (IsBlank(*p)) *p++ = '\0';
    if (*p == '\0') break;
    args->argv[count++] = p;
    while (*p != '\0' && !IsBlank(*p)) ++p;
  }
  args->argv[count] = nullptr;
  if (count == 0) return -1;
  // Always the file in the current directory, never one found on the PATH.
  std::snprintf(args->path, sizeof args->path, "./%s", args->argv[0]);
  return 0;
}

// A descriptor of 3 or more, so that putting /dev/null on the standard
// streams in the child can never overwrite it; close-on-exec.
int AboveStandardStreams(int fd) {
  if (fd >= 3) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

void ClosePipe(const int (&ends)[2]) {
  if (ends[0] >= 0) close(ends[0]);
  if (ends[1] >= 0) close(ends[1]);
}

// A close-on-exec pipe whose ends are both above the standard streams. 0,
// or -1 with nothing left open.
int OpenPipe(int (&ends)[2]) {
  int made[2];
  if (pipe2(made, O_CLOEXEC) != 0) return -1;
  ends[0] = AboveStandardStreams(made[0]);
  ends[1] = AboveStandardStreams(made[1]);
  if (ends[0] >= 0 && ends[1] >= 0) return 0;
  ClosePipe(ends);
  return -1;
}

// The confinement of the core args names, and the environment it starts
// with (its temporaries in the work folder when confined). 0, or -1 when
// the core must not start.
int PrepareConfinement(const CoreArguments& args, CoreSandbox* sandbox,
                       CoreEnvironment* environment) {
  if (CoreSandboxPrepare(sandbox, args.path, CORE_WORK_DIR) != 0) return -1;
  char work[PATH_MAX];
  const bool ownTemp = sandbox->confined && realpath(CORE_WORK_DIR, work) != nullptr;
  CoreEnvironmentMake(environment, environ, ownTemp ? work : nullptr);
  return 0;
}

// Closes what the sandbox holds in the client, however the start ends.
class SandboxRelease {
 public:
  explicit SandboxRelease(CoreSandbox* sandbox) : sandbox_(sandbox) {}
  ~SandboxRelease() { CoreSandboxRelease(sandbox_); }
  SandboxRelease(const SandboxRelease&) = delete;
  SandboxRelease& operator=(const SandboxRelease&) = delete;

 private:
  CoreSandbox* sandbox_;
};

// Tells the client why the core could not start, and ends the child.
[[noreturn]] void ReportFailure(int report, int error) {
  [[maybe_unused]] const ssize_t sent = write(report, &error, sizeof error);
  _exit(127);
}

// Waits for the client's word that the child may confine itself: a byte on
// go. False when the client closed it without one.
bool AwaitAdmission(int go) {
  char byte = 0;
  ssize_t got;
  do {
    got = read(go, &byte, 1);
  } while (got < 0 && errno == EINTR);
  return got == 1;
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void BecomeCore(const CoreArguments& args, CoreSandbox* sandbox,
                             char** environment, const int (&go)[2], int report) {
  setsid();
  // A core held by a pause sits in a session of its own, where nothing
  // would ever let it go if the client died: its death continues it.
  prctl(PR_SET_PDEATHSIG, SIGCONT);
  const int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
    if (null > 2) close(null);
  }
  // The client makes the core's semaphores once it knows the core's id,
  // and adds them to the ruleset, before the ruleset takes effect here.
  close(go[1]);
  if (!AwaitAdmission(go[0])) ReportFailure(report, ECANCELED);
  // Before the sweep below, which would close the ruleset.
  if (const int error = CoreSandboxEnter(sandbox); error != 0)
    ReportFailure(report, error);
  // Descriptors a library opened without close-on-exec end here too.
  syscall(SYS_close_range, 3u, static_cast<unsigned>(report - 1), 0u);
  syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0u, 0u);

  // The client may block or ignore signals on its threads; the core starts
  // with the defaults.
  struct sigaction standard = {};
  standard.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) sigaction(s, &standard, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  setpriority(PRIO_PROCESS, 0, kLowestNice);
  sched_param idle = {};
  sched_setscheduler(0, SCHED_IDLE, &idle);

  execve(args.path, args.argv, environment);
  ReportFailure(report, errno);
}

// Lets the child confine itself once its semaphores are made.
void Admit(CoreSandbox* sandbox, pid_t child, int go) {
  CoreSandboxAdmit(sandbox, child);
  const char byte = 1;
  [[maybe_unused]] const ssize_t sent = write(go, &byte, 1);
  close(go);
}

// Waits until the child has replaced its program (0) or reported that it
// could not (-1, the child reaped).
int AwaitExec(pid_t pid, int report) {
  int error = 0;
  ssize_t got;
  do {
    got = read(report, &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  close(report);
  if (got == 0) return 0;
  CoreSemaphoresRemove(pid);  // made for it by the client, still its own
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return -1;
}

}  // namespace

int CoreProcessStart(const char* commandLine, pid_t* pid) {
  *pid = -1;
  CoreArguments args;
  if (SplitCommandLine(commandLine, &args) != 0) return -1;
  CoreSandbox sandbox;
  CoreEnvironment environment;
  if (PrepareConfinement(args, &sandbox, &environment) != 0) return -1;
  const SandboxRelease release(&sandbox);

  // report: the child tells why it could not start; go: the client lets it
  // confine itself.
  int report[2];
  int go[2];
  if (OpenPipe(report) != 0) return -1;
  if (OpenPipe(go) != 0) {
    ClosePipe(report);
    return -1;
  }

  const pid_t child = fork();
  if (child == 0) BecomeCore(args, &sandbox, environment.envp(), go, report[1]);
  close(report[1]);
  if (child < 0) {
    close(report[0]);
    ClosePipe(go);
    return -1;
  }
  // The client keeps its own read end until the go byte is written, so a
  // child that died meanwhile cannot turn the write into a SIGPIPE.
  Admit(&sandbox, child, go[1]);
  close(go[0]);
  if (AwaitExec(child, report[0]) != 0) return -1;
  *pid = child;
  return 0;
}

int CoreProcessPoll(pid_t pid, int* code) {
  siginfo_t ended = {};
  int waited;
  do {
    waited = waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT);
  } while (waited < 0 && errno == EINTR);
  if (waited == 0 && ended.si_pid == 0) return 1;
  *code = START_FAILED;
  if (waited < 0) return 0;  // reaped elsewhere: nothing more to learn
  // Still unreaped, so its id is still its own: a confined core cannot
  // remove its semaphores, and a killed one leaves them behind.
  CoreSemaphoresRemove(pid);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    *code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    LogAt(LEVEL_PROGRESS, "- The core was ended by signal %d\n", WTERMSIG(status));
  }
  return 0;
}
