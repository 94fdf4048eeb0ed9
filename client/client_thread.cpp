/*
 * Runs the client's work loop on the RunRequest the thread receives.
 */
#include "client/client_thread.h"

#include "client/work_loop.h"
#include "facts/options.h"

void ClientThreadMain(void* request) {
  WorkLoopRun(static_cast<const RunRequest*>(request));
}
