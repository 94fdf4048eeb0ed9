/*
 * Bit shifts and single-bit changes on the magnitude. The sign is kept, except that a value that
 * becomes zero loses it.
 */
#include "integrity/bigint.h"
#include "integrity/bigint_internal.h"

int RkBigShiftLeft(RkBigInt* r, const RkBigInt* x, uint32_t n) {
  if (r == nullptr || x == nullptr) return -1;
  // Zero shifted by any amount is zero, so it is copied without reserving any words.
  if (x->length == 0) return RkBigCopy(r, x);
  // One word beyond the shifted length catches the bits pushed out of the top word.
  const uint64_t words = uint64_t{x->length} + n / 32 + 1;
  if (words > RK_BIG_MAX_WORDS) return -1;
  RkBigInt shifted;
  if (BigReserve(&shifted, static_cast<uint32_t>(words)) != 0) return -1;
  const uint32_t offset = n / 32, bits = n % 32;
  for (uint32_t i = 0; i < x->length; ++i) {
    const uint64_t w = uint64_t{x->words[i]} << bits;
    shifted.words[i + offset] |= static_cast<uint32_t>(w);
    shifted.words[i + offset + 1] = static_cast<uint32_t>(w >> 32);
  }
  shifted.negative = x->negative;
  BigSetLength(&shifted, static_cast<uint32_t>(words));
  BigAdopt(r, &shifted);
  return 0;
}

int RkBigShiftRight1(RkBigInt* x) {
  if (x == nullptr) return -1;
  for (uint32_t i = 0; i < x->length; ++i) {
    // The lowest bit of the word above moves into bit 31; the top word takes in a zero.
    const uint32_t above = i + 1 < x->length ? x->words[i + 1] : 0;
    x->words[i] = (x->words[i] >> 1) | (above << 31);
  }
  // Normalising drops a top word that became zero and clears the sign once the value reaches zero.
  BigSetLength(x, x->length);
  return 0;
}

int RkBigSetBit(RkBigInt* x, uint32_t n, int on) {
  if (x == nullptr) return -1;
  const uint32_t word = n / 32, mask = uint32_t{1} << (n % 32);
  if (!on) {
    // A bit above the top is already clear.
    if (word < x->length) {
      x->words[word] &= ~mask;
      BigSetLength(x, x->length);
    }
    return 0;
  }
  if (RkBigGrow(x, word + 1) != 0) return -1;
  x->words[word] |= mask;
  // A bit set at or above the top becomes the new top bit, so the length grows to its word and the
  // value stays normalised. The words in between were already zero.
  if (x->length < word + 1) x->length = word + 1;
  return 0;
}
