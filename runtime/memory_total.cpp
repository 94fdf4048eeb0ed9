#include <unistd.h>

#include <cstdint>

#include "runtime/memory.h"
#include "runtime/memory_size.h"

int MemTotalPhysical(uint64_t* out) {
  if (out == nullptr) return 0;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) {
    *out = 0;
    return 0;
  }
  const auto pageCount = static_cast<uint64_t>(pages);
  const auto pageBytes = static_cast<uint64_t>(pageSize);
  // Like every count in this library the size stays within 32 bits; a larger
  // machine reports the largest such count.
  *out =
      pageCount > MEM_COUNT_LIMIT / pageBytes ? MEM_COUNT_LIMIT : pageCount * pageBytes;
  return 0;
}
