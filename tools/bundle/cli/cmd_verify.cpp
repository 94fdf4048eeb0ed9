/*
 * Implements the verify command. It reads the public blob (at most 65,536 bytes) and hands it with
 * the bundle path to CheckCoreBundle, then prints the checker's message for the outcome. Only on
 * BUNDLE_VALID does it go on to print the compressed length, key id and signing time from the
 * report; any other outcome returns kExitFailed.
 */
#include <cstdio>

#include "cores/bundle/bundle_check.h"
#include "tools/bundle/cli/files.h"
#include "tools/bundle/cli/tool.h"

int RunVerify(const CommandLine& line) {
  const std::string& publicPath = line.arguments[0];
  const std::string& bundlePath = line.arguments[1];
  std::vector<uint8_t> blob;
  std::string error;
  if (!ReadWholeFile(publicPath, 1 << 16, &blob, &error)) return Fail(error);
  BundleCheckReport report{};
  const BundleCheckOutcome outcome =
      CheckCoreBundle(bundlePath.c_str(), blob.data(), blob.size(), &report);
  std::fputs(BundleCheckMessage(outcome), stdout);
  if (outcome != BUNDLE_VALID) return kExitFailed;
  std::printf("%s: %llu bytes of compressed core, signed with key %016llx at %s\n",
              bundlePath.c_str(), static_cast<unsigned long long>(report.dataLength),
              static_cast<unsigned long long>(report.keyId),
              DateText(report.stamp.seconds).c_str());
  return 0;
}
