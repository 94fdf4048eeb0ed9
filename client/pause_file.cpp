/*
 * Keeps a marker file, PAUSE_FILE_NAME, and PauseFileHeld reports whether it exists through lstat.
 * PauseFileSave writes "paused\n" with mode 0600 through FileReplaceBegin and FileReplaceCommit.
 * PauseFileClear unlinks the file, counts an already missing file as cleared, then syncs the
 * folder. Both return 0, or -1 with the reason in *why.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/control_channel.h"
#include "client/control_channel_internal.h"
#include "runtime/file_replace.h"

namespace {

constexpr char kContent[] = "paused\n";

}  // namespace

int PauseFileSave(std::string* why) {
  FileReplace replace{};
  if (FileReplaceBegin(&replace, PAUSE_FILE_NAME, 0600) != 0) {
    *why = std::string("cannot write ") + PAUSE_FILE_NAME + ": " + std::strerror(errno);
    return -1;
  }
  uint64_t written = 0;
  // sizeof minus one leaves out the terminating NUL, so 7 bytes are written and committed.
  FileWrite(&replace.file, &written, kContent, sizeof kContent - 1);
  if (FileReplaceCommit(&replace, sizeof kContent - 1) != 0) {
    *why = std::string("cannot save ") + PAUSE_FILE_NAME;
    return -1;
  }
  return 0;
}

int PauseFileClear(std::string* why) {
  if (unlink(PAUSE_FILE_NAME) != 0 && errno != ENOENT) {
    *why = std::string("cannot remove ") + PAUSE_FILE_NAME + ": " + std::strerror(errno);
    return -1;
  }
  if (FileSyncFolder(PAUSE_FILE_NAME) != 0) {
    *why = "the folder cannot be synced";
    return -1;
  }
  return 0;
}

bool PauseFileHeld() {
  struct stat info;
  return lstat(PAUSE_FILE_NAME, &info) == 0;
}
