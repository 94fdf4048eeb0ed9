#include "client/instance_check.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "client/instance_check_internal.h"
#include "facts/exit_gate.h"
#include "output/log.h"
#include "platform/private_files.h"
#include "runtime/process.h"

namespace {

constexpr size_t kMarkerPathLimit = 100;
constexpr size_t kTempSize = 4096;
constexpr size_t kFolderSize = kTempSize + 16;  // room for "/tvx-<uid>"

std::once_flag markerPathOnce;
char markerPath[kMarkerPathLimit];  // empty: no marker for this process

// Writes into folder the folder that holds the marker: "<temp>/tvx", or
// "<temp>/tvx-<uid>" when another user has taken "tvx" (anyone may create
// names in a shared temporary directory, also ahead of us). Two clients of
// one user see the same "tvx" and so choose the same folder. False when
// there is none to be had.
bool ChooseMarkerFolder(char (&folder)[kFolderSize]) {
  char temp[kTempSize];
  if (TempDirectoryGet(temp, sizeof temp) != 0) return false;
  std::snprintf(folder, sizeof folder, "%s/tvx", temp);
  const int shared = PrivateDirectoryEnsure(folder);
  if (shared != -3) return shared == 0;

  char own[kFolderSize];
  std::snprintf(own, sizeof own, "%s/tvx-%u", temp, static_cast<unsigned>(geteuid()));
  if (PrivateDirectoryEnsure(own) != 0) {
    LogAt(LEVEL_PROGRESS,
          "Warning: Neither %s nor %s is a private folder of this user; there is "
          "no instance check\n",
          folder, own);
    return false;
  }
  LogAt(LEVEL_PROGRESS,
        "Warning: %s is not a private folder of this user; the instance marker "
        "is kept in %s\n",
        folder, own);
  std::memcpy(folder, own, sizeof own);
  return true;
}

void BuildMarkerPath(uint32_t machineId) {
  char folder[kFolderSize];
  if (!ChooseMarkerFolder(folder)) return;
  char path[kFolderSize + 16];
  const int length = std::snprintf(path, sizeof path, "%s/f%u", folder, machineId);
  if (length < 0 || static_cast<size_t>(length) >= kMarkerPathLimit) return;
  std::memcpy(markerPath, path, static_cast<size_t>(length) + 1);
}

bool NamesAnotherLiveProcess(const Marker& marker) {
  if (marker.pid <= 0) return false;
  const uint64_t pid = static_cast<uint64_t>(marker.pid);
  return pid != ProcessIdGet() && ProcessSignal(pid, 0) == 0;
}

void RecordThisProcess() {
  char text[MARKER_TEXT_SIZE];
  const size_t length = MarkerText(text, sizeof text);
  // A marker that cannot be written leaves this check off; the folder lock
  // still holds.
  PrivateFileWrite(markerPath, text, length);
}

[[noreturn]] void ReportConflict(const Marker& marker, uint32_t machineId) {
  ReportConflictHead(marker, machineId);
  LogWrite(
      "Program will now exit. Upon restart, this check will not be done -- \nyou may "
      "wish to check that no client is currently running in\n%s before restarting.\n\n",
      marker.directory);
  PrivateFileRemove(markerPath);
  ClientExit(1);
}

}  // namespace

void InstanceCheckFor(int mode, uint32_t machineId) {
  if (machineId < 1 || machineId > 8) return;
  std::call_once(markerPathOnce, BuildMarkerPath, machineId);
  if (mode == INSTANCE_REMOVE) {
    if (markerPath[0] != '\0') PrivateFileRemove(markerPath);
    return;
  }
  Marker marker;
  if (markerPath[0] != '\0' && MarkerRead(markerPath, &marker) &&
      NamesAnotherLiveProcess(marker)) {
    ReportConflict(marker, machineId);
  }
  // Before the marker is written, so that a start refused here leaves none.
  FolderLockCheck(machineId);
  if (markerPath[0] != '\0') RecordThisProcess();
}
