#include "cores/unit_result.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "cores/core_contract.h"
#include "output/log.h"
#include "protocol/packets.h"
#include "queue/queue.h"
#include "runtime/file.h"
#include "runtime/file_replace.h"
#include "runtime/memory.h"

static_assert(CORE_RESULT_MAX >= PAYLOAD_MAX,
              "a kept result must hold everything an upload sends");

namespace {

constexpr uint32_t kKeptMode = 0600;
constexpr mode_t kFolderMode = 0700;
constexpr uint64_t kCopyBlock = 65536;

void CoreResultPath(char* text, uint32_t index) {
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, UNIT_SUFFIX_FORMAT, index);
  std::snprintf(text, UNIT_PATH_SIZE, UNIT_RESULT_FORMAT, CORE_WORK_DIR, suffix);
}

bool Exists(const char* path) {
  struct stat facts {};
  return lstat(path, &facts) == 0;
}

// Writes what is left to read of fd, up to CORE_RESULT_MAX bytes, as the
// whole new content of kept, on the disk before it replaces the old.
int CopyInto(int fd, const char* kept) {
  auto* block = static_cast<uint8_t*>(MemAlloc(kCopyBlock, MEM_NORMAL));
  FileReplace replace{};
  if (block == nullptr || FileReplaceBegin(&replace, kept, kKeptMode) != 0) {
    MemFree(block);
    return -1;
  }
  uint64_t total = 0;
  bool whole = true;
  while (whole && total < CORE_RESULT_MAX) {
    const uint64_t want = std::min(kCopyBlock, CORE_RESULT_MAX - total);
    const ssize_t got = read(fd, block, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) whole = false;
    if (got <= 0) break;
    uint64_t done = 0;
    whole = FileWrite(&replace.file, &done, block, static_cast<uint64_t>(got)) == 0 &&
            done == static_cast<uint64_t>(got);
    total += done;
  }
  MemFree(block);
  if (!whole) {
    FileReplaceAbort(&replace);
    return -1;
  }
  return FileReplaceCommit(&replace, total) == 0 ? 0 : -1;
}

// Moves the core's file itself to kept and pushes file and both folders to
// the disk: what a full disk still allows.
int MoveInto(const char* core, const char* kept) {
  if (rename(core, kept) != 0) return -1;
  FileHandle file{};
  if (FileOpen(&file, kept, FILE_READ, FILE_LOCK_NONE) != 0) return -1;
  const int synced = FileSync(&file);
  FileClose(&file);
  if (synced != 0 || FileSyncFolder(kept) != 0) return -1;
  FileSyncFolder(core);
  return 0;
}

// The core left no result: a kept result from a run of the same unit
// before a crash stays; otherwise an empty one says so for good.
int KeepOrMarkEmpty(const char* kept) {
  if (Exists(kept)) return 0;
  FileReplace replace{};
  if (FileReplaceBegin(&replace, kept, kKeptMode) != 0) return -1;
  return FileReplaceCommit(&replace, 0) == 0 ? 0 : -1;
}

}  // namespace

void UnitResultsPath(char* text, uint32_t index) {
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, UNIT_SUFFIX_FORMAT, index);
  std::snprintf(text, UNIT_PATH_SIZE, UNIT_RESULT_FORMAT, RESULTS_DIR, suffix);
}

int ResultsFolderPrepare() {
  if (mkdir(RESULTS_DIR, kFolderMode) == 0) {
    // The folder's own entry must survive a crash with the results in it.
    if (FileSyncFolder("results") != 0) return -1;
  } else if (errno != EEXIST) {
    return -1;
  }
  struct stat facts {};
  if (lstat("results", &facts) != 0 || !S_ISDIR(facts.st_mode)) return -1;
  char kept[UNIT_PATH_SIZE];
  for (uint32_t i = 0; i < QUEUE_SLOT_COUNT; ++i) {
    UnitResultsPath(kept, i);
    FileReplaceRemoveLeftovers(kept);
  }
  return 0;
}

int UnitResultTake(uint32_t index) {
  char core[UNIT_PATH_SIZE];
  char kept[UNIT_PATH_SIZE];
  CoreResultPath(core, index);
  UnitResultsPath(kept, index);
  // Not following a link and not waiting on a FIFO: whatever a core left
  // under the name, only a regular file is a result (ELOOP: a link; ENXIO:
  // a socket).
  const int fd = open(core, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const bool none = errno == ENOENT || errno == ELOOP || errno == ENXIO;
    return none ? KeepOrMarkEmpty(kept) : -1;
  }
  struct stat facts {};
  const bool statted = fstat(fd, &facts) == 0;
  if (!statted || !S_ISREG(facts.st_mode)) {
    close(fd);
    return statted ? KeepOrMarkEmpty(kept) : -1;
  }
  // A copy, not the core's own file: another name for that file, or a
  // process still holding it open, would keep reaching the kept result.
  const int copied = CopyInto(fd, kept);
  close(fd);
  // Moved only when no other name reaches it: a core may have linked it
  // elsewhere in the work folder to keep writing the kept result.
  if (copied != 0) return facts.st_nlink == 1 ? MoveInto(core, kept) : -1;
  unlink(core);
  return 0;
}

void UnitResultForSending(char* text, uint32_t index) {
  UnitResultsPath(text, index);
  if (Exists(text) || UnitResultTake(index) == 0) return;
  CoreResultPath(text, index);
  LogAt(LEVEL_PROGRESS,
        "- Warning: Could not move the result of unit %02u out of the work folder; "
        "sending %s\n",
        index, text);
}

int UnitResultForget(uint32_t index) {
  // A core's file still in the work folder (a take that failed, or an
  // unlink a power cut undid) must never pass for the next unit's result.
  char core[UNIT_PATH_SIZE];
  CoreResultPath(core, index);
  if (unlink(core) == 0) {
    if (FileSyncFolder(core) != 0) return -1;
  } else if (errno != ENOENT) {
    return -1;
  }
  char kept[UNIT_PATH_SIZE];
  UnitResultsPath(kept, index);
  if (!Exists(kept)) return 0;
  if (FileDelete(kept) != 0 || Exists(kept)) return -1;
  return FileSyncFolder(kept) == 0 ? 0 : -1;
}
