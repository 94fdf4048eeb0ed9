// Whether the machine is idle, as logind tells it on the system bus: the
// IdleHint of org.freedesktop.login1.Manager, which a service reads without
// any access to the users' sessions.
//
// The watch asks for the hint once and then follows the PropertiesChanged
// signals logind sends when a session sets its hint (graphical desktops do,
// after their idle delay). logind works out the hint of text sessions (a
// console, ssh) from their terminal's last use only when asked and sends no
// signal for them, so the owner asks again now and then (IdleWatchAsk).
// Only messages from the bus name that answered the question count.
#pragma once

#include <cstdint>
#include <string>

#include "platform/system_bus.h"

inline constexpr int IDLE_UNKNOWN = -1;
inline constexpr int IDLE_BUSY = 0;
inline constexpr int IDLE_IDLE = 1;

struct IdleWatch {
  SystemBus bus;
  uint32_t asked = 0;  // serial of the question waiting for its answer; 0 none
  std::string logind;  // the unique bus name that answered
  int idle = IDLE_UNKNOWN;
};

// Connects, subscribes to logind's signals and asks for the hint, then waits
// up to timeoutMs for the answer. 0 when connected (watch->idle is
// IDLE_UNKNOWN when the answer did not come in time, or logind is not
// there); -1 when the bus cannot be reached.
int IdleWatchOpen(IdleWatch* watch, uint32_t timeoutMs);

// Asks logind for the hint again; the answer arrives through IdleWatchRead.
// 0, or -1 when the connection failed.
int IdleWatchAsk(IdleWatch* watch);

// Takes every message that has arrived (call when the bus socket is
// readable) and updates watch->idle. 0, or -1 when the connection is lost
// (watch->idle then keeps its last value; close and open again).
int IdleWatchRead(IdleWatch* watch);

void IdleWatchClose(IdleWatch* watch);
