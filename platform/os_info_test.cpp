/*
 * Checks OsVersionGet against the kernel's release and version text as /proc/sys/kernel lists
 * them.
 */
#include "platform/os_info.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

std::string FirstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

TEST(OsInfo, ReportsTheKernelRelease) {
  OsVersionInfo info;
  ASSERT_EQ(OsVersionGet(&info), 0);
  EXPECT_EQ(info.family, OS_FAMILY_OTHER);

  const std::string release = FirstLine("/proc/sys/kernel/osrelease");
  ASSERT_FALSE(release.empty());
  const size_t dot = release.find('.');
  EXPECT_EQ(std::to_string(info.major), release.substr(0, dot));
  // The minor number ends at the first non-digit after the dot. For "6.1.0-18-amd64", dot is 1 and
  // end is 3, so the minor is "1".
  const size_t end = release.find_first_not_of("0123456789", dot + 1);
  EXPECT_EQ(std::to_string(info.minor), release.substr(dot + 1, end - dot - 1));
  EXPECT_EQ(std::string(info.servicePack), FirstLine("/proc/sys/kernel/version"));
}

TEST(OsInfo, RefusesAMissingRecord) {
  EXPECT_EQ(OsVersionGet(nullptr), -1);
}

}  // namespace
