// The pause of computing: why it holds, and what it does.
//
// Reasons are set and cleared by the volunteer (tvx-control) and by the
// watchers of the machine's state. While any reason holds, no core starts
// (the client thread waits in PauseAwaitCompute) and the running core is
// held where it is (cores/cores.h, CorePauseSet): stopped with its memory,
// its deadline still watched. When the last reason clears, it goes on.
#pragma once

// Why computing is paused. Several reasons can hold at once; computing goes
// on only when none holds.
enum class PauseReason : unsigned {
  kVolunteer = 0,     // tvx-control pause
  kMachineInUse = 1,  // [settings] asks for an idle machine, and it is not
  kOnBattery = 2,     // [settings] asks for mains power, and it is on battery
  kOutsideHours = 3,  // outside the computing hours of [settings]
};

// Sets or clears one reason. Thread-safe; returns at once. While any reason
// holds, no core starts and the running core is paused; when the last one
// clears, computing resumes.
void PauseSet(PauseReason reason, bool holds);

// The reasons holding now, as bits (1u << reason).
unsigned PauseReasonsNow();

// How many reasons there are: bits above these are never set.
inline constexpr unsigned PAUSE_REASON_COUNT = 4;

// Blocks the calling thread (the client thread, before it starts a core)
// while any reason holds; returns at once when none does. It sleeps without
// waking until the last reason clears.
void PauseAwaitCompute();

// The reason as the volunteer reads it ("the machine is in use"), and as a
// short key for scripts ("in-use"). Static text.
const char* PauseReasonText(PauseReason reason);
const char* PauseReasonKey(PauseReason reason);
