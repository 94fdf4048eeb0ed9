// Whether a core runs confined, and the steps the child takes before it
// replaces its program.
#include "cores/core_sandbox.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "facts/settings.h"
#include "output/log.h"

namespace {

// Logs the unconfined warning the first time only.
void WarnUnconfined(const char* reason) {
  static std::atomic<bool> warned{false};
  if (warned.exchange(true)) return;
  LogAt(LEVEL_PROGRESS, "- Warning: cores run unconfined (%s)\n", reason);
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
  WarnUnconfined(reason);
}

}  // namespace

int CoreSandboxPrepare(CoreSandbox* box, const char* coreFile, const char* workDir) {
  *box = CoreSandbox{};
  if (!Settings.coreSandbox) {
    WarnUnconfined("sandbox=no in client.cfg");
    return 0;
  }
  const int abi = LandlockVersion();
  if (abi < 0) {
    WarnNoLandlock(errno);
    return 0;
  }
  box->ruleset = CoreRulesetMake(abi, coreFile, workDir);
  if (box->ruleset < 0) {
    LogAt(LEVEL_PROGRESS, "- Cannot confine the core %s: %s\n", coreFile,
          strerror(errno));
    return -1;
  }
  box->confined = true;
  return 0;
}

int CoreSandboxEnter(CoreSandbox* box) {
  if (!box->confined) return 0;
  const rlimit noDump = {0, 0};
  if (setrlimit(RLIMIT_CORE, &noDump) != 0) return errno;
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  const int ruleset = box->ruleset;
  box->ruleset = -1;
  if (const int error = CoreRulesetEnter(ruleset); error != 0) return error;
  // A machine the filter does not know keeps Landlock's line alone.
  const int filtered = CoreSocketFilterEnter();
  return filtered == ENOSYS ? 0 : filtered;
}

void CoreSandboxRelease(CoreSandbox* box) {
  if (box->ruleset >= 0) close(box->ruleset);
  *box = CoreSandbox{};
}
