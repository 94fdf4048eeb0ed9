/*
 * Performs the steps that follow a core run once Pass has chosen them: returning a finished unit's
 * result and taking the next, handling an interrupted unit, core-download series once the failure
 * score calls for one, and deleting marked units with a queue purge after too many. All state
 * lives in WorkLoop. failureScore is reset after a finish or a download series, downloadSeries
 * only by a normal finish, and deletedUnits by a finish or a purge. Each step that takes a new
 * unit refreshes suffix, and returns kStop when none can be had.
 */
#include <cstring>

#include "client/network_hours.h"
#include "client/queue_upkeep.h"
#include "client/result_return.h"
#include "client/shutdown.h"
#include "client/work_loop_internal.h"
#include "cores/core_download.h"
#include "cores/cores.h"
#include "cores/unit_result.h"
#include "facts/options.h"
#include "facts/settings.h"
#include "output/log.h"
#include "protocol/protocol.h"
#include "runtime/console.h"
#include "runtime/process.h"

namespace {

constexpr uint32_t kScoreForDownload = 3;
// The sleep comes once downloadSeries passes 5, on the sixth series since the last normal finish;
// it is not reset by the sleep, so each later series sleeps too.
constexpr uint32_t kSeriesBeforeSleep = 5;
constexpr uint32_t kDaySleepMs = 86400000;
// Total attempts, so at most 20 retry waits follow the first try.
constexpr int kDownloadAttempts = 21;
// After ten deletions the eleventh marked unit purges the queue instead.
constexpr uint32_t kDeletionsBeforePurge = 10;
// Fewer than 2 READY units, or more than kManyDone (six or more) DONE ones, make batch mode go to
// the server.
constexpr uint32_t kFewReady = 2;
constexpr uint32_t kManyDone = 5;

// Takes the next unit; false (with the message) when the queue is full and
// none can be had.
bool TakeNextUnit(WorkLoop* loop) {
  if (GetNewWork(loop->queue, &loop->position, 0, 0) == 0) return true;
  LogAt(LEVEL_PROGRESS, "Fatal: Work queue full\n");
  return false;
}

void SleepADay() {
  if (LogLevelOn(LEVEL_PROGRESS)) {
    LogPrintf(
        "\nTarvex will go to sleep for 1 day as there have been %i consecutive Cores "
        "executed which failed to complete a work unit.\n",
        static_cast<int>(kSeriesBeforeSleep));
    LogPrintf("(To wake it up early, quit the application and restart it.)\n");
    LogPrintf("If problems persist, please visit our website at %s for help.\n",
              PROJECT_SITE);
    LogPrintf("+ Sleeping...\n\n");
  }
  SleepMs(kDaySleepMs);
  LogAt(LEVEL_PROGRESS, "Waking.\n");
}

// Up to kDownloadAttempts downloads of the current unit's core with the
// back-off between them; false when every one failed.
bool DownloadCurrentCore(const WorkLoop& loop) {
  char coreFile[CORE_NAME_SIZE];
  CurrentCoreFile(loop, coreFile);
  uint32_t coreNumber = 0;
  // One byte larger and zeroed, so the copied location stays terminated even when it fills its
  // room.
  char location[CORE_LOCATION_SIZE + 1] = {};
  uint8_t flags = 0;
  {
    // Only the copy is made under the guard; the waits and downloads below run without it.
    QueueChangeGuard guard;
    const QueueSlot& slot = loop.queue->slots[loop.position];
    coreNumber = WorkHeaderGet32(&slot, WORK_HEADER_CORE_NUMBER);
    std::memcpy(location, slot.coreLocation, CORE_LOCATION_SIZE);
    flags = slot.locationFlags;
  }
  NetworkHoursWait();
  RetryWait(RETRY_FIRST_MS, RETRY_CEILING_MS, RETRY_JITTER_MS);
  for (int failures = 1;; ++failures) {
    if (DownloadCore(coreNumber, coreFile, location, flags) == 0) return true;
    // failures counts attempts made: the 21st failure returns false, and the log names the attempt
    // about to start.
    if (failures == kDownloadAttempts) return false;
    LogAt(LEVEL_PROGRESS, "+ Core download error (#%d), waiting before retry...\n\n",
          failures + 1);
    RetryWait(0, 0, 0);
    NetworkHoursWait();
  }
}

// Returns the finished unit's result as the batch setting asks; true when
// results were sent.
bool ReturnResults(WorkLoop* loop) {
  WorkQueue* queue = loop->queue;
  if (!Settings.batchMode) {
    LogAt(LEVEL_PROGRESS, "Sending work to server\n");
    // The unit is cleaned up only when its own send succeeded; any other results still go with
    // SendAllUnits, and true is returned either way.
    if (SendUnit(queue, loop->position) == 0) UnitCleanup(loop->position);
    SendAllUnits(queue);
    return true;
  }
  // For example 1 READY unit sends; 3 READY with 6 DONE sends; 3 READY with 5 DONE sends nothing
  // and returns false.
  if (QueueCount(queue, READY) < kFewReady) {
    LogAt(LEVEL_CONNECT,
          "Less than 2 units left to work on. Will submit and get work.\n");
  } else if (QueueCount(queue, DONE) > kManyDone) {
    LogAt(LEVEL_CONNECT, "Six or more results to be sent. Will submit and get work.\n");
  } else {
    return false;
  }
  SendAllUnits(queue);
  return true;
}

void PauseOnce() {
  CloseConnections();
  if (LogLevelOn(LEVEL_PROGRESS)) {
    LogPrintf("+ Paused after finishing unit\n");
    LogPrintf("Press Enter to continue, Ctrl-C to exit...\n");
  }
  char line[256];
  ConsoleReadLine(line, sizeof line, 0);
  // Cleared so the pause comes after this one unit only.
  Options.pause = false;
}

}  // namespace

