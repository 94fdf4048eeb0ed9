#include "client/conditions.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/compute_pause.h"
#include "client/network_hours.h"
#include "facts/settings.h"
#include "output/log.h"
#include "platform/hours.h"
#include "platform/logind_idle.h"
#include "platform/power_supply.h"
#include "runtime/process.h"

namespace {

constexpr uint32_t kBusTimeoutMs = 5000;
constexpr int64_t kAskAgainMs = int64_t{CONDITIONS_ASK_SECONDS} * 1000;
constexpr uint32_t kWatcherStack = 256 * 1024;

const char* sysfsRoot = POWER_SUPPLY_SYSFS;
int (*openUevents)() = UeventOpen;
ConditionsThreadStart startThread = ThreadStart;

// One condition: the state last acted on, and a different one that waits
// for its hold to pass.
struct Condition {
  bool enabled = false;
  bool held = false;  // computing (or, for the network, transfers) held back
  int64_t dueMs = 0;  // monotonic time at which the other state acts; 0 none
  void (*act)(bool held) = nullptr;
};

struct Watcher {
  Condition idle;
  Condition battery;
  Condition hours;
  Condition network;
  IdleWatch bus;
  int uevents = -1;
  int timer = -1;
  int64_t askMs = 0;  // monotonic time to ask logind again (or read sysfs)
  // The wall-clock second the hours were last looked at: their next edge
  // counts from it, so that an edge passed since is not missed.
  int64_t lookedAt = 0;
};

// Lives as long as the process, never destroyed, since the watcher thread
// may still run while the process exits; only that thread touches it once
// it runs.
Watcher& watcher = *new Watcher;

int64_t ClockMs(clockid_t clock) {
  timespec now = {};
  clock_gettime(clock, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int64_t MonotonicMs() {
  return ClockMs(CLOCK_MONOTONIC);
}

// Seconds on the wall clock; not time(), whose coarse clock may still show
// the second before an edge the timer has just marked.
int64_t WallSeconds() {
  return ClockMs(CLOCK_REALTIME) / 1000;
}

// "mon 22:00", or "never" when the hours do not open within a week.
void OpeningText(const Hours& hours, char* text) {
  const int64_t opening = HoursNextOpening(&hours, WallSeconds());
  if (opening < 0) {
    std::strcpy(text, "never");
  } else {
    HoursFormat(text, opening);
  }
}

void ActIdle(bool held) {
  if (!held) {
    LogAt(LEVEL_PROGRESS, "+ The machine is idle\n");
  } else if (watcher.bus.idle == IDLE_BUSY) {
    LogAt(LEVEL_PROGRESS, "+ The machine is in use\n");
  } else {
    LogAt(LEVEL_PROGRESS,
          "+ logind cannot be asked whether the machine is idle: it counts as in use\n");
  }
  PauseSet(PauseReason::kMachineInUse, held);
}

void ActBattery(bool held) {
  LogAt(LEVEL_PROGRESS,
        held ? "+ The machine is on battery\n" : "+ The machine is on mains power\n");
  PauseSet(PauseReason::kOnBattery, held);
}

// Says that hours opened, or that they closed and until when.
void SayHours(bool held, const Hours& hours, const char* opened, const char* closed) {
  if (!held) {
    LogAt(LEVEL_PROGRESS, "%s\n", opened);
    return;
  }
  char until[HOURS_TEXT_SIZE];
  OpeningText(hours, until);
  LogAt(LEVEL_PROGRESS, "%s (until %s)\n", closed, until);
}

void ActHours(bool held) {
  SayHours(held, Settings.computeHours, "+ Inside the computing hours",
           "+ Outside the computing hours");
  PauseSet(PauseReason::kOutsideHours, held);
}

void ActNetwork(bool held) {
  SayHours(held, Settings.netHours, "+ Inside the network hours: transfers may go on",
           "+ Outside the network hours: transfers wait");
}

// Takes the state seen now: the same as acted on ends any wait; another
// starts the hold, unless it is already waiting.
void Observe(Condition* c, bool held, int64_t now, int64_t holdMs) {
  if (!c->enabled) return;
  if (held == c->held) {
    c->dueMs = 0;
  } else if (c->dueMs == 0) {
    c->dueMs = now + holdMs;
  }
}

void Settle(Condition* c, int64_t now) {
  if (!c->enabled || c->dueMs == 0 || now < c->dueMs) return;
  c->dueMs = 0;
  c->held = !c->held;
  c->act(c->held);
}

void ObserveAll(int64_t now, bool readPower) {
  const int64_t hold = int64_t{Settings.conditionHoldSeconds} * 1000;
  const int64_t wall = WallSeconds();
  watcher.lookedAt = wall;
  Observe(&watcher.idle, watcher.bus.idle != IDLE_IDLE, now, hold);
  if (readPower) Observe(&watcher.battery, PowerOnBattery(sysfsRoot), now, hold);
  Observe(&watcher.hours, !HoursContain(&Settings.computeHours, wall), now, 0);
  Observe(&watcher.network, !HoursContain(&Settings.netHours, wall), now, 0);
  for (Condition* c :
       {&watcher.idle, &watcher.battery, &watcher.hours, &watcher.network}) {
    Settle(c, now);
  }
}

void Lower(int64_t* earliest, int64_t candidate) {
  if (candidate > 0 && (*earliest == 0 || candidate < *earliest)) *earliest = candidate;
}

// Sets the timer to the next moment anything is due, on the wall clock,
// so that an edge of the hours keeps to it; a change of the clock wakes
// the watcher too (TFD_TIMER_CANCEL_ON_SET).
void Arm() {
  const int64_t now = MonotonicMs();
  int64_t due = 0;
  for (const Condition* c : {&watcher.idle, &watcher.battery}) {
    if (c->enabled) Lower(&due, c->dueMs);
  }
  if (watcher.idle.enabled || (watcher.battery.enabled && watcher.uevents < 0)) {
    Lower(&due, watcher.askMs);
  }
  const int64_t wallNow = ClockMs(CLOCK_REALTIME);
  int64_t wall = due == 0 ? 0 : wallNow + (due > now ? due - now : 0);
  const int64_t second = watcher.lookedAt;
  if (watcher.hours.enabled)
    Lower(&wall, HoursNextEdge(&Settings.computeHours, second) * 1000);
  if (watcher.network.enabled)
    Lower(&wall, HoursNextEdge(&Settings.netHours, second) * 1000);
  itimerspec when = {};
  if (wall > 0) {
    when.it_value.tv_sec = wall / 1000;
    when.it_value.tv_nsec = wall % 1000 * 1000000 + 1;  // never zero: zero disarms
  }
  timerfd_settime(watcher.timer, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &when,
                  nullptr);
}

void OpenBus() {
  if (IdleWatchOpen(&watcher.bus, kBusTimeoutMs) != 0) {
    LogAt(LEVEL_PROGRESS,
          "- Warning: the system bus cannot be reached; asking again in %u seconds\n",
          CONDITIONS_ASK_SECONDS);
  }
}

// The periodic turn: ask logind again (or reach the bus again), and read
// the power supply where no uevents come.
void AskAgain(int64_t now, bool* readPower) {
  watcher.askMs = now + kAskAgainMs;
  if (watcher.idle.enabled) {
    if (watcher.bus.bus.fd < 0) {
      OpenBus();
    } else if (IdleWatchAsk(&watcher.bus) != 0) {
      IdleWatchClose(&watcher.bus);
    }
  }
  if (watcher.battery.enabled && watcher.uevents < 0) *readPower = true;
}

void TakeBus() {
  if (IdleWatchRead(&watcher.bus) == 0) return;
  IdleWatchClose(&watcher.bus);
  LogAt(LEVEL_PROGRESS, "- Warning: lost the system bus; asking again in %u seconds\n",
        CONDITIONS_ASK_SECONDS);
}

[[noreturn]] void Watch(void*) {
  for (;;) {
    Arm();
    pollfd ready[3] = {{watcher.timer, POLLIN, 0},
                       {watcher.bus.bus.fd, POLLIN, 0},
                       {watcher.uevents, POLLIN, 0}};
    if (poll(ready, 3, -1) < 0 && errno != EINTR) SleepMs(1000);
    const int64_t now = MonotonicMs();
    bool readPower = false;
    if (ready[1].revents != 0) TakeBus();
    if (ready[2].revents != 0 && UeventPowerSupplyChanged(watcher.uevents)) {
      readPower = true;
    }
    if (ready[0].revents != 0) {
      uint64_t expirations = 0;
      // ECANCELED after a change of the clock: Arm sets it again.
      if (read(watcher.timer, &expirations, sizeof expirations) < 0) expirations = 0;
    }
    if (now >= watcher.askMs) AskAgain(now, &readPower);
    ObserveAll(now, readPower);
  }
}

// Where the watcher cannot run, nothing would read the bus, the uevents or
// the timer: they are closed rather than left to fill up.
void CloseAll() {
  IdleWatchClose(&watcher.bus);
  for (int* fd : {&watcher.uevents, &watcher.timer}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

// The state at start acts at once and is logged.
void Begin(Condition* c, bool enabled, bool held, void (*act)(bool)) {
  c->enabled = enabled;
  c->act = act;
  if (!enabled) return;
  c->held = held;
  act(held);
}

}  // namespace

void ConditionsTestSeams(const char* root, int (*opener)(), ConditionsThreadStart start) {
  sysfsRoot = root;
  openUevents = opener;
  startThread = start != nullptr ? start : ThreadStart;
}

void ConditionsStart() {
  const bool hours = Settings.computeHoursSet;
  const bool network = Settings.netHoursSet;
  if (!Settings.idleOnly && !Settings.mainsOnly && !hours && !network) return;
  NetworkHoursEnforce();
  if (Settings.idleOnly) OpenBus();
  if (Settings.mainsOnly) {
    watcher.uevents = openUevents();
    if (watcher.uevents < 0) {
      LogAt(LEVEL_PROGRESS,
            "- Warning: power changes cannot be followed (%s); the power supply is read "
            "every %u seconds\n",
            std::strerror(errno), CONDITIONS_ASK_SECONDS);
    }
  }
  const int64_t wall = WallSeconds();
  watcher.lookedAt = wall;
  Begin(&watcher.idle, Settings.idleOnly, watcher.bus.idle != IDLE_IDLE, ActIdle);
  Begin(&watcher.battery, Settings.mainsOnly, PowerOnBattery(sysfsRoot), ActBattery);
  Begin(&watcher.hours, hours, !HoursContain(&Settings.computeHours, wall), ActHours);
  Begin(&watcher.network, network, !HoursContain(&Settings.netHours, wall), ActNetwork);
  watcher.askMs = MonotonicMs() + kAskAgainMs;
  watcher.timer = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
  ThreadId thread = 0;
  if (watcher.timer < 0 || startThread(&thread, Watch, nullptr, kWatcherStack) != 0) {
    LogAt(LEVEL_ALERT,
          "- Warning: the machine's state cannot be followed; it stays as it is now\n");
    CloseAll();
  }
}
