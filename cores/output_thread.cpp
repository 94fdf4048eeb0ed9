#include <poll.h>
#include <sys/inotify.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

#include "cores/cores_internal.h"
#include "output/log.h"
#include "runtime/printable.h"

std::atomic<int> CoreFollow{CORE_FOLLOW_AUTO};

namespace {

constexpr int kOpenRetryMs = 100;
constexpr int kEndOfFileMs = 500;
constexpr size_t kLineMax = 998;  // longer lines come in pieces of this size
constexpr int kWaitForEver = -1;

// The log's folder is watched until the log is there, then the log alone,
// so that the core's other files (progress record, checkpoints) wake no one.
constexpr uint32_t kFolderEvents = IN_CREATE | IN_MOVED_TO;
constexpr uint32_t kLogEvents = IN_MODIFY;

// What the thread sleeps on: RunCore's news, the unit's deadline, the
// follow-up of a deadline stop and the core's log. A descriptor that could
// not be had is -1.
struct Sleeper {
  int wake;      // RunCore's eventfd
  int timer;     // fires at the unit's deadline
  int followUp;  // fires when an unanswered deadline stop is to be followed up
  int inotify;   // the folder, then the log
  int watch;     // the current watch
  bool deadlineArmed;
};

bool StartsWith(const char* line, const char* mark) {
  return std::strncmp(line, mark, std::strlen(mark)) == 0;
}

// Copies one line of the core's log into the client's log. The line feed
// that ends it (with a carriage return before it) is the line's end; all
// else is the core's text, which must not drive the terminal.
void Forward(const char* line) {
  size_t length = std::strlen(line);
  const bool ended = length > 0 && line[length - 1] == '\n';
  if (ended) length -= length > 1 && line[length - 2] == '\r' ? 2 : 1;
  char shown[PrintableRoom(kLineMax)];
  PrintableCopy(shown, sizeof shown, line, length);
  LogAt(LEVEL_PROGRESS, ended ? "%s\n" : "%s", shown);
  if (StartsWith(line, CORE_LOG_PROGRESS_MARK) || StartsWith(line, CORE_LOG_FILES_MARK)) {
    CoreProgressUpdate();
  }
}

// Forwards the lines after *position and moves *position past them. While
// the core runs, a last line without its line feed is still being written
// and waits for the next round; once it has ended, it goes out as it is.
void CopyLines(FILE* log, long* position, bool coreEnded) {
  char line[kLineMax + 1];
  if (std::fseek(log, *position, SEEK_SET) != 0) return;
  while (std::fgets(line, sizeof line, log) != nullptr) {
    const size_t length = std::strlen(line);
    const bool whole = length == kLineMax || (length > 0 && line[length - 1] == '\n');
    if (!whole && !coreEnded) break;
    *position = std::ftell(log);
    Forward(line);
  }
}

// The folder part of path ("work/" of "work/logfile_03.txt"; "." for none).
void FolderOf(const char* path, char (&folder)[64]) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    std::snprintf(folder, sizeof folder, ".");
    return;
  }
  std::snprintf(folder, sizeof folder, "%.*s", static_cast<int>(slash - path + 1), path);
}

Sleeper SleeperOpen(const CoreOutputControl* control) {
  Sleeper s = {control->wake, -1, -1, -1, -1, false};
  s.timer = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
  // The steady clock the follow-up is reckoned in is the monotonic one.
  s.followUp = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (CoreFollow.load() == CORE_FOLLOW_POLLING) return s;
  s.inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (s.inotify < 0) return s;
  char folder[64];
  FolderOf(control->logPath, folder);
  s.watch = inotify_add_watch(s.inotify, folder, kFolderEvents | IN_ONLYDIR);
  if (s.watch < 0) {
    close(s.inotify);
    s.inotify = -1;
  }
  return s;
}

void SleeperClose(Sleeper* s) {
  if (s->timer >= 0) close(s->timer);
  if (s->followUp >= 0) close(s->followUp);
  if (s->inotify >= 0) close(s->inotify);  // its watches go with it
}

// From the folder to the log itself, once the log is open. Should the log's
// watch fail, the thread polls from now on.
void WatchLog(Sleeper* s, const char* path) {
  if (s->inotify < 0) return;
  inotify_rm_watch(s->inotify, s->watch);
  s->watch = inotify_add_watch(s->inotify, path, kLogEvents);
  if (s->watch < 0) {
    close(s->inotify);
    s->inotify = -1;
  }
}

