/*
 * Tests both decision tables case by case and checks the two live functions on this machine: the
 * processor code against what /proc/cpuinfo reports, and the operating-system code against 0. The
 * operating-system cases also capture standard output, because one case prints to the console
 * while its code is decided.
 */
#include "facts/machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

namespace {

// Leaf 1's EAX with the given base family in bits 8 to 11.
constexpr uint32_t Signature(uint32_t family) {
  return family << 8;
}
constexpr uint32_t kMmx = 1u << 23;

TEST(ProcessorCode, DecisionTable) {
  struct Case {
    const char* vendor;
    uint32_t signature;
    uint32_t features;
    uint32_t code;
  };
  // Bits outside the base family (model, stepping, extended family) must not change the code, and
  // vendor strings must match byte for byte, case included.
  const Case cases[] = {
      {"CyrixInstead", Signature(5), kMmx, 1000},
      {"AuthenticAMD", Signature(15) | (8u << 20), kMmx, 2000},
      {"GenuineIntel", Signature(0), 0, 86},
      {"GenuineIntel", Signature(1), 0, 186},
      {"GenuineIntel", Signature(2), kMmx, 286},
      {"GenuineIntel", Signature(3), 0, 386},
      {"GenuineIntel", Signature(4), 0, 486},
      {"GenuineIntel", Signature(5), 0, 586},
      {"GenuineIntel", Signature(5), kMmx, 587},
      {"GenuineIntel", Signature(6), 0, 686},
      {"GenuineIntel", Signature(6) | 0x000906EA, kMmx, 687},
      {"GenuineIntel", Signature(7), kMmx, 0},
      {"GenuineIntel", Signature(8), 0, 85},
      {"GenuineIntel", Signature(15), kMmx, 87},
      // The extended family does not enter the code.
      {"GenuineIntel", Signature(15) | (1u << 20), 0, 85},
      {"GenuineIntel", Signature(6), ~kMmx, 686},
      {"genuineintel", Signature(6), kMmx, 0},
      {"HygonGenuine", Signature(15), kMmx, 0},
      {"GenuineIntex", Signature(6), kMmx, 0},
  };
  for (const Case& c : cases) {
    char vendor[12];
    // Only the 12 vendor bytes are copied, without the literal's terminating NUL, to fit the
    // 12-byte array that ProcessorCodeFrom takes.
    std::memcpy(vendor, c.vendor, 12);
    EXPECT_EQ(ProcessorCodeFrom(vendor, c.signature, c.features), c.code)
        << c.vendor << " " << std::hex << c.signature;
  }
}

// The kernel's reading of the processor decides what the real code must be.
TEST(ProcessorCode, MatchesTheKernelsReadingOfThisProcessor) {
  std::ifstream in("/proc/cpuinfo");
  std::string line, vendor, family, flags;
  // Reading stops at the first blank line, so only the first processor's block is used.
  while (std::getline(in, line) && !line.empty()) {
    // The value starts two bytes past the colon, which skips the space that follows it.
    const auto value = [&line] { return line.substr(line.find(':') + 2); };
    if (line.rfind("vendor_id", 0) == 0) vendor = value();
    if (line.rfind("cpu family", 0) == 0) family = value();
    // The spaces added around the list let " mmx " match only the whole flag, never a longer flag
    // that contains it.
    if (line.rfind("flags", 0) == 0) flags = ' ' + value() + ' ';
  }
  uint32_t expected = 0;
  if (vendor == "AuthenticAMD") expected = 2000;
  if (vendor == "CyrixInstead") expected = 1000;
  if (vendor == "GenuineIntel") {
    const int f = std::stoi(family);
    const bool mmx = flags.find(" mmx ") != std::string::npos;
    // The kernel adds the extended family when the base one is 15.
    if (f == 6) expected = mmx ? 687 : 686;
    if (f == 5) expected = mmx ? 587 : 586;
    if (f >= 15) expected = mmx ? 87 : 85;
    // Family f of 4 or less gives 86 + 100 f, so family 4 gives 486.
    if (f <= 4) expected = 86 + 100 * static_cast<uint32_t>(f);
  }
  EXPECT_EQ(ProcessorCode(), expected) << vendor << " family " << family;
}

TEST(OperatingSystemCode, DecisionTable) {
  struct Case {
    uint32_t family;
    uint32_t major;
    uint32_t minor;
    const char* servicePack;
    uint32_t code;
  };
  const Case cases[] = {
      {OS_FAMILY_WINDOWS_9X, 4, 0, " A", 1},
      {OS_FAMILY_WINDOWS_9X, 4, 0, " C", 2},
      {OS_FAMILY_WINDOWS_9X, 4, 0, "", 1},
      {OS_FAMILY_WINDOWS_9X, 4, 10, " B", 3},
      {OS_FAMILY_WINDOWS_9X, 4, 10, " A", 4},
      {OS_FAMILY_WINDOWS_9X, 4, 90, "", 5},
      {OS_FAMILY_WINDOWS_9X, 4, 20, "", 0},
      {OS_FAMILY_WINDOWS_NT, 3, 51, "", 6},
      {OS_FAMILY_WINDOWS_NT, 4, 0, "Service Pack 6", 6},
      {OS_FAMILY_WINDOWS_NT, 5, 0, "", 7},
      {OS_FAMILY_WINDOWS_NT, 5, 1, "Service Pack 2", 8},
      {OS_FAMILY_WINDOWS_NT, 5, 2, "", 0},
      {OS_FAMILY_WINDOWS_NT, 6, 0, "", 0},
      {OS_FAMILY_OTHER, 6, 1, "#1 SMP", 0},
  };
  for (const Case& c : cases) {
    OsVersionInfo info = {};
    info.family = c.family;
    info.major = c.major;
    info.minor = c.minor;
    std::strcpy(info.servicePack, c.servicePack);
    // Standard output is captured around each call so the test can check that only the 9x version
    // 4.10 case prints.
    testing::internal::CaptureStdout();
    const uint32_t code = OperatingSystemCodeFrom(info);
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, c.code) << c.family << " " << c.major << "." << c.minor;
    const bool is98 = c.family == OS_FAMILY_WINDOWS_9X && c.major == 4 && c.minor == 10;
    EXPECT_EQ(console, is98 ? "Microsoft Windows 98 " : "");
  }
}

TEST(OperatingSystemCode, LinuxIsNotInTheTable) {
  // The code gives 0 whenever OsVersionGet fails or reports neither Windows family.
  EXPECT_EQ(OperatingSystemCode(), 0u);
}

}  // namespace
