#include "client/shutdown.h"

#include <atomic>

#include "client/instance_check.h"
#include "client/options.h"
#include "output/log.h"
#include "platform/console_events.h"
#include "runtime/process.h"

namespace {

std::atomic<bool> endClaimed{false};

// True for the first caller only.
bool ClaimEnd() {
  bool expected = false;
  return endClaimed.compare_exchange_strong(expected, true);
}

// The process is being ended by another thread; this one waits for that.
[[noreturn]] void Park() {
  for (;;) SleepMs(0x0FFFFFFF);
}

}  // namespace

void ClientSignalHandler(int signal) {
  if (signal != 2 && signal != 15) {
    SignalHandlerSet(15, ClientSignalHandler);
    SignalHandlerSet(2, ClientSignalHandler);
    return;
  }
  if (!ClaimEnd()) Park();

  if (signal == 2) {
    InstanceCheck(INSTANCE_REMOVE);
    if (LogLevelOn(6)) LogPrintf("***** Got a SIGTERM signal (%u) from OS\n", 2u);
  } else {
    if (LogLevelOn(6)) LogPrintf("***** Got an Activate signal (%u) from OS\n", 15u);
    InstanceCheck(INSTANCE_REMOVE);
  }
  LogWrite("\nTarvex Client Shutdown.\n");
  CloseLog();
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
  Park();
}

void ClientExit(int status) {
  if (!ClaimEnd()) Park();
  ProgramExit(status);
}
