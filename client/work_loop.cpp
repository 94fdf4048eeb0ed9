#include "client/work_loop.h"

#include <cstdio>

#include "client/compute_pause.h"
#include "client/queue_upkeep.h"
#include "client/result_return.h"
#include "client/shutdown.h"
#include "client/work_loop_internal.h"
#include "cores/cores.h"
#include "facts/settings.h"
#include "output/log.h"
#include "runtime/process.h"

namespace {

constexpr uint32_t kRetryPauseMs = 5000;
constexpr int kBusyChecks = 10;
constexpr uint32_t kBusyCheckMs = 3000;

void RegisterSignals() {
  if (SignalHandlerSet(15, ClientSignalHandler) != 0 ||
      SignalHandlerSet(2, ClientSignalHandler) != 0) {
    LogAt(LEVEL_PROGRESS, "Signal registration failed\n");
    ClientShutdown();
  }
  // Real SIGINT and SIGTERM reach the handler through the console events in
  // any case; only other programs that signal by name are affected.
  if (!SignalNamesHeld()) {
    LogAt(LEVEL_PROGRESS,
          "Warning: Could not create this client's signal names (another user may hold "
          "them); it will still stop on SIGINT and SIGTERM\n");
  }
}

// Other parts read currentSlot too, so a bad stored value is mended there.
uint32_t StoredPosition(WorkQueue* queue) {
  QueueChangeGuard guard;
  if (queue->currentSlot >= QUEUE_SLOT_COUNT) {
    LogAt(LEVEL_VERBOSE, "- Bad Index stored in Work Queue. Has been reset to zero.\n");
    queue->currentSlot = 0;
  }
  return queue->currentSlot;
}

[[noreturn]] void DeleteOne(const RunRequest& request) {
  const auto position = static_cast<uint32_t>(request.argument);
  LogAt(LEVEL_PROGRESS, "Deleting work unit #%u from work queue...\n", position);
  if (UnitCleanup(position) != 0) {
    LogAt(LEVEL_PROGRESS, "- Failed to delete the requested work unit\n");
  }
  ClientShutdown();
}

[[noreturn]] void SendResults(WorkQueue* queue, const RunRequest& request) {
  LogAt(LEVEL_PROGRESS, "Attempting to return result(s) to server...\n");
  if (request.argument == 1) {
    if (SendAllUnits(queue) != 0) {
      LogAt(LEVEL_PROGRESS, "- Failed to send all units to server\n");
    }
  } else if (SendUnit(queue, static_cast<uint32_t>(request.sendIndex)) != 0) {
    LogAt(LEVEL_PROGRESS, "- Failed to send unit %02d to server\n", request.sendIndex);
  }
  ClientShutdown();
}

void StartAutosend(WorkQueue* queue) {
  ThreadId thread = 0;
  if (ThreadStart(&thread, AutosendThread, queue, AUTOSEND_STACK) == 0) return;
  LogAt(LEVEL_PROGRESS, "Warning: Could not start work queue send thread\n");
  SendAllUnits(queue);
  SendThreadBusy.store(0);
}

bool SlotIsReady(const WorkLoop& loop) {
  QueueChangeGuard guard;
  return loop.queue->slots[loop.position].state == READY;
}

// Sweeps deadlines, starts the autosend thread and settles on a READY unit;
// false when the queue is full and no unit can be had.
bool Prepare(WorkLoop* loop) {
  DeadlineSweep(loop->queue);
  StartAutosend(loop->queue);
  if (Settings.batchMode) {
    for (int i = 0; i < kBusyChecks && SendThreadBusy.load() != 0; ++i) {
      SleepMs(kBusyCheckMs);
    }
  }
  if (!SlotIsReady(*loop)) {
    if (GetNewWork(loop->queue, &loop->position, 0, 0) != 0) {
      LogAt(LEVEL_PROGRESS, "Fatal: Work queue full\n");
      return false;
    }
    CloseConnections();
  } else if (Settings.batchMode) {
    if (QueueCount(loop->queue, EMPTY) > 0) {
      GetNewWork(loop->queue, &loop->position, 1, 1);
      CloseConnections();
    } else {
      LogAt(LEVEL_CONNECT, "Queue is full.\n");
    }
  }
  SuffixUpdate(loop);
  return true;
}

// Runs the current unit's core, once computing is not paused; its exit
// code, or CORE_MISSING when there is no core to run.
int RunCurrentUnit(WorkLoop* loop) {
  PauseAwaitCompute();
  {
    QueueChangeGuard guard;
    loop->queue->slots[loop->position].state = ACTIVE;
  }
  if (LogLevelOn(LEVEL_PROGRESS)) {
    LogPrintf("\n");
    LogPrintf("+ Processing work unit\n");
  }
  char coreFile[CORE_NAME_SIZE];
  CurrentCoreFile(*loop, coreFile);
  LogAt(LEVEL_PROGRESS, "Core required: %s\n", coreFile);
  if (!CorePresent(coreFile)) {
    LogAt(LEVEL_PROGRESS, "Core not found.\n");
    return CORE_MISSING;
  }
  LogAt(LEVEL_PROGRESS, "Core found.\n");
  const int code = RunCore(coreFile, CORE_WORK_DIR, loop->suffix, false);
  LogAt(LEVEL_PROGRESS, "CoreStatus = %X (%d)\n", code, code);
  return code;
}

// One pass over the current unit.
PassNext Pass(WorkLoop* loop) {
  loop->exitCode = RunCurrentUnit(loop);
  const ExitOutcome outcome = ActOnExitCode(loop);
  // The monitor may stop a core for its deadline just as the core ends on
  // its own; unless the core did end interrupted, no stop is left to act
  // on, and a later interruption by the user must not be taken for one.
  if (outcome != ExitOutcome::kInterrupted) DeadlineInterrupt.store(false);
  switch (outcome) {
    case ExitOutcome::kFinished:
      if (FinishUnit(loop) == PassNext::kStop) return PassNext::kStop;
      break;
    case ExitOutcome::kInterrupted:
      if (InterruptedUnit(loop) == PassNext::kStop) return PassNext::kStop;
      DownloadSeriesIfDue(loop);
      break;
    case ExitOutcome::kRetry:
      DownloadSeriesIfDue(loop);
      break;
  }
  const PassNext next = DeleteIfMarked(loop);
  if (next != PassNext::kGoOn) return next;
  if (loop->exitCode != RESTART_CORE && loop->exitCode != FINISHED_UNIT) {
    SleepMs(kRetryPauseMs);
  }
  return PassNext::kGoOn;
}

}  // namespace

