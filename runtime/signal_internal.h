// Pieces of the signal machinery shared inside the runtime: the sender side
// (ProcessSignal) and the receiving side (handlers and watchers) must agree
// on the semaphore names and on how a signal is raised.
#pragma once

#include <cstdint>

// Size that holds any semaphore name with its terminating zero.
inline constexpr uint64_t SIGNAL_NAME_SIZE = 128;

// Writes the name of the semaphore that carries signal 2 or 15 to process pid,
// with its leading "/": signal 2 travels through "-SIGTERM", 15 through
// "-SIGINT". 0, or -1 for another signal.
int SignalSemaphoreName(uint64_t pid, int signal, char (&name)[SIGNAL_NAME_SIZE]);

// Raises signal 2 or 15 in the calling thread: takes the handler out of the
// table (leaving the default in force) and calls it. With the default in
// force the process ends with status 3. -1 for another signal, else 0.
int SignalRaise(int signal);

// Sends signal 2 or 15 to another process that runs: releases its semaphore
// when a file of the receiver's user holds the name; sends the real signal
// when another user holds it (the receiver then listens for real signals
// only), or when nobody does and the receiver catches the real signal. -1
// when a receiver without the name would be ended by the real signal (it
// installed no handler), when a release is still pending, or when the
// process does not run.
int SignalSendOther(uint64_t pid, int signal);
