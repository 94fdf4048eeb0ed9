#include "runtime/process_handle.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

ProcessHandle::ProcessHandle(uint64_t pid) {
  // Zero and negative ids mean groups of processes, or all of them, to
  // kill(); only ordinary ids are ever opened.
  if (pid == 0 || pid > INT32_MAX) return;
  pid_ = pid;
  fd_ = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u));
}

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) close(fd_);
}

// A pidfd turns readable once the process has ended, whether or not its
// parent has reaped it yet.
bool ProcessHandle::Running() const {
  if (fd_ < 0) return false;
  pollfd ended = {fd_, POLLIN, 0};
  int ready;
  do {
    ready = poll(&ended, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready == 0;
}

int ProcessHandle::Send(int realSignal) const {
  if (!Running()) return -1;
  return syscall(SYS_pidfd_send_signal, fd_, realSignal, nullptr, 0u) == 0 ? 0 : -1;
}

int ProcessHandle::ReadStatus(ProcessStatus* status) const {
  if (!Running()) return -1;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%llu/status",
                static_cast<unsigned long long>(pid_));
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) return -1;
  // "Uid:" lists the real, effective, saved and file-system ids; "SigCgt:"
  // is the mask of caught signals in hexadecimal.
  char line[256];
  unsigned long ids[4];
  unsigned long long caught = 0;
  bool haveIds = false;
  bool haveCaught = false;
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (std::sscanf(line, "Uid: %lu %lu %lu %lu", &ids[0], &ids[1], &ids[2], &ids[3]) ==
        4)
      haveIds = true;
    if (std::sscanf(line, "SigCgt: %llx", &caught) == 1) haveCaught = true;
  }
  std::fclose(file);
  // Facts are a process's only while it still runs: read before that check,
  // they cannot belong to a newer process that was given the same id.
  if (!haveIds || !haveCaught || !Running()) return -1;
  status->fileUid = static_cast<uid_t>(ids[3]);
  status->caughtSignals = caught;
  return 0;
}
