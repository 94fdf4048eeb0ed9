// The operating system's name and version, as the server requests describe
// the client's machine.
#pragma once

#include <cstdint>

// OsVersionInfo::family
inline constexpr uint32_t OS_FAMILY_WINDOWS_9X = 1;
inline constexpr uint32_t OS_FAMILY_WINDOWS_NT = 2;
inline constexpr uint32_t OS_FAMILY_OTHER = 3;  // Linux and everything else

struct OsVersionInfo {
  uint32_t family;  // OS_FAMILY_*
  uint32_t major;   // leading numbers of the version, 0 when absent
  uint32_t minor;
  char servicePack[128];  // extra version text (Windows service-pack text)
};

// Fills info for the running system: on Linux family OS_FAMILY_OTHER, the
// kernel release's first two numbers and the kernel version text. 0, or -1
// with info zero-filled when the system tells nothing (or info is missing).
int OsVersionGet(OsVersionInfo* info);
