/*
 * Detects and runs the x86 processor identification instruction. CpuIdAvailable tries to flip the
 * ID bit of the flags register and reports whether the change stuck. CpuId repeats that check on
 * every call and runs the instruction only when it passes. On other architectures both functions
 * give the "not available" answer.
 */
#include "platform/cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#if defined(__x86_64__) || defined(__i386__)

namespace {

// The ID bit, bit 21 of the flags register.
constexpr unsigned long kIdFlag = 1UL << 21;

// Flips the ID bit in the flags register and returns the flags read back
// together with the original ones.
void FlipIdFlag(unsigned long* before, unsigned long* after) {
  unsigned long original = 0;
  unsigned long flipped = 0;
#if defined(__x86_64__)
  // Saves the flags and loads a copy with the bit flipped, then reads back what the processor kept
  // and restores the original. Early-clobber outputs keep %0 and %1 out of the register that holds
  // %2.
  __asm__ volatile(
      "pushfq\n\t"
      "popq %0\n\t"
      "movq %0, %1\n\t"
      "xorq %2, %1\n\t"
      "pushq %1\n\t"
      "popfq\n\t"
      "pushfq\n\t"
      "popq %1\n\t"
      "pushq %0\n\t"
      "popfq\n\t"
      : "=&r"(original), "=&r"(flipped)
      : "r"(kIdFlag)
      : "cc");
#else
  __asm__ volatile(
      "pushfl\n\t"
      "popl %0\n\t"
      "movl %0, %1\n\t"
      "xorl %2, %1\n\t"
      "pushl %1\n\t"
      "popfl\n\t"
      "pushfl\n\t"
      "popl %1\n\t"
      "pushl %0\n\t"
      "popfl\n\t"
      : "=&r"(original), "=&r"(flipped)
      : "r"(kIdFlag)
      : "cc");
#endif
  *before = original;
  *after = flipped;
}

}  // namespace

bool CpuIdAvailable() {
  unsigned long before = 0;
  unsigned long after = 0;
  FlipIdFlag(&before, &after);
  // The bit stuck only if the read-back flags differ from the saved ones in bit 21.
  return ((before ^ after) & kIdFlag) != 0;
}

CpuIdRegisters CpuId(uint32_t leaf) {
  CpuIdRegisters r = {};
  if (!CpuIdAvailable()) return r;
  // The instruction is run with sub-leaf 0.
  __cpuid_count(leaf, 0, r.eax, r.ebx, r.ecx, r.edx);
  return r;
}

#else

bool CpuIdAvailable() {
  return false;
}

CpuIdRegisters CpuId(uint32_t) {
  return CpuIdRegisters{};
}

#endif
