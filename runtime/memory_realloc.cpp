// Apart from memory.cpp because it prints through the formatting engine:
// callers that only allocate need not link it.
#include <cstdint>
#include <cstdlib>

#include "runtime/format.h"
#include "runtime/memory.h"
#include "runtime/memory_size.h"

void* MemRealloc(void* block, uint64_t size, int kind) {
  if (size == 0) {
    MemFree(block);
    return nullptr;
  }
  if (kind == MEM_SECURE) {
    ConsolePrint("Secure memory requested, but not available.\n");
    return nullptr;
  }
  const uint64_t blockSize = MemBlockSize(size);
  if (blockSize == 0) return nullptr;
  return std::realloc(block, blockSize);
}
