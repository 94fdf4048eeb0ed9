#include "cores/bundle/bundle_check.h"
#include "cores/core_unzip.h"
#include "cores/trusted_key.h"
#include "output/log.h"

int VerifyCoreSignature(const char* bundlePath) {
  const BundleCheckOutcome outcome =
      CheckCoreBundle(bundlePath, CORE_TRUSTED_KEY, CORE_TRUSTED_KEY_SIZE, nullptr);
  if (LogLevelOn(3)) LogPrintf("%s", BundleCheckMessage(outcome));
  return outcome == BUNDLE_VALID ? 0 : -1;
}
