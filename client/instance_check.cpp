#include "client/instance_check.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "facts/exit_gate.h"
#include "output/log.h"
#include "platform/private_files.h"
#include "runtime/number.h"
#include "runtime/process.h"

namespace {

constexpr size_t kMarkerPathLimit = 100;
constexpr size_t kPidLineLimit = 255;
constexpr size_t kDirectoryLineLimit = 256;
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

// What a marker file says: the owner's process ID (0 when it names none) and
// its directory line.
struct Marker {
  int64_t pid;
  char directory[kDirectoryLineLimit + 1];
};

// Reads the marker; false when there is none to read.
bool ReadMarker(Marker* marker) {
  *marker = Marker{};
  char text[kPidLineLimit + 1 + kDirectoryLineLimit + 1 + 1] = {};
  uint64_t got = 0;
  if (PrivateFileRead(markerPath, text, sizeof text - 1, &got) != 0) return false;
  text[got] = '\0';

  char* firstEnd = std::strchr(text, '\n');
  char pidLine[kPidLineLimit + 1] = {};
  const size_t pidLength = firstEnd ? static_cast<size_t>(firstEnd - text) : got;
  std::memcpy(pidLine, text, pidLength < kPidLineLimit ? pidLength : kPidLineLimit);
  if (StrToInt(&marker->pid, 8, 1, nullptr, pidLine, 10) != 0) marker->pid = 0;

  if (firstEnd != nullptr) {
    const char* second = firstEnd + 1;
    const char* secondEnd = std::strchr(second, '\n');
    if (secondEnd != nullptr) {
      size_t length = static_cast<size_t>(secondEnd - second);
      if (length > kDirectoryLineLimit) length = kDirectoryLineLimit;
      std::memcpy(marker->directory, second, length);
    }
  }
  return true;
}

bool NamesAnotherLiveProcess(const Marker& marker) {
  if (marker.pid <= 0) return false;
  const uint64_t pid = static_cast<uint64_t>(marker.pid);
  return pid != ProcessIdGet() && ProcessSignal(pid, 0) == 0;
}

void RecordThisProcess() {
  char text[32 + kDirectoryLineLimit + 2];
  int length = std::snprintf(text, sizeof text, "%llu\n",
                             static_cast<unsigned long long>(ProcessIdGet()));
  char directory[4096];
  if (getcwd(directory, sizeof directory) != nullptr) {
    length += std::snprintf(text + length, sizeof text - static_cast<size_t>(length),
                            "%.256s\n", directory);
  }
  // A marker that cannot be written leaves the client running unguarded.
  PrivateFileWrite(markerPath, text, static_cast<uint64_t>(length));
}

[[noreturn]] void ReportConflict(const Marker& marker, uint32_t machineId) {
  LogWrite("\nA potential conflict was detected:\n");
  LogWrite(
      "\nProcess %u is currently running and may also be a client with Mach. ID %u.\n",
      static_cast<uint32_t>(marker.pid), machineId);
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
  if (markerPath[0] == '\0') return;

  if (mode == INSTANCE_REMOVE) {
    PrivateFileRemove(markerPath);
    return;
  }
  Marker marker;
  if (ReadMarker(&marker) && NamesAnotherLiveProcess(marker)) {
    ReportConflict(marker, machineId);
  }
  RecordThisProcess();
}
