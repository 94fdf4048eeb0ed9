#include "client/client_thread.h"

#include "client/options.h"
#include "client/work_loop.h"

void ClientThreadMain(void* request) {
  WorkLoopRun(static_cast<const RunRequest*>(request));
}
