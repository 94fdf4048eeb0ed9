// Pausing computing: the reasons that hold it, set and cleared by whoever
// learns of them (the volunteer's command, the watcher of the machine's
// state), and the one place that decides whether computing goes on.
#pragma once

// Why computing is paused. Several reasons can hold at once; computing goes
// on only when none holds.
enum class PauseReason : unsigned {
  kVolunteer = 0,      // tvx-control pause
  kMachineInUse = 1,   // [settings] asks for an idle machine, and it is not
  kOnBattery = 2,      // [settings] asks for mains power, and it is on battery
  kOutsideHours = 3,   // outside the computing hours of [settings]
};

// Sets or clears one reason. Thread-safe; returns at once. While any reason
// holds, no core starts and the running core is paused; when the last one
// clears, computing resumes.
void PauseSet(PauseReason reason, bool holds);

// The reasons holding now, as bits (1u << reason).
unsigned PauseReasonsNow();
