// The sending side of signals to other processes: through the receiver's
// named semaphore when it holds it, else as the real signal.

#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "runtime/process.h"
#include "runtime/process_handle.h"
#include "runtime/signal_internal.h"

namespace {

enum class Holder { kNobody, kReceiver, kSomeoneElse };

// Who holds the semaphore name. The C library keeps "/NAME" as the file
// "sem.NAME" in /dev/shm, a directory where everyone may create files but
// only a file's owner may remove it: a file the receiver's user owns there
// stays the receiver's until that user removes it.
Holder SemaphoreHolder(const char (&name)[SIGNAL_NAME_SIZE], uid_t receiverUid) {
  char path[SIGNAL_NAME_SIZE + 16];
  std::snprintf(path, sizeof path, "/dev/shm/sem.%s", name + 1);
  struct stat info;
  if (lstat(path, &info) != 0)
    return errno == ENOENT ? Holder::kNobody : Holder::kSomeoneElse;
  if (!S_ISREG(info.st_mode) || info.st_uid != receiverUid) return Holder::kSomeoneElse;
  return Holder::kReceiver;
}

// Releases the semaphore. One that is already released and not yet taken is
// left alone (-1), as one with maximum count 1 refuses a second release.
int Release(const char (&name)[SIGNAL_NAME_SIZE]) {
  sem_t* semaphore = sem_open(name, 0);
  if (semaphore == SEM_FAILED) return -1;
  int count = 0;
  int status = -1;
  if (sem_getvalue(semaphore, &count) == 0 && count < 1) {
    status = sem_post(semaphore) == 0 ? 0 : -1;
  }
  sem_close(semaphore);
  return status;
}

}  // namespace

int SignalSendOther(uint64_t pid, int signal) {
  // A stale semaphore outlives a crashed owner; only a running one is served.
  const ProcessHandle receiver(pid);
  ProcessStatus status = {};
  char name[SIGNAL_NAME_SIZE];
  if (receiver.ReadStatus(&status) != 0 || SignalSemaphoreName(pid, signal, name) != 0)
    return -1;
  switch (SemaphoreHolder(name, status.fileUid)) {
    case Holder::kReceiver:
      return Release(name);
    case Holder::kSomeoneElse:
      // Another user made the name first, and the receiver fell back to real
      // signals. Releasing that user's semaphore would reach nobody, and
      // opening a file of theirs as a semaphore is not safe.
      return receiver.Send(signal);
    case Holder::kNobody:
      break;
  }
  // The other user may have removed the name again since. A receiver that
  // catches the real signal hears it; one that does not would be ended by
  // it, and is left alone.
  const bool caught = (status.caughtSignals >> (signal - 1) & 1) != 0;
  return caught ? receiver.Send(signal) : -1;
}

int ProcessSignalReal(uint64_t pid, int signal) {
  if ((signal != 2 && signal != 15) || pid == ProcessIdGet()) return -1;
  return ProcessHandle(pid).Send(signal);
}