// How long to sleep at most: for ever when every change wakes the thread,
// else the polling interval.
int SleepLimit(const Sleeper& s, bool logOpen) {
  const bool events =
      s.wake >= 0 && (s.inotify >= 0 || CoreFollow.load() == CORE_FOLLOW_EVENTS);
  if (events) return kWaitForEver;
  return logOpen ? kEndOfFileMs : kOpenRetryMs;
}

// Sets the timer for the moment the unit's deadline has passed, once the
// core runs: the deadline check of the progress update then runs even for a
// core that writes nothing. One shot a run.
void ArmDeadline(Sleeper* s) {
  TimeValue deadline;
  if (s->timer < 0 || s->deadlineArmed || !coreRunning.load() ||
      !CoreRunDeadline(&deadline)) {
    return;
  }
  s->deadlineArmed = true;
  // The deadline has passed only once the clock, which counts whole
  // milliseconds, is beyond it.
  const uint64_t nanoseconds = TimeFractionToMicroseconds(deadline.fraction) * 1000;
  itimerspec when = {};
  when.it_value.tv_sec = static_cast<time_t>(deadline.seconds + TIME_EPOCH_OFFSET) +
                         static_cast<time_t>((nanoseconds + 1000000) / 1000000000);
  when.it_value.tv_nsec = static_cast<long>((nanoseconds + 1000000) % 1000000000);
  if (when.it_value.tv_sec <= 0) when.it_value = {0, 1};  // long past: at once
  timerfd_settime(s->timer, TFD_TIMER_ABSTIME, &when, nullptr);
}

// Sets the follow-up timer for the moment a deadline stop this thread made
// is to be followed up, if one waits for it. Where the timer cannot be had,
// the follow-up waits for the thread's next wake.
void ArmFollowUp(const Sleeper& s) {
  std::chrono::steady_clock::time_point due;
  if (s.followUp < 0 || !CoreStopFollowUpDue(&due)) return;
  const auto since =
      std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch());
  itimerspec when = {};
  when.it_value.tv_sec = static_cast<time_t>(since.count() / 1000000000);
  when.it_value.tv_nsec = static_cast<long>(since.count() % 1000000000);
  if (when.it_value.tv_sec <= 0 && when.it_value.tv_nsec <= 0) when.it_value = {0, 1};
  timerfd_settime(s.followUp, TFD_TIMER_ABSTIME, &when, nullptr);
}

// Empties a non-blocking descriptor; what it said has been heard.
void Drain(int fd) {
  alignas(inotify_event) char events[sizeof(inotify_event) + NAME_MAX + 1];
  while (read(fd, events, sizeof events) > 0) {
  }
}

// Sleeps until something may have changed: news from RunCore, the deadline,
// the follow-up, a change of the log or its folder, or the end of the
// polling interval.
void Sleep(Sleeper* s, bool logOpen) {
  pollfd watched[4] = {{s->wake, POLLIN, 0},
                       {s->timer, POLLIN, 0},
                       {s->inotify, POLLIN, 0},
                       {s->followUp, POLLIN, 0}};
  if (poll(watched, 4, SleepLimit(*s, logOpen)) <= 0) return;
  if ((watched[0].revents & POLLIN) != 0) Drain(s->wake);
  if ((watched[2].revents & POLLIN) != 0) Drain(s->inotify);
  if ((watched[3].revents & POLLIN) != 0) Drain(s->followUp);
  if ((watched[1].revents & POLLIN) != 0) {
    Drain(s->timer);
    CoreDeadlineCheck();
  }
}

FILE* TryOpen(Sleeper* s, const char* path) {
  FILE* log = std::fopen(path, "re");
  if (log != nullptr) WatchLog(s, path);
  return log;
}

}  // namespace

void CoreOutputThread(void* arg) {
  auto* control = static_cast<CoreOutputControl*>(arg);
  Sleeper sleeper = SleeperOpen(control);
  FILE* log = nullptr;
  long position = 0;
  while (!control->stop.load()) {
    if (log == nullptr) log = TryOpen(&sleeper, control->logPath);
    if (log != nullptr) CopyLines(log, &position, false);
    ArmDeadline(&sleeper);
    CoreStopFollowUp(std::chrono::steady_clock::now());
    ArmFollowUp(sleeper);
    if (control->stop.load()) break;
    Sleep(&sleeper, log != nullptr);
  }
  if (log != nullptr) {
    CopyLines(log, &position, true);
    std::fclose(log);
  }
  SleeperClose(&sleeper);
  // The last touch of the control block, which RunCore releases after this.
  sem_post(&control->finished);
}
