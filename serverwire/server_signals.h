// The signals that end a server program: SIGINT and SIGTERM, taken by one
// thread with sigwait rather than by a handler, so that the server stops in
// order (listeners closed, the store flushed) on the main thread.
#pragma once

#include <signal.h>

// Blocks SIGINT and SIGTERM on the calling thread, before it starts any other
// (they inherit the mask, so none of them is interrupted by one), and ignores
// SIGPIPE (a peer that goes away mid-reply must not end the server). The set
// to hand to AwaitStopSignal.
sigset_t BlockStopSignals();

// Waits until one of stopSignals arrives.
void AwaitStopSignal(const sigset_t& stopSignals);
