// The core's Landlock ruleset: what it may touch of the file system, and no
// TCP. Raw system calls throughout: the C library offers no wrappers, and
// the installed kernel headers may predate the newer Landlock versions, so
// the few constants and records needed are defined here as the kernel's
// interface fixes them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cores/core_sandbox.h"

namespace {

// landlock_create_ruleset flag: ask for the highest version instead.
constexpr uint32_t kCreateRulesetVersion = 1u << 0;
constexpr int kRulePathBeneath = 1;

// File-system rights by the version that brought them.
constexpr uint64_t kExecute = 1ull << 0;
constexpr uint64_t kWriteFile = 1ull << 1;
constexpr uint64_t kReadFile = 1ull << 2;
constexpr uint64_t kReadDir = 1ull << 3;
constexpr uint64_t kRemoveDir = 1ull << 4;
constexpr uint64_t kRemoveFile = 1ull << 5;
constexpr uint64_t kMakeDir = 1ull << 7;
constexpr uint64_t kMakeReg = 1ull << 8;
constexpr uint64_t kVersion1Rights = (1ull << 13) - 1;  // execute .. make symlink
constexpr uint64_t kRefer = 1ull << 13;                 // version 2
constexpr uint64_t kTruncate = 1ull << 14;              // version 3
constexpr uint64_t kIoctlDev = 1ull << 15;              // version 5
// Network rights, version 4.
constexpr uint64_t kBindTcp = 1ull << 0;
constexpr uint64_t kConnectTcp = 1ull << 1;
// Scopes, version 6: the core may neither reach an abstract UNIX socket nor
// signal a process that it did not start. Its lifeline needs no signal (a
// process descriptor tells whether the client runs).
constexpr uint64_t kScopeAbstractUnixSocket = 1ull << 0;
constexpr uint64_t kScopeSignal = 1ull << 1;

// The kernel's struct landlock_ruleset_attr in its latest form; an older
// kernel accepts it as long as the fields it does not know are zero.
struct RulesetAttr {
  uint64_t handledAccessFs;
  uint64_t handledAccessNet;
  uint64_t scoped;
};

// The kernel's struct landlock_path_beneath_attr.
struct __attribute__((packed)) PathBeneathAttr {
  uint64_t allowedAccess;
  int32_t parentFd;
};

constexpr uint64_t kSystemRead = kReadFile | kReadDir | kExecute;
constexpr uint64_t kWorkFolder = kReadFile | kWriteFile | kReadDir | kRemoveDir |
                                 kRemoveFile | kMakeDir | kMakeReg | kRefer | kTruncate;
constexpr uint64_t kInformation = kReadFile | kReadDir;

struct SystemRule {
  const char* path;
  uint64_t rights;
};

// The system's read-only trees, so that a core may be a program in any
// language the system has (an interpreter lists its library folders), and
// the few files under /etc that the loader, the locale and the time-zone
// code read. Nothing that holds a user's data or the machine's secrets.
constexpr SystemRule kSystemRules[] = {
    {"/usr", kSystemRead},
    {"/bin", kSystemRead},
    {"/sbin", kSystemRead},
    {"/lib", kSystemRead},
    {"/lib32", kSystemRead},
    {"/lib64", kSystemRead},
    {"/libx32", kSystemRead},
    {"/etc/ld.so.cache", kReadFile},
    {"/etc/ld.so.preload", kReadFile},
    {"/etc/localtime", kReadFile},
    {"/etc/timezone", kReadFile},
    {"/etc/locale.alias", kReadFile},
    {"/etc/locale.conf", kReadFile},
    {"/proc/cpuinfo", kReadFile},
    {"/sys/devices/system/cpu", kInformation},
    {"/dev/null", kReadFile | kWriteFile},
    {"/dev/urandom", kReadFile},
};

// Python's site set-up, which Debian keeps in /etc/python3 and
// /etc/python3.N (the interpreter's sitecustomize links there).
constexpr const char* kPythonPrefix = "python3";

uint64_t HandledFs(int abi) {
  uint64_t rights = kVersion1Rights;
  if (abi >= 2) rights |= kRefer;
  if (abi >= 3) rights |= kTruncate;
  if (abi >= 5) rights |= kIoctlDev;
  return rights;
}

// Adds the rule that grants rights (as far as handled) beneath path. 0, or
// -1 with errno set; a path that does not exist gives ENOENT.
int AddRule(int ruleset, const char* path, uint64_t rights, uint64_t handled) {
  const int fd = open(path, O_PATH | O_CLOEXEC);
  if (fd < 0) return -1;
  PathBeneathAttr rule = {rights & handled, fd};
  const long added = syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &rule, 0u);
  const int error = errno;
  close(fd);
  errno = error;
  return added == 0 ? 0 : -1;
}

// Adds the folders of /etc whose names begin with kPythonPrefix. 0, or -1
// with errno set.
int AddPythonRules(int ruleset, uint64_t handled) {
  DIR* etc = opendir("/etc");
  if (etc == nullptr) return 0;  // nothing to grant
  int failed = 0;
  for (const dirent* entry; failed == 0 && (entry = readdir(etc)) != nullptr;) {
    if (entry->d_type != DT_DIR ||
        std::strncmp(entry->d_name, kPythonPrefix, std::strlen(kPythonPrefix)) != 0)
      continue;
    char path[300];
    std::snprintf(path, sizeof path, "/etc/%s", entry->d_name);
    if (AddRule(ruleset, path, kInformation, handled) != 0 && errno != ENOENT)
      failed = -1;
  }
  const int error = errno;
  closedir(etc);
  errno = error;
  return failed;
}

}  // namespace

int LandlockVersion() {
  const long abi =
      syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  return abi > 0 ? static_cast<int>(abi) : -1;
}

int CoreRulesetMake(int abi, const char* coreFile, const char* workDir) {
  RulesetAttr attr = {HandledFs(abi), 0, 0};
  if (abi >= 4) attr.handledAccessNet = kBindTcp | kConnectTcp;  // and no port allowed
  if (abi >= 6) attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
  const int ruleset =
      static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0u));
  if (ruleset < 0) return -1;

  int failed = AddRule(ruleset, workDir, kWorkFolder, attr.handledAccessFs);
  if (failed == 0)
    failed = AddRule(ruleset, coreFile, kReadFile | kExecute, attr.handledAccessFs);
  for (const SystemRule& rule : kSystemRules) {
    if (failed != 0) break;
    if (AddRule(ruleset, rule.path, rule.rights, attr.handledAccessFs) != 0 &&
        errno != ENOENT) {
      failed = -1;
    }
  }
  if (failed == 0) failed = AddPythonRules(ruleset, attr.handledAccessFs);
  if (failed != 0) {
    const int error = errno;
    close(ruleset);
    errno = error;
    return -1;
  }
  return ruleset;
}

int CoreRulesetAllowFile(int ruleset, const char* path) {
  return AddRule(ruleset, path, kReadFile | kWriteFile, kVersion1Rights);
}

int CoreRulesetEnter(int ruleset) {
  // Only the child knows which /proc entry is its own. Without the rule the
  // core is only confined the more, so a failure here is not one.
  AddRule(ruleset, "/proc/self", kReadFile | kReadDir, kVersion1Rights);
  const long restricted = syscall(SYS_landlock_restrict_self, ruleset, 0u);
  const int error = errno;
  close(ruleset);
  return restricted == 0 ? 0 : error;
}
