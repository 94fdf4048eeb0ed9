// A process for the signal tests to signal. The first argument picks what it
// installs; it reports on standard output, one line at a time:
//
//   ready <pid> <main thread id>     set up, now waiting for signals
//   signal <n> thread <thread id>    the handler ran for signal n
//   threads <before> <first> <second>  thread counts around two installs
//
// Modes: "handlers" (one-shot handlers for 2 and 15), "reinstall" (handlers
// that install themselves again), "exit" (handlers that end through
// ProgramExit(0)), "plain" (no handlers), "bridge" (a handler for 2 and real
// SIGINT and SIGTERM bridged), "stale" (prints "pid <pid>" and waits for a
// line on standard input before installing handlers), "twice" (counts the
// threads around two installs and exits), "listen" (handlers for 2 and 15
// that install themselves again, real SIGINT and SIGTERM bridged, and first a
// line "names held" or "names private" as SignalNamesHeld tells).

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "runtime/process.h"

namespace {

void Say(const char* text) {
  // Written whole, so that lines from a handler thread never interleave.
  const size_t length = strlen(text);
  if (write(STDOUT_FILENO, text, length) != static_cast<ssize_t>(length)) _exit(90);
}

void Report(int signal) {
  char line[64];
  snprintf(line, sizeof line, "signal %d thread %d\n", signal,
           static_cast<int>(gettid()));
  Say(line);
}

void ReportAndReinstall(int signal) {
  Report(signal);
  if (SignalHandlerSet(signal, ReportAndReinstall) != 0) _exit(91);
}

void ReportAndExit(int signal) {
  Report(signal);
  ProgramExit(0);
}

int CountThreads() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) _exit(92);
  int count = 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(tasks);
  return count;
}

void Install(SignalHandler handler) {
  if (SignalHandlerSet(2, handler) != 0 || SignalHandlerSet(15, handler) != 0) _exit(93);
}

int Twice() {
  const int before = CountThreads();
  if (SignalHandlerSet(2, Report) != 0) return 94;
  const int first = CountThreads();
  if (SignalHandlerSet(15, Report) != 0) return 94;
  const int second = CountThreads();
  char line[64];
  snprintf(line, sizeof line, "threads %d %d %d\n", before, first, second);
  Say(line);
  return 0;
}

// Sets the process up as mode asks; false for an unknown mode.
bool Prepare(const char* mode) {
  if (strcmp(mode, "handlers") == 0) {
    Install(Report);
  } else if (strcmp(mode, "reinstall") == 0) {
    Install(ReportAndReinstall);
  } else if (strcmp(mode, "exit") == 0) {
    Install(ReportAndExit);
  } else if (strcmp(mode, "bridge") == 0) {
    if (SignalHandlerSet(2, Report) != 0) _exit(95);
    if (SignalBridgeSet(2) != 0 || SignalBridgeSet(15) != 0) _exit(96);
  } else if (strcmp(mode, "listen") == 0) {
    Install(ReportAndReinstall);
    if (SignalBridgeSet(2) != 0 || SignalBridgeSet(15) != 0) _exit(96);
    Say(SignalNamesHeld() ? "names held\n" : "names private\n");
  } else if (strcmp(mode, "stale") == 0) {
    char line[64];
    snprintf(line, sizeof line, "pid %d\n", static_cast<int>(getpid()));
    Say(line);
    char go[16];
    if (fgets(go, sizeof go, stdin) == nullptr) _exit(97);
    Install(Report);
  } else if (strcmp(mode, "plain") != 0) {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 98;
  if (strcmp(argv[1], "twice") == 0) ProgramExit(Twice());
  if (!Prepare(argv[1])) return 98;
  char line[64];
  snprintf(line, sizeof line, "ready %d %d\n", static_cast<int>(getpid()),
           static_cast<int>(gettid()));
  Say(line);
  for (;;) pause();
}
