/*
 * Maps the platform's version facts and CPUID results to numeric codes through small tables, with
 * 0 for anything unlisted. The public *From functions decide from facts they are given.
 * OperatingSystemCode and ProcessorCode first gather those facts from OsVersionGet and CpuId, then
 * hand them to the *From functions.
 */
#include "facts/machine.h"

#include <cstring>

#include "platform/cpu.h"
#include "runtime/format.h"

namespace {

constexpr uint32_t kMmxFeature = 1u << 23;

uint32_t Windows9xCode(const OsVersionInfo& info) {
  // The edition letter is the service-pack string's second character, so " C" gives 'C' and an
  // empty string gives '\0'.
  const char edition = info.servicePack[0] != '\0' ? info.servicePack[1] : '\0';
  if (info.major != 4) return 0;
  switch (info.minor) {
    case 0:
      return edition == 'C' ? 2 : 1;
    case 10:
      ConsolePrint("Microsoft Windows 98 ");
      return edition == 'A' ? 4 : 3;
    case 90:
      return 5;
    default:
      return 0;
  }
}

uint32_t WindowsNtCode(const OsVersionInfo& info) {
  if (info.major <= 4) return 6;
  if (info.major == 5 && info.minor == 0) return 7;
  if (info.major == 5 && info.minor == 1) return 8;
  return 0;
}

uint32_t IntelCode(uint32_t family, bool mmx) {
  // Families 0 to 4 give 86, 186, 286, 386 and 486, and family 7 falls through to 0.
  if (family <= 4) return 86 + 100 * family;
  if (family == 5) return mmx ? 587 : 586;
  if (family == 6) return mmx ? 687 : 686;
  if (family >= 8) return mmx ? 87 : 85;
  return 0;
}

}  // namespace

uint32_t OperatingSystemCodeFrom(const OsVersionInfo& info) {
  switch (info.family) {
    case OS_FAMILY_WINDOWS_9X:
      return Windows9xCode(info);
    case OS_FAMILY_WINDOWS_NT:
      return WindowsNtCode(info);
    default:
      return 0;
  }
}

uint32_t ProcessorCodeFrom(const char (&vendor)[12], uint32_t signature,
                           uint32_t features) {
  if (std::memcmp(vendor, "CyrixInstead", 12) == 0) return 1000;
  if (std::memcmp(vendor, "AuthenticAMD", 12) == 0) return 2000;
  if (std::memcmp(vendor, "GenuineIntel", 12) != 0) return 0;
  // Only the base family in bits 8 to 11 counts, so an extended family never changes the code.
  const uint32_t family = (signature >> 8) & 0xF;
  return IntelCode(family, (features & kMmxFeature) != 0);
}

uint32_t OperatingSystemCode() {
  OsVersionInfo info;
  if (OsVersionGet(&info) != 0) return 0;
  return OperatingSystemCodeFrom(info);
}

uint32_t ProcessorCode() {
  if (!CpuIdAvailable()) return 0;
  const CpuIdRegisters leaf0 = CpuId(0);
  char vendor[12];
  std::memcpy(vendor, &leaf0.ebx, 4);
  std::memcpy(vendor + 4, &leaf0.edx, 4);
  std::memcpy(vendor + 8, &leaf0.ecx, 4);
  // A processor whose highest leaf is 0 gets zeroed registers, so an Intel one then has family 0
  // and code 86.
  const CpuIdRegisters leaf1 = leaf0.eax >= 1 ? CpuId(1) : CpuIdRegisters{};
  return ProcessorCodeFrom(vendor, leaf1.eax, leaf1.edx);
}
