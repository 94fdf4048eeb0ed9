/*
 * Turns a core's exit code into what the rest of the pass does: each case logs its message, may
 * add points to the loop's failure score, may mark the current unit for deletion, and returns one
 * of three outcomes. Pass calls this after every core run, and every code other than the finished
 * and interrupted ones yields kRetry. The points added here are what DownloadSeriesIfDue weighs
 * against its threshold of 3.
 */
#include "client/work_loop_internal.h"
#include "cores/cores.h"
#include "output/log.h"
#include "runtime/printable.h"

namespace {

// Points towards a core download.
constexpr uint32_t kFailedRun = 1;
// Reaches the download threshold of 3 on its own, so CORE_OUTDATED or CORE_MISSING brings a core
// download on the same pass, while kFailedRun codes need three runs.
constexpr uint32_t kCoreSuspect = 3;

void Say(const char* text) {
  LogAt(LEVEL_PROGRESS, "%s", text);
}

void ReportStartFailure(const WorkLoop& loop) {
  // Skips taking the guard when nothing would be printed.
  if (!LogLevelOn(LEVEL_PROGRESS)) return;
  QueueChangeGuard guard;
  const QueueSlot& slot = loop.queue->slots[loop.position];
  // The name comes from the server, and is not terminated when it fills its
  // room.
  const auto* name =
      reinterpret_cast<const char*>(slot.workHeader + WORK_HEADER_CORE_NAME);
  // The field's size is given to Printable, so the unterminated name is read only within its room.
  LogPrintf("+ Error starting %s core.\n",
            Printable<WORK_HEADER_CORE_NAME_SIZE>(name).text());
}

// A code that says the unit itself is bad.
ExitOutcome DropUnit(WorkLoop* loop) {
  // Marks without points, so a bad unit does not push towards a core download; DeleteIfMarked acts
  // on the mark later in the same pass.
  loop->deleteCurrent = true;
  return ExitOutcome::kRetry;
}

ExitOutcome Score(WorkLoop* loop, uint32_t points) {
  loop->failureScore += points;
  return ExitOutcome::kRetry;
}

}  // namespace

ExitOutcome ActOnExitCode(WorkLoop* loop) {
  switch (loop->exitCode) {
    case RESTART_CORE:
      Say("+ Restarting core (settings changed) \n");
      // No points; Pass also skips the retry pause for this code.
      CoreRestartRequested.store(true);
      return ExitOutcome::kRetry;
    case START_FAILED:
      ReportStartFailure(*loop);
      return Score(loop, kFailedRun);
    case FINISHED_UNIT:
    case RETURN_RESULT:
      return ExitOutcome::kFinished;
    case SPECIAL_EXIT:
      Say("Core internal error: SPECIAL_EXIT\n");
      return Score(loop, kFailedRun);
    case INTERRUPTED:
      return ExitOutcome::kInterrupted;
    case CORE_OUTDATED:
      Say("+ Core out of date. Auto updating...\n");
      // coreRefreshed is set by a download series, so this second report means the fresh core
      // still refuses the unit; the points are added all the same.
      if (loop->coreRefreshed) {
        Say("New core downloaded for this work unit, but still out of date.\n");
        loop->deleteCurrent = true;
      }
      return Score(loop, kCoreSuspect);
    case BAD_WORK_FORMAT:
      Say("+ The core could not recognize the format of the provided work file.\n");
      return DropUnit(loop);
    case BAD_WORK_UNIT:
      Say("+ The core could not validate the current work unit for processing.\n");
      return DropUnit(loop);
    case CORRUPT_WORK_FILES:
      Say("+ Work unit files corrupt\n");
      Say("Possibly received incorrectly.\n");
      return DropUnit(loop);
    case BAD_ARGUMENTS:
      Say("Client internal error: Core did not recognize client arguments.\n");
      return Score(loop, kFailedRun);
    case WORK_FILES_MISSING:
      Say("The core could not find the work files specified. Removing from queue\n");
      return DropUnit(loop);
    case FILE_ERROR:
      Say("Error opening or reading from a file.\n");
      return DropUnit(loop);
    case CORE_MISSING:
      Say("- Core is not present or corrupted.\n");
      return Score(loop, kCoreSuspect);
    default:
      LogAt(LEVEL_PROGRESS, "Client-core communications error: ERROR 0x%x\n",
            loop->exitCode);
      // An unknown code both drops the unit and scores a point.
      loop->deleteCurrent = true;
      return Score(loop, kFailedRun);
  }
}
