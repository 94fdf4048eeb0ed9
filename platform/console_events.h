// Console events and termination signals, as Linux delivers them.
//
// The client was designed around a console that reports Ctrl-C, Ctrl-Break,
// logoff and similar events to a handler. On Linux the signals stand in:
//
//   SIGINT  (Ctrl-C)      -> signalRoute(2)
//   SIGTERM               -> signalRoute(15)
//   SIGHUP  (hang-up)     -> eventRoute(CONSOLE_EVENT_LOGOFF)
//   SIGQUIT (Ctrl-\)      -> eventRoute(CONSOLE_EVENT_BREAK)
//
// The real signal handlers only record the signal (async-signal-safe); the
// routes run later on a dispatching thread of this module, one signal at a
// time, so they may lock, log and end the process. A signal that arrives
// while a route runs waits its turn.
#pragma once

#include <cstdint>

// Event numbers, as the console of the client's first platform numbers them.
inline constexpr uint32_t CONSOLE_EVENT_CTRL_C = 0;
inline constexpr uint32_t CONSOLE_EVENT_BREAK = 1;
inline constexpr uint32_t CONSOLE_EVENT_CLOSE = 2;
inline constexpr uint32_t CONSOLE_EVENT_LOGOFF = 5;
inline constexpr uint32_t CONSOLE_EVENT_SHUTDOWN = 6;

// Returns nonzero when the event was handled.
using ConsoleEventRoute = int (*)(uint32_t event);
using ConsoleSignalRoute = void (*)(int signal);

// Installs the four signal handlers and starts the dispatching thread. Both
// routes are required. Only the first successful call installs anything;
// later calls change nothing and return -1. 0, or -1 when a route is missing
// or the handlers or the thread cannot be set up (the old handlers stay).
int ConsoleEventsInstall(ConsoleEventRoute eventRoute, ConsoleSignalRoute signalRoute);