void SuffixUpdate(WorkLoop* loop) {
  std::snprintf(loop->suffix, sizeof loop->suffix, UNIT_SUFFIX_FORMAT, loop->position);
}

void CloseConnections() {
  if (Settings.askBeforeConnecting) {
    LogAt(LEVEL_ALERT, "+ Connections closed: You may now disconnect\n");
    Settings.connectionPermitted.store(false);
  } else {
    LogAt(LEVEL_PROGRESS, "+ Closed connections\n");
  }
}

void CurrentCoreFile(const WorkLoop& loop, char* coreFile) {
  QueueChangeGuard guard;
  CoreFileName(coreFile, WorkHeaderGet32(&loop.queue->slots[loop.position],
                                         WORK_HEADER_CORE_NUMBER));
}

void WorkLoopRun(const RunRequest* request) {
  WorkQueue* queue = ClientQueue;
  if (queue == nullptr) {
    LogPrintf("- Error: No work queue is loaded, so no work can be done.\n");
    ClientShutdown();
  }
  RegisterSignals();
  WorkLoop loop = {};
  loop.queue = queue;
  loop.position = StoredPosition(queue);
  switch (request->mode) {
    case RUN_MODE_QUEUE_INFO:
      QueueList(queue);
      ClientShutdown();
    case RUN_MODE_DELETE:
      DeleteOne(*request);
    case RUN_MODE_SEND:
      SendResults(queue, *request);
    default:
      break;
  }
  if (!Prepare(&loop)) return;
  while (Pass(&loop) != PassNext::kStop) {
  }
}
