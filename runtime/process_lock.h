// One lock file held for the rest of the process's life, so that two
// processes never work in one folder at once.
//
// The file is opened without following a symbolic link and close-on-exec,
// and must be a regular file of this user: a file another user placed there
// could be locked by them at will. It is locked with flock, which belongs to
// the open file: started programs lose it at exec, and the system drops it
// when the process ends, however it ends, so a killed holder never blocks a
// later start. Only the first successful take opens anything; later calls
// report the lock held.
//
// reason (reasonSize bytes, zero-terminated) gets the system's text for a
// failure.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int PROCESS_LOCK_HELD = 0;     // this process holds it
inline constexpr int PROCESS_LOCK_TAKEN = 1;    // another process holds it
inline constexpr int PROCESS_LOCK_FAILED = -1;  // it cannot be opened or is not ours
// The file system keeps no locks at all (some network folders).
inline constexpr int PROCESS_LOCK_UNSUPPORTED = -2;

// Creates path (mode 0600) if needed and locks it without waiting.
int ProcessLockTake(const char* path, char* reason, size_t reasonSize);

// Replaces the content of the held file with size bytes of data, for a
// process that finds the lock taken to read who holds it. 0, or -1 when
// nothing is held or the write fails.
int ProcessLockRecord(const void* data, uint64_t size);
