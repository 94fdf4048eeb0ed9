#include "client/instance_check_internal.h"
#include "facts/exit_gate.h"
#include "output/log.h"
#include "runtime/file.h"
#include "runtime/process.h"
#include "runtime/process_lock.h"

namespace {

// In the client's own folder, where only its user may create names, so
// that no other user can take it ahead of the client.
constexpr const char* kLockName = "tvx4.lock";

// The holder writes its record just after taking the lock; a start that
// comes in that moment waits a little for it.
constexpr int kRecordTries = 20;
constexpr uint32_t kRecordWaitMs = 50;

Marker Holder() {
  Marker holder{};
  for (int i = 0; i < kRecordTries; ++i) {
    if (MarkerRead(kLockName, &holder) && holder.pid > 0) break;
    SleepMs(kRecordWaitMs);
  }
  return holder;
}

}  // namespace

void FolderLockCheck(uint32_t machineId) {
  char reason[128];
  const int taken = ProcessLockTake(kLockName, reason, sizeof reason);
  if (taken == PROCESS_LOCK_HELD) {
    char text[MARKER_TEXT_SIZE];
    ProcessLockRecord(text, MarkerText(text, sizeof text));
    return;
  }
  if (taken == PROCESS_LOCK_UNSUPPORTED) {
    LogAt(LEVEL_PROGRESS,
          "Warning: this folder keeps no locks (%s); only the instance marker keeps a "
          "second client out of it\n",
          reason);
    return;
  }
  if (taken != PROCESS_LOCK_TAKEN) {
    LogAt(LEVEL_ALERT, "+ Could not lock this client's folder (%s: %s), exiting.\n",
          kLockName, reason);
    ClientExit(-1);
  }
  // The same report as for a marker that names a live client, but the
  // folder is checked again at every start, whatever became of the marker.
  ReportConflictHead(Holder(), machineId);
  char here[256];
  if (DirCurrent(here) != 0) here[0] = '\0';
  LogWrite("Program will now exit. Only one client at a time may work in\n%s.\n\n", here);
  ClientExit(1);
}
