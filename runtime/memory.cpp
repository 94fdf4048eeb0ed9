/*
 * Hands out zero-filled heap blocks sized by MemBlockSize and runs bounded byte operations over
 * them. MemAlloc serves only MEM_NORMAL and lets calloc do the zero fill. MemFill, MemCopy and
 * PtrAdvance refuse a missing pointer or a count above MEM_COUNT_LIMIT before touching memory, and
 * MemCompare compares byte by byte.
 */
#include "runtime/memory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/memory_size.h"

void* MemAlloc(uint64_t size, int kind) {
  if (kind != MEM_NORMAL) return nullptr;
  const uint64_t blockSize = MemBlockSize(size);
  if (blockSize == 0) return nullptr;
  return std::calloc(1, blockSize);
}

void* MemFree(void* block) {
  std::free(block);
  return nullptr;
}

int MemFill(void* dst, uint64_t count, int value) {
  if (dst == nullptr || count > MEM_COUNT_LIMIT) return -1;
  std::memset(dst, value & 0xFF, count);
  return 0;
}

int MemCopy(void* dst, const void* src, uint64_t count) {
  if (dst == nullptr || src == nullptr || count > MEM_COUNT_LIMIT) return -1;
  if (dst == src || count == 0) return 0;
  std::memmove(dst, src, count);
  return 0;
}

int MemCompare(const void* a, const void* b, uint64_t count) {
  // Equal pointers, both missing included, count as equal even with a nonzero count; any other
  // pair with a missing pointer or zero count gives -1.
  if (a == nullptr || b == nullptr || count == 0) return a == b ? 0 : -1;
  const auto* left = static_cast<const unsigned char*>(a);
  const auto* right = static_cast<const unsigned char*>(b);
  for (uint64_t i = 0; i < count; ++i) {
    if (left[i] != right[i]) return left[i] - right[i];
  }
  return 0;
}

const void* PtrAdvance(const void* p, uint64_t offset) {
  if (p == nullptr || offset > MEM_COUNT_LIMIT) return nullptr;
  const auto address = reinterpret_cast<uintptr_t>(p);
  // Checked as a subtraction so that the check itself cannot wrap: offset 8 past UINTPTR_MAX - 7
  // is refused.
  if (offset > UINTPTR_MAX - address) return nullptr;
  return static_cast<const unsigned char*>(p) + offset;
}

void* PtrAdvance(void* p, uint64_t offset) {
  return const_cast<void*>(PtrAdvance(static_cast<const void*>(p), offset));
}
