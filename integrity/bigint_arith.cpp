/*
 * Signed addition, subtraction and multiplication. Addition and subtraction share SignedAdd, which
 * flips b's sign for subtraction. It then either adds the two magnitudes, or subtracts the smaller
 * magnitude from the larger and takes the larger one's sign. Each result is built in a fresh
 * record sized for the worst case, normalised by BigSetLength, and moved into r by BigAdopt, which
 * is what lets r also be an operand.
 */
#include "integrity/bigint.h"
#include "integrity/bigint_internal.h"

namespace {

// r = |a| + |b|; r holds max(alen, blen) + 1 zero-filled words.
void MagnitudeAdd(uint32_t* r, const RkBigInt* a, const RkBigInt* b) {
  const uint32_t n = a->length > b->length ? a->length : b->length;
  uint64_t carry = 0;
  for (uint32_t i = 0; i < n; ++i) {
    carry +=
        uint64_t{i < a->length ? a->words[i] : 0} + (i < b->length ? b->words[i] : 0);
    r[i] = static_cast<uint32_t>(carry);
    // After the shift the carry is 0 or 1, because two words plus a carry of 1 stay below 2^33.
    carry >>= 32;
  }
  r[n] = static_cast<uint32_t>(carry);
}

// r = |a| - |b| for |a| >= |b|; r holds alen words.
void MagnitudeSub(uint32_t* r, const RkBigInt* a, const RkBigInt* b) {
  uint32_t borrow = 0;
  for (uint32_t i = 0; i < a->length; ++i) {
    const uint64_t d = uint64_t{a->words[i]} - (i < b->length ? b->words[i] : 0) - borrow;
    r[i] = static_cast<uint32_t>(d);
    // A borrow wraps the 64-bit difference and sets its high bits, and bit 32 becomes the next
    // borrow. For 0 - 1 the difference is 2^64 - 1, which gives the word 0xFFFFFFFF and a borrow
    // of 1.
    borrow = static_cast<uint32_t>(d >> 32) & 1;
  }
}

// r = a + (-1)^bFlip * b, signs worked out first, then one magnitude step.
int SignedAdd(RkBigInt* r, const RkBigInt* a, const RkBigInt* b, bool bFlip) {
  if (r == nullptr || a == nullptr || b == nullptr) return -1;
  const bool aNeg = a->negative != 0;
  const bool bNeg = (b->negative != 0) != bFlip;
  // One word more than the longer operand holds the final carry of an addition.
  const uint32_t words = (a->length > b->length ? a->length : b->length) + 1;
  if (words > RK_BIG_MAX_WORDS) return -1;
  RkBigInt sum;
  if (BigReserve(&sum, words) != 0) return -1;
  if (aNeg == bNeg) {
    MagnitudeAdd(sum.words, a, b);
    sum.negative = aNeg;
  } else if (RkBigCompareMagnitude(a, b) >= 0) {
    MagnitudeSub(sum.words, a, b);
    sum.negative = aNeg;
  } else {
    MagnitudeSub(sum.words, b, a);
    sum.negative = bNeg;
  }
  BigSetLength(&sum, words);
  BigAdopt(r, &sum);
  return 0;
}

}  // namespace

void WordsMul(uint32_t* r, const uint32_t* a, uint32_t alen, const uint32_t* b,
              uint32_t blen) {
  // r is cleared first because each row of the product adds into it.
  for (uint32_t i = 0; i < alen + blen; ++i) r[i] = 0;
  for (uint32_t i = 0; i < alen; ++i) {
    const uint64_t ai = a[i];
    uint64_t carry = 0;
    for (uint32_t j = 0; j < blen; ++j) {
      // At most (2^32-1)^2 + 2 * (2^32-1) = 2^64 - 1: no overflow.
      carry += ai * b[j] + r[i + j];
      r[i + j] = static_cast<uint32_t>(carry);
      carry >>= 32;
    }
    r[i + blen] = static_cast<uint32_t>(carry);
  }
}

int RkBigAdd(RkBigInt* r, const RkBigInt* a, const RkBigInt* b) {
  return SignedAdd(r, a, b, false);
}

int RkBigSub(RkBigInt* r, const RkBigInt* a, const RkBigInt* b) {
  return SignedAdd(r, a, b, true);
}

int RkBigMul(RkBigInt* r, const RkBigInt* a, const RkBigInt* b) {
  if (r == nullptr || a == nullptr || b == nullptr) return -1;
  const uint64_t words = uint64_t{a->length} + b->length;
  if (words > RK_BIG_MAX_WORDS) return -1;
  RkBigInt product;
  if (BigReserve(&product, static_cast<uint32_t>(words)) != 0) return -1;
  // When one operand is zero, no row runs, only the clearing, and the product stays zero. When
  // both are zero, BigReserve allocates nothing.
  if (words > 0) WordsMul(product.words, a->words, a->length, b->words, b->length);
  // If the product is zero, BigSetLength clears this sign even when the operands' signs differ.
  product.negative = (a->negative != 0) != (b->negative != 0);
  BigSetLength(&product, static_cast<uint32_t>(words));
  BigAdopt(r, &product);
  return 0;
}
