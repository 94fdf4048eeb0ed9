#include "client/shutdown.h"

#include "client/instance_check.h"
#include "cores/cores.h"
#include "facts/exit_gate.h"
#include "facts/options.h"
#include "output/log.h"
#include "platform/console_events.h"
#include "runtime/process.h"

void ClientSignalHandler(int signal) {
  if (signal != 2 && signal != 15) {
    SignalHandlerSet(15, ClientSignalHandler);
    SignalHandlerSet(2, ClientSignalHandler);
    return;
  }
  if (!ClientEndClaim()) ClientEndPark();

  if (signal == 2) {
    InstanceCheck(INSTANCE_REMOVE);
    LogAt(LEVEL_VERBOSE, "***** Got a SIGTERM signal (%u) from OS\n", 2u);
  } else {
    LogAt(LEVEL_VERBOSE, "***** Got an Activate signal (%u) from OS\n", 15u);
    InstanceCheck(INSTANCE_REMOVE);
  }
  // Waits until the core has ended, within a bound: no core outlives the
  // client, and an honest one writes its checkpoint first.
  CoreStopIfRunning();
  LogFinal("\nTarvex Client Shutdown.\n");
  ProgramExit(0);
}

int ConsoleEventHandler(uint32_t event) {
  if (event == CONSOLE_EVENT_LOGOFF && Options.service) return 1;
  ClientSignalHandler(2);
  return 1;
}

void ClientShutdown() {
  InstanceCheck(INSTANCE_REMOVE);
  // Called directly rather than raised through the runtime: the handler may
  // not be installed there yet, and raising it would then end the process
  // with status 3 instead of an orderly 0.
  ClientSignalHandler(2);
  ClientEndPark();
}
