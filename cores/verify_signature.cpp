/*
 * Checks a core bundle against the built-in trusted key and logs the outcome at progress level.
 * The path form opens the file read-only with a shared lock, delegates the check, then closes the
 * file.
 */
#include "cores/bundle/bundle_check.h"
#include "cores/core_unzip.h"
#include "cores/trusted_key.h"
#include "output/log.h"

int VerifyOpenCoreSignature(FileHandle* bundle, TimeValue* signedAt) {
  BundleCheckReport report{};
  const BundleCheckOutcome outcome =
      CheckOpenCoreBundle(bundle, CORE_TRUSTED_KEY, CORE_TRUSTED_KEY_SIZE, &report);
  LogAt(LEVEL_PROGRESS, "%s", BundleCheckMessage(outcome));
  // Any outcome but BUNDLE_VALID gives -1 and leaves *signedAt as it was.
  if (outcome != BUNDLE_VALID) return -1;
  if (signedAt != nullptr) *signedAt = report.stamp;
  return 0;
}

int VerifyCoreSignature(const char* bundlePath) {
  FileHandle file{};
  const bool opened = bundlePath != nullptr &&
                      FileOpen(&file, bundlePath, FILE_READ, FILE_LOCK_SHARED) == 0;
  // A null path or a failed open still reaches the check, with a null handle.
  const int result = VerifyOpenCoreSignature(opened ? &file : nullptr, nullptr);
  if (opened) FileClose(&file);
  return result;
}
