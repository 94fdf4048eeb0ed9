// The orderly ends of the client.
//
// Every orderly end goes through ClientSignalHandler with 2 or 15: instance
// marker removed, "\nTarvex Client Shutdown.\n", log closed, status 0. The
// handler may run on any thread at any moment (signal dispatch, the signal
// watcher, the client thread, start-up); the exit gate (facts/exit_gate.h)
// lets only the first end of the process happen.
#pragma once

#include <cstdint>

// The described signal handler. It cannot carry the bare name SignalHandler,
// which runtime/process.h gives to the handler type.
//
// 2 and 15 end the process with status 0 (2 logs as "SIGTERM", 15 as
// "Activate", at level 6). Any other value installs the handler again for 15
// and 2 through SignalHandlerSet and returns.
void ClientSignalHandler(int signal);

// The console-event handler: a logoff event is ignored under "-service";
// every other event ends the client as signal 2 does. Returns 1 (handled)
// when it returns at all.
int ConsoleEventHandler(uint32_t event);

// The ordinary end used by start-up and the main loop: instance marker
// removed, then ClientSignalHandler(2). Does not return.
[[noreturn]] void ClientShutdown();
