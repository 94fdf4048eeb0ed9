// Block sizing shared by the allocators in memory.cpp and memory_realloc.cpp.
#pragma once

#include <cstdint>

// Every block is a whole number of 16-byte units and, like every count in
// this library, must fit in 32 bits.
inline constexpr uint64_t MEM_BLOCK_UNIT = 16;
inline constexpr uint64_t MEM_COUNT_LIMIT = 0xFFFFFFFFu;

// size rounded up to a multiple of MEM_BLOCK_UNIT, or 0 when size is 0 or the
// rounded size no longer fits in 32 bits.
constexpr uint64_t MemBlockSize(uint64_t size) {
  if (size == 0 || size > MEM_COUNT_LIMIT) return 0;
  const uint64_t rounded = (size + MEM_BLOCK_UNIT - 1) & ~(MEM_BLOCK_UNIT - 1);
  return rounded > MEM_COUNT_LIMIT ? 0 : rounded;
}
