// Computing only when the machine is the volunteer's to lend, as [settings]
// asks (facts/settings.h): while the machine is idle (logind's IdleHint on
// the system bus), while it is not on battery (the power-supply class in
// sysfs, followed through the kernel's uevents), and inside the computing
// hours. Each condition sets or clears its pause reason
// (client/compute_pause.h); the network hours gate transfers
// (client/network_hours.h) and are followed here only to say when they
// open and close.
//
// A new idle or power state acts only once it has lasted
// Settings.conditionHoldSeconds, so a key touched or a cable wiggled, or a
// burst of changes, gives at most one action; the hours act at their edges.
// Each action is logged once with its reason. An idle state that cannot be
// learnt (no system bus, no logind) counts as "in use".
//
// One watcher thread follows everything, asleep in poll on the bus socket,
// the uevent socket and one timerfd: it wakes for a change, for the end of
// a hold, at an edge of the hours (or a change of the clock) and, while
// idleonly is on, every CONDITIONS_ASK_SECONDS to ask logind again, which
// signals no change for text sessions (a console, ssh). Without a setting
// that asks for it there is no thread and nothing is opened; where the
// thread cannot be had, what was opened for it is closed again.
#pragma once

#include "runtime/process.h"

inline constexpr unsigned CONDITIONS_ASK_SECONDS = 300;

// Learns the state of every condition [settings] asks for, sets their
// reasons at once (no hold at start), logs them, keeps transfers to the
// network hours, and starts the watcher. Start-up calls it once, in the
// normal run, before the client thread starts.
void ConditionsStart();

// For tests: sysfsRoot in place of "/sys", openUevents in place of the
// kernel's uevent socket (a socket that delivers datagrams in the uevent
// format) and, when given, startThread in place of ThreadStart for the
// watcher. Call before ConditionsStart.
using ConditionsThreadStart = int (*)(ThreadId*, ThreadEntry, void*, uint32_t);
void ConditionsTestSeams(const char* sysfsRoot, int (*openUevents)(),
                         ConditionsThreadStart startThread = nullptr);
