/*
 * Fills OsVersionInfo from uname: the first two numbers of the kernel release and the kernel
 * version text. The record is zeroed first, so a failed uname leaves it zero-filled.
 */
#include "platform/os_info.h"

#include <sys/utsname.h>

#include <cstdio>
#include <cstring>

int OsVersionGet(OsVersionInfo* info) {
  if (info == nullptr) return -1;
  *info = OsVersionInfo{};
  struct utsname name;
  if (uname(&name) != 0) return -1;
  info->family = OS_FAMILY_OTHER;
  // A release such as "6.1.0-18-amd64"; missing numbers stay 0.
  unsigned major = 0;
  unsigned minor = 0;
  std::sscanf(name.release, "%u.%u", &major, &minor);
  info->major = major;
  info->minor = minor;
  std::snprintf(info->servicePack, sizeof info->servicePack, "%s", name.version);
  return 0;
}
