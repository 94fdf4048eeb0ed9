// Whether a core runs confined, the semaphores the client makes for it, and
// the steps the child takes before it replaces its program.
#include "cores/core_sandbox.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <semaphore.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "facts/settings.h"
#include "output/log.h"

namespace {

std::atomic<int> abiCap{0};

// Logs the first warning about confinement only: one is enough to tell the
// volunteer that cores reach further than described.
void WarnOnce(const char* how, const char* reason) {
  static std::atomic<bool> warned{false};
  if (warned.exchange(true)) return;
  LogAt(LEVEL_PROGRESS, "- Warning: cores run %s (%s)\n", how, reason);
}

void WarnNoLandlock(int error) {
  char reason[64];
  if (error == ENOSYS) {
    std::snprintf(reason, sizeof reason, "the kernel has no Landlock");
  } else if (error == EOPNOTSUPP) {
    std::snprintf(reason, sizeof reason, "Landlock is turned off in this kernel");
  } else {
    std::snprintf(reason, sizeof reason, "Landlock refused, error %d", error);
  }
  WarnOnce("unconfined", reason);
}

// The signal semaphores of process pid as runtime/process.h names them
// ("/%016Y-SIGINT", upper-case hexadecimal), and the files the C library
// keeps them in.
constexpr const char* kSemaphoreSuffixes[] = {"-SIGINT", "-SIGTERM"};
constexpr size_t kNameSize = 64;

void SemaphoreName(pid_t pid, const char* suffix, char (&name)[kNameSize]) {
  std::snprintf(name, sizeof name, "/%016llX%s", static_cast<unsigned long long>(pid),
                suffix);
}

void SemaphoreFile(pid_t pid, const char* suffix, char (&path)[kNameSize]) {
  std::snprintf(path, sizeof path, "/dev/shm/sem.%016llX%s",
                static_cast<unsigned long long>(pid), suffix);
}

// Makes a fresh semaphore under name, mode 0600, count 0, replacing one a
// crashed process with the same id left behind. False when the name cannot
// be had (another user holds it).
bool MakeSemaphore(const char* name) {
  if (sem_unlink(name) != 0 && errno != ENOENT) return false;
  sem_t* made = sem_open(name, O_CREAT | O_EXCL, 0600, 0);
  if (made == SEM_FAILED) return false;
  sem_close(made);
  return true;
}

}  // namespace

void CoreSandboxAbiCap(int abi) {
  abiCap.store(abi > 0 ? abi : 0);
}

int CoreSandboxPrepare(CoreSandbox* box, const char* coreFile, const char* workDir) {
  *box = CoreSandbox{};
  if (!Settings.coreSandbox) {
    WarnOnce("unconfined", "sandbox=no in client.cfg");
    return 0;
  }
  int abi = LandlockVersion();
  if (abi < 0) {
    WarnNoLandlock(errno);
    return 0;
  }
  if (const int cap = abiCap.load(); cap > 0) abi = std::min(abi, cap);
  box->ruleset = CoreRulesetMake(abi, coreFile, workDir);
  if (box->ruleset < 0) {
    LogAt(LEVEL_PROGRESS, "- Cannot confine the core %s: %s\n", coreFile,
          strerror(errno));
    return -1;
  }
  if (!CoreSyscallFilterKnown()) {
    WarnOnce("partly confined", "no system call filter for this architecture");
  }
  box->abi = abi;
  box->confined = true;
  return 0;
}

void CoreSandboxAdmit(CoreSandbox* box, pid_t child) {
  if (!box->confined) return;
  for (const char* suffix : kSemaphoreSuffixes) {
    char name[kNameSize];
    char file[kNameSize];
    SemaphoreName(child, suffix, name);
    SemaphoreFile(child, suffix, file);
    if (!MakeSemaphore(name) || CoreRulesetAllowFile(box->ruleset, file) != 0) {
      // A name made but not reachable would swallow the client's stops:
      // without names the client sends real signals.
      CoreSemaphoresRemove(child);
      return;
    }
  }
}

int CoreCapabilitiesDrop() {
  // Ambient capabilities would survive the exec of an ordinary program.
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
    return errno;
  // Root gains the whole bounding set again at exec; it must be empty.
  // Without CAP_SETPCAP nothing can be dropped, and a process that is not
  // root gains nothing at exec under no new privileges.
  for (unsigned long cap = 0; cap < 64; ++cap) {
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) == 0) continue;
    if (errno == EINVAL) break;  // past the kernel's last capability
    if (errno == EPERM && getuid() != 0 && geteuid() != 0) break;
    return errno;
  }
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capset, &header, none) != 0) return errno;
  return 0;
}

int CoreSandboxEnter(CoreSandbox* box) {
  if (!box->confined) return 0;
  const rlimit noDump = {0, 0};
  if (setrlimit(RLIMIT_CORE, &noDump) != 0) return errno;
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (const int error = CoreCapabilitiesDrop(); error != 0) return error;
  const int ruleset = box->ruleset;
  box->ruleset = -1;
  if (const int error = CoreRulesetEnter(ruleset); error != 0) return error;
  // A machine the filter does not know keeps Landlock's line alone (the
  // client has said so).
  const int filtered = CoreSyscallFilterEnter(box->abi, getpid());
  return filtered == ENOSYS ? 0 : filtered;
}

void CoreSandboxRelease(CoreSandbox* box) {
  if (box->ruleset >= 0) close(box->ruleset);
  *box = CoreSandbox{};
}

void CoreSemaphoresRemove(pid_t pid) {
  for (const char* suffix : kSemaphoreSuffixes) {
    char name[kNameSize];
    SemaphoreName(pid, suffix, name);
    sem_unlink(name);  // gone already, or another user's: nothing to do
  }
}

bool CoreListensForStop(pid_t pid) {
  // Signal 2 travels through "-SIGTERM". The C library maps the semaphore's
  // file into every process that opened it; one that made the semaphore
  // itself maps it under the temporary name it was made as, so the file is
  // known by its device and inode, not by its name.
  char file[kNameSize];
  SemaphoreFile(pid, kSemaphoreSuffixes[1], file);
  struct stat semaphore;
  if (stat(file, &semaphore) != 0) return false;
  char mapsPath[32];
  std::snprintf(mapsPath, sizeof mapsPath, "/proc/%d/maps", static_cast<int>(pid));
  FILE* maps = std::fopen(mapsPath, "re");
  if (maps == nullptr) return false;
  bool found = false;
  char line[512];
  while (!found && std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned long long inode = 0;
    found = std::sscanf(line, "%*s %*s %*s %x:%x %llu", &major, &minor, &inode) == 3 &&
            inode == semaphore.st_ino && makedev(major, minor) == semaphore.st_dev;
    // A line longer than the buffer goes on in the next read: skip it.
    while (std::strchr(line, '\n') == nullptr &&
           std::fgets(line, sizeof line, maps) != nullptr) {
    }
  }
  std::fclose(maps);
  return found;
}