void DownloadSeriesIfDue(WorkLoop* loop) {
  if (loop->failureScore < kScoreForDownload) return;
  // Incremented before the test: the sixth series sleeps first.
  if (++loop->downloadSeries > kSeriesBeforeSleep) SleepADay();
  LogAt(LEVEL_PROGRESS, "- Attempting to download new core...\n");
  // On failure the unit is marked, yet the score is reset and coreRefreshed set either way.
  if (!DownloadCurrentCore(*loop)) {
    loop->deleteCurrent = true;
    LogAt(LEVEL_PROGRESS,
          "- Giving up on downloading core, trying new work unit instead\n");
  }
  loop->failureScore = 0;
  loop->coreRefreshed = true;
}

PassNext DeleteIfMarked(WorkLoop* loop) {
  if (!loop->deleteCurrent) return PassNext::kGoOn;
  // The test comes before the increment, so deletedUnits reads 10 only at the eleventh mark.
  if (loop->deletedUnits >= kDeletionsBeforePurge) {
    LogAt(LEVEL_PROGRESS, "Too many errors during run. Purging queue.\n");
    QueuePurge(loop->queue);
    loop->deletedUnits = 0;
    // deleteCurrent stays: the next pass's deletion takes whatever unit is
    // current then.
    return PassNext::kPassAgain;
  }
  ++loop->deletedUnits;
  LogPrintf("Deleting current work unit & continuing...\n");
  UnitCleanup(loop->position);
  loop->deleteCurrent = false;
  loop->coreRefreshed = false;
  // Results go out before the next unit is taken, and connections are closed even when no unit
  // could be had.
  SendAllUnits(loop->queue);
  const bool taken = TakeNextUnit(loop);
  CloseConnections();
  if (!taken) return PassNext::kStop;
  SuffixUpdate(loop);
  return PassNext::kGoOn;
}

PassNext FinishUnit(WorkLoop* loop) {
  // RETURN_RESULT also reaches here but counts as not normal: downloadSeries stays,
  // finishedNormally is not set and the performance figure is not updated.
  const bool normal = loop->exitCode == FINISHED_UNIT;
  // Out of the work folder, where the next unit's core could rewrite it, and
  // on the disk before the queue says DONE: a crash before the save runs
  // the unit again, one after it finds the result.
  if (UnitResultTake(loop->position) != 0) {
    LogAt(LEVEL_PROGRESS,
          "- Warning: Could not move the result of unit %02u out of the work folder\n",
          loop->position);
  }
  {
    QueueChangeGuard guard;
    QueueSlot& slot = loop->queue->slots[loop->position];
    if (normal) {
      loop->downloadSeries = 0;
      slot.finishedNormally = 1;
    }
    slot.state = DONE;
    TimeNow(&slot.completedTime);
    if (normal) UpdatePerformanceFraction(loop->queue, loop->position);
    // Saved only after the result was moved, so the DONE state never precedes the result on disk.
    QueueSave(loop->queue);
  }
  const bool resultsSent = ReturnResults(loop);
  loop->failureScore = 0;
  loop->deletedUnits = 0;
  // Both checks come after the results were returned; ClientShutdown does not return.
  if (Options.pause) PauseOnce();
  if (Options.oneUnit) {
    LogAt(LEVEL_PROGRESS, "+ -oneunit flag given and have now finished a unit. Exiting.");
    ClientShutdown();
  }
  if (GetNewWork(loop->queue, &loop->position, Settings.batchMode && resultsSent, 0) !=
      0) {
    LogAt(LEVEL_PROGRESS, "Fatal: Work queue full\n");
    return PassNext::kStop;
  }
  if (resultsSent) {
    SendAllUnits(loop->queue);
    CloseConnections();
  }
  SuffixUpdate(loop);
  return PassNext::kGoOn;
}

PassNext InterruptedUnit(WorkLoop* loop) {
  // A clear flag means the user stopped the core, not the deadline monitor.
  if (!DeadlineInterrupt.load()) {
    LogAt(LEVEL_PROGRESS, "+ Shutdown requested by user. Exiting.");
    ClientShutdown();
  }
  UnitCleanup(loop->position);
  if (!TakeNextUnit(loop)) return PassNext::kStop;
  CloseConnections();
  SuffixUpdate(loop);
  // Cleared only after the next unit is taken; on kStop the flag is left set.
  DeadlineInterrupt.store(false);
  return PassNext::kGoOn;
}
