// The core's Landlock ruleset: what it may touch of the file system, and no
// TCP. Raw system calls throughout: the C library offers no wrappers, and
// the installed kernel headers may predate the newer Landlock versions, so
// the few constants and records needed are defined here as the kernel's
// interface fixes them.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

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
// Scopes, version 6. Signals stay unscoped: the core probes the client's
// life with kill(pid, 0).
constexpr uint64_t kScopeAbstractUnixSocket = 1ull << 0;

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

constexpr uint64_t kSystemRead = kReadFile | kExecute;
constexpr uint64_t kWorkFolder = kReadFile | kWriteFile | kReadDir | kRemoveDir |
                                 kRemoveFile | kMakeDir | kMakeReg | kRefer | kTruncate;
constexpr uint64_t kSemaphores =
    kReadFile | kWriteFile | kMakeReg | kRemoveFile | kTruncate;

struct SystemRule {
  const char* path;
  uint64_t rights;
};

// What the dynamic loader and the core contract need, where it exists. The
// program folders let a core that is a script (a project's wrapper around
// its engine) start its interpreter; whatever it starts stays confined.
constexpr SystemRule kSystemRules[] = {
    {"/bin", kSystemRead},
    {"/usr/bin", kSystemRead},
    {"/lib", kSystemRead},
    {"/lib64", kSystemRead},
    {"/usr/lib", kSystemRead},
    {"/usr/lib64", kSystemRead},
    {"/etc/ld.so.cache", kReadFile},
    {"/etc/ld.so.preload", kReadFile},
    {"/dev/null", kReadFile | kWriteFile},
    {"/dev/urandom", kReadFile},
    {"/dev/shm", kSemaphores},
};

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

}  // namespace

int LandlockVersion() {
  const long abi =
      syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  return abi > 0 ? static_cast<int>(abi) : -1;
}

int CoreRulesetMake(int abi, const char* coreFile, const char* workDir) {
  RulesetAttr attr = {HandledFs(abi), 0, 0};
  if (abi >= 4) attr.handledAccessNet = kBindTcp | kConnectTcp;  // and no port allowed
  if (abi >= 6) attr.scoped = kScopeAbstractUnixSocket;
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
  if (failed != 0) {
    const int error = errno;
    close(ruleset);
    errno = error;
    return -1;
  }
  return ruleset;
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
