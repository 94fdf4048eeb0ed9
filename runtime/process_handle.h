// A hold on one other process, shared inside the runtime by the senders of
// signals: unlike a bare id, a process descriptor (pidfd, Linux 5.3 and
// later) can never come to mean another process that was given the id
// meanwhile.
#pragma once

#include <sys/types.h>

#include <cstdint>

struct ProcessStatus {
  uid_t fileUid;           // the user it creates files as
  uint64_t caughtSignals;  // bit n-1 set: real signal n has a handler
};

class ProcessHandle {
 public:
  // Opens pid if it names a process (not just a thread); Running() tells.
  explicit ProcessHandle(uint64_t pid);
  ~ProcessHandle();
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  // True while the process runs; one that has ended, reaped or not, does
  // not.
  bool Running() const;

  // Sends the real signal realSignal to the process while it runs; 0 or -1.
  int Send(int realSignal) const;

  // What the kernel tells of the process while it runs; 0 with *status
  // filled, or -1.
  int ReadStatus(ProcessStatus* status) const;

 private:
  uint64_t pid_ = 0;
  int fd_ = -1;
};
