/*
 * Checks CpuId against the kernel's reading of the first processor in /proc/cpuinfo: vendor
 * string, family and the mmx flag. On machines whose entry has no vendor_id, it expects the
 * instruction to be reported missing and all registers zero.
 */
#include "platform/cpu.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>

namespace {

// The kernel's own reading of the processor, first entry of /proc/cpuinfo.
std::map<std::string, std::string> KernelCpuInfo() {
  std::map<std::string, std::string> fields;
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  // A blank line ends the first processor's block.
  while (std::getline(in, line) && !line.empty()) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    // Keys are padded with tabs before the colon, as in "cpu family\t".
    key.erase(key.find_last_not_of(" \t") + 1);
    // The value starts after the colon and the following space.
    std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
    fields[key] = value;
  }
  return fields;
}

TEST(Cpu, AgreesWithTheKernelsReading) {
  const auto kernel = KernelCpuInfo();
  if (kernel.count("vendor_id") == 0) {
    // Not an x86 processor: the instruction does not exist.
    EXPECT_FALSE(CpuIdAvailable());
    const CpuIdRegisters r = CpuId(0);
    EXPECT_EQ(r.eax | r.ebx | r.ecx | r.edx, 0u);
    return;
  }
  ASSERT_TRUE(CpuIdAvailable());

  const CpuIdRegisters leaf0 = CpuId(0);
  char vendor[13] = {};
  // The vendor's twelve characters come from ebx, edx, ecx in that order. The thirteenth byte
  // stays zero as the terminator.
  std::memcpy(vendor, &leaf0.ebx, 4);
  std::memcpy(vendor + 4, &leaf0.edx, 4);
  std::memcpy(vendor + 8, &leaf0.ecx, 4);
  EXPECT_EQ(std::string(vendor), kernel.at("vendor_id"));

  const CpuIdRegisters leaf1 = CpuId(1);
  const uint32_t base = (leaf1.eax >> 8) & 0xF;
  const uint32_t extended = (leaf1.eax >> 20) & 0xFF;
  // The extended family counts only when the base is 0xF. For example, base 0xF with extended 8
  // gives 23.
  const uint32_t family = base == 0xF ? base + extended : base;
  EXPECT_EQ(std::to_string(family), kernel.at("cpu family"));

  const bool kernelMmx =
      (" " + kernel.at("flags") + " ").find(" mmx ") != std::string::npos;
  // Bit 23 of edx in leaf 1 is the mmx feature bit.
  EXPECT_EQ(((leaf1.edx >> 23) & 1) != 0, kernelMmx);
}

}  // namespace
