/*
 * Holds the record-level basics of the big integers: allocating and wiping word arrays, the
 * normalising helpers the other sources share, and the public init, free, grow, copy, set, zero
 * test, bit length and magnitude comparison. Every path that changes a value either ends in
 * BigSetLength or copies a value that is already normalised, which keeps the header's invariants.
 * BigReserve and BigAdopt form the pattern the arithmetic sources follow: build the result in a
 * fresh record, then release the destination's old words and move the new ones in.
 */
#include "integrity/bigint.h"

#include <string.h>

#include <bit>
#include <cstring>

#include "integrity/bigint_internal.h"
#include "runtime/memory.h"

uint32_t* WordsAlloc(uint32_t n) {
  const uint64_t size = uint64_t{n} * 4;
  void* p = MemAlloc(size, MEM_SECURE);
  // When no secure memory is available, the array comes from normal memory instead of the call
  // failing.
  if (p == nullptr) p = MemAlloc(size, MEM_NORMAL);
  return static_cast<uint32_t*>(p);
}

void WordsRelease(uint32_t* words, uint32_t capacity) {
  if (words == nullptr) return;
  // explicit_bzero: a plain memset before free would be dropped as dead.
  explicit_bzero(words, uint64_t{capacity} * 4);
  MemFree(words);
}

uint32_t WordsNormalLength(const uint32_t* w, uint32_t length) {
  while (length > 0 && w[length - 1] == 0) --length;
  return length;
}

uint32_t WordsBitLength(const uint32_t* w, uint32_t length) {
  if (length == 0) return 0;
  // For length 2 with a top word of 1, the bit length is 32 + 1 = 33.
  return 32 * (length - 1) + static_cast<uint32_t>(std::bit_width(w[length - 1]));
}

int WordsCompare(const uint32_t* a, uint32_t alen, const uint32_t* b, uint32_t blen) {
  // Both lengths are normalised, so the longer span is the larger magnitude without reading any
  // word.
  if (alen != blen) return alen < blen ? -1 : 1;
  for (uint32_t i = alen; i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

int BigReserve(RkBigInt* x, uint32_t n) {
  *x = RkBigInt{};
  return n == 0 ? 0 : RkBigGrow(x, n);
}

void BigSetLength(RkBigInt* x, uint32_t length) {
  const uint32_t normal = WordsNormalLength(x->words, length);
  if (x->length > normal) {
    // The words between the new and the old length are zeroed, so everything above the length
    // stays zero.
    std::memset(x->words + normal, 0, uint64_t{x->length - normal} * 4);
  }
  x->length = normal;
  if (normal == 0) x->negative = 0;
}

void BigAdopt(RkBigInt* r, RkBigInt* scratch) {
  // The result is already complete in scratch, so releasing r first is harmless even when r was
  // one of the operands it was computed from.
  RkBigFree(r);
  *r = *scratch;
  *scratch = RkBigInt{};
}

int RkBigInit(RkBigInt* x) {
  if (x == nullptr) return -1;
  *x = RkBigInt{};
  return 0;
}

int RkBigFree(RkBigInt* x) {
  if (x == nullptr) return -1;
  WordsRelease(x->words, x->capacity);
  *x = RkBigInt{};
  return 0;
}

int RkBigGrow(RkBigInt* x, uint32_t n) {
  if (x == nullptr || n > RK_BIG_MAX_WORDS) return -1;
  if (n <= x->capacity) return 0;
  uint32_t* words = WordsAlloc(n);
  if (words == nullptr) return -1;
  // Only the used words are copied; WordsAlloc zero-fills the rest, so the words above the length
  // stay zero.
  if (x->length > 0) std::memcpy(words, x->words, uint64_t{x->length} * 4);
  WordsRelease(x->words, x->capacity);
  x->words = words;
  x->capacity = n;
  return 0;
}

int RkBigCopy(RkBigInt* to, const RkBigInt* from) {
  if (to == nullptr || from == nullptr) return -1;
  // Copying a record onto itself would make memcpy's source and destination overlap, so it returns
  // at once.
  if (to == from) return 0;
  if (RkBigGrow(to, from->length) != 0) return -1;
  if (to->length > from->length) {
    std::memset(to->words + from->length, 0, uint64_t{to->length - from->length} * 4);
  }
  if (from->length > 0) std::memcpy(to->words, from->words, uint64_t{from->length} * 4);
  to->length = from->length;
  to->negative = from->negative;
  return 0;
}

int RkBigSetInt(RkBigInt* x, int32_t v) {
  if (x == nullptr || RkBigGrow(x, 1) != 0) return -1;
  // Widening to 64 bits lets INT32_MIN be negated: its magnitude 2147483648 fits in a uint32_t but
  // not in an int32_t.
  const int64_t wide = v;
  // Clearing to length 0 first zeroes the old words, so only word 0 can be non-zero. The second
  // BigSetLength then drops that word again when v is 0 and clears the sign.
  BigSetLength(x, 0);
  x->words[0] = static_cast<uint32_t>(wide < 0 ? -wide : wide);
  x->negative = v < 0 ? 1 : 0;
  BigSetLength(x, 1);
  return 0;
}

int RkBigIsZero(const RkBigInt* x) {
  if (x == nullptr) return -1;
  return x->length == 0 ? 1 : 0;
}

int RkBigBitLength(uint32_t* out, const RkBigInt* x) {
  if (out == nullptr || x == nullptr) return -1;
  *out = WordsBitLength(x->words, x->length);
  return 0;
}

int RkBigCompareMagnitude(const RkBigInt* a, const RkBigInt* b) {
  // A zero-filled static record stands in for a missing operand. Its length is 0, so it compares
  // below any non-zero value.
  static const RkBigInt kZero{};
  if (a == nullptr) a = &kZero;
  if (b == nullptr) b = &kZero;
  return WordsCompare(a->words, a->length, b->words, b->length);
}
