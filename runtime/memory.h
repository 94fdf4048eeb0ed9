// Memory blocks and bounded memory operations.
//
// Blocks from MemAlloc are zero-filled and their size is rounded up to a
// multiple of 16 bytes; callers rely on both. They are returned through
// MemFree. Counts are 64-bit, but a count that does not fit in 32 bits is
// refused, never truncated.
#pragma once

#include <cstdint>

inline constexpr int MEM_NORMAL = 41;  // ordinary heap memory
inline constexpr int MEM_SECURE = 42;  // memory kept out of swap: never available here

// A zero-filled block of size rounded up to 16, owned by the caller. Nothing
// for size 0, a kind other than MEM_NORMAL, a size whose rounding does not
// fit in 32 bits (2^32 - 15 or more), or an allocation failure.
void* MemAlloc(uint64_t size, int kind);

// Resizes block to size rounded up to 16, keeping its content; added bytes
// are not cleared. Size 0 frees the block and yields nothing. MEM_SECURE
// prints "Secure memory requested, but not available.\n" and yields nothing;
// so does a size whose rounding does not fit in 32 bits, or a failed
// allocation. Whenever nothing is yielded for a size above 0, the block is
// left as it was and still belongs to the caller.
void* MemRealloc(void* block, uint64_t size, int kind);

// Frees block (a missing one is allowed). Always yields nothing, so callers
// write the result back over their pointer.
void* MemFree(void* block);

// Sets count bytes to the low byte of value. 0; -1 if dst is missing or
// count does not fit in 32 bits.
int MemFill(void* dst, uint64_t count, int value);

// Copies count bytes, overlapping areas included. 0; -1 if a pointer is
// missing or count does not fit in 32 bits.
int MemCopy(void* dst, const void* src, uint64_t count);

// The difference of the first differing byte pair (a's minus b's, unsigned
// bytes), else 0; zero bytes do not stop it. With a pointer missing or count
// 0: 0 if the pointers are equal, else -1.
int MemCompare(const void* a, const void* b, uint64_t count);

// p + offset; nothing if p is missing, offset does not fit in 32 bits, or the
// sum wraps around the address space.
void* PtrAdvance(void* p, uint64_t offset);
const void* PtrAdvance(const void* p, uint64_t offset);

// The machine's total physical memory in bytes, capped at 2^32 - 1. Always 0;
// a missing out is ignored.
int MemTotalPhysical(uint64_t* out);
