#include <fcntl.h>
#include <sched.h>
#include <signal.h>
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

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void BecomeCore(const CoreArguments& args, CoreSandbox* sandbox,
                             char** environment, int report) {
  setsid();
  const int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
    if (null > 2) close(null);
  }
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

  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return -1;
  const int readEnd = AboveStandardStreams(pipeEnds[0]);
  const int writeEnd = AboveStandardStreams(pipeEnds[1]);
  if (readEnd < 0 || writeEnd < 0) {
    if (readEnd >= 0) close(readEnd);
    if (writeEnd >= 0) close(writeEnd);
    return -1;
  }

  const pid_t child = fork();
  if (child == 0) BecomeCore(args, &sandbox, environment.envp(), writeEnd);
  close(writeEnd);
  if (child < 0) {
    close(readEnd);
    return -1;
  }
  if (AwaitExec(child, readEnd) != 0) return -1;
  *pid = child;
  return 0;
}

int CoreProcessPoll(pid_t pid, int* code) {
  int status = 0;
  pid_t ended;
  do {
    ended = waitpid(pid, &status, WNOHANG);
  } while (ended < 0 && errno == EINTR);
  if (ended == 0) return 1;
  *code = START_FAILED;
  if (ended < 0) return 0;  // reaped elsewhere: nothing more to learn
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    *code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    LogAt(LEVEL_PROGRESS, "- The core was ended by signal %d\n", WTERMSIG(status));
  }
  return 0;
}
