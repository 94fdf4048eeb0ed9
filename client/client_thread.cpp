#include "client/client_thread.h"

#include "client/options.h"
#include "client/shutdown.h"
#include "output/log.h"

// The main work loop and the one-job modes are not part of this build yet.
// The thread says so plainly instead of pretending to work: a one-job run
// ends at once, a normal run stays idle until it is stopped.
void ClientThreadMain(void* request) {
  const auto* run = static_cast<const RunRequest*>(request);
  switch (run->mode) {
    case RUN_MODE_DELETE:
    case RUN_MODE_SEND:
    case RUN_MODE_QUEUE_INFO:
      LogPrintf("This client cannot yet %s: the work loop is not built in.\n",
                run->mode == RUN_MODE_DELETE ? "delete queued units"
                : run->mode == RUN_MODE_SEND ? "send results"
                                             : "list the work queue");
      ClientShutdown();
    default:
      LogPrintf(
          "This client cannot yet fetch or process work units: the work loop is not "
          "built in. Idle until stopped.\n");
      return;
  }
}
