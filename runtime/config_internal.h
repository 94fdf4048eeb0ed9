// Record keeping shared by the settings-engine operations; not for callers
// outside the runtime library. None of these takes the Config's lock: the
// operations that call them hold it.
#pragma once

#include <cstdint>

#include "runtime/config.h"
#include "runtime/process.h"

// Holds a Config's lock for the life of the guard.
class ConfigLockGuard {
 public:
  explicit ConfigLockGuard(Mutex* lock) : lock_(lock) { MutexLock(lock_); }
  ~ConfigLockGuard() { MutexUnlock(lock_); }
  ConfigLockGuard(const ConfigLockGuard&) = delete;
  ConfigLockGuard& operator=(const ConfigLockGuard&) = delete;

 private:
  Mutex* lock_;
};

// Whether an entry is seen by ConfigGet and written by ConfigSave.
inline bool ConfigEntryIsLive(const ConfigEntry& e) {
  return e.state == CONFIG_LOADED || e.state == CONFIG_ADDED;
}

// Grows c's sections by one zero-filled record and returns it; nothing (and
// c unchanged) when memory runs out.
ConfigSection* ConfigAppendSection(Config* c);

// Grows s's entries by one zero-filled record and returns it; nothing (and s
// unchanged) when memory runs out.
ConfigEntry* ConfigAppendEntry(ConfigSection* s);

// Releases c's text, its records and every block they own, and leaves them
// empty. The lock is not touched.
void ConfigReleaseRecords(Config* c);

// A block holding key, a zero, value and a zero, for an entry of state
// CONFIG_ADDED; nothing when memory runs out. *size gets the room it holds.
char* ConfigNewEntryBlock(const char* key, const char* value, uint32_t* size);
