// The orderly ends of the client.
//
// Every orderly end goes through ClientSignalHandler with 2 or 15: instance
// marker removed, "\nTarvex Client Shutdown.\n", log closed, status 0. The
// handler may run on any thread at any moment (signal dispatch, the signal
// watcher, the client thread, start-up). Exactly one end of the process
// happens: the first caller of ClientExit or of the handler wins, and any
// later one parks its thread for good while the winner ends the process.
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

// Ends the process with status, unless another thread is already ending it;
// then parks the calling thread until that one is done. For the ends outside
// the handler: instance conflict (1), fatal start-up failures (-1).
[[noreturn]] void ClientExit(int status);
