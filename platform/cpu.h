// The processor identification instruction (CPUID) of x86 processors.
//
// On other processors, and on x86 processors too old to have the
// instruction, CpuIdAvailable is false and CpuId yields zeros.
#pragma once

#include <cstdint>

struct CpuIdRegisters {
  uint32_t eax;
  uint32_t ebx;
  uint32_t ecx;
  uint32_t edx;
};

// Whether the instruction exists: the ID bit (bit 21) of the flags register
// can be toggled.
bool CpuIdAvailable();

// The four registers the instruction returns for leaf (sub-leaf 0); all zero
// when it is not available.
CpuIdRegisters CpuId(uint32_t leaf);
