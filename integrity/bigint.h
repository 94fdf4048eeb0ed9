// Arbitrary-precision integers with the few operations RSA needs.
//
// An RkBigInt is a plain record owned by its user and zero-filled (or
// RkBigInit-ed) before first use; a zero-filled record is the value 0. It owns
// its word array until RkBigFree. Invariants kept by every operation: the
// value is normalised (no zero word at the top; zero has length 0 and is never
// negative) and the words from length up to capacity are zero.
//
// Word arrays come from MemAlloc, asked for as MEM_SECURE first because they
// may hold key material, and are wiped before they are released (by
// RkBigFree, and when a number grows into a new array).
//
// Results may be the same record as an operand: each operation works on
// scratch numbers and only then replaces the result, so a failure leaves the
// result as it was.
//
// Status codes: 0 success; -1 a missing argument, a failed allocation, more
// than RK_BIG_MAX_WORDS words, or an argument outside what the operation
// accepts (said with each operation).
#pragma once

#include <cstdint>

inline constexpr uint32_t RK_BIG_MAX_WORDS = 0x3FFFFFE;

struct RkBigInt {
  uint32_t* words;    // magnitude, least significant word first
  uint32_t capacity;  // words allocated
  uint32_t length;    // words in use
  uint32_t negative;  // 1 when the value is negative
};

// Fills the record with zeros (it does not release anything it held).
int RkBigInit(RkBigInt* x);
// Wipes and releases the words and zeroes the record.
int RkBigFree(RkBigInt* x);
// Makes room for n words, zero-filled; more than RK_BIG_MAX_WORDS: -1, the
// number unchanged.
int RkBigGrow(RkBigInt* x, uint32_t n);
int RkBigCopy(RkBigInt* to, const RkBigInt* from);
int RkBigSetInt(RkBigInt* x, int32_t v);

// 1 when x is zero, 0 when not; -1 for a missing x.
int RkBigIsZero(const RkBigInt* x);
// The number of significant bits of |x| (0 for zero).
int RkBigBitLength(uint32_t* out, const RkBigInt* x);
// -1, 0 or 1 as |a| is less than, equal to or greater than |b|. A missing
// operand counts as zero.
int RkBigCompareMagnitude(const RkBigInt* a, const RkBigInt* b);

int RkBigAdd(RkBigInt* r, const RkBigInt* a, const RkBigInt* b);
int RkBigSub(RkBigInt* r, const RkBigInt* a, const RkBigInt* b);
// Schoolbook product of 32-bit words; the sign is the exclusive or of the
// operands' signs.
int RkBigMul(RkBigInt* r, const RkBigInt* a, const RkBigInt* b);
// Quotient and remainder of non-negative a and b by binary long division;
// either q or r may be missing (not both, and not the same record). A zero
// dividend or divisor gives 0 and 0. Negative operands: -1.
int RkBigDivMod(RkBigInt* q, RkBigInt* r, const RkBigInt* a, const RkBigInt* b);
// base^exponent mod modulus, right-to-left square and multiply with a full
// long-division reduction after each product. 0 when the base is zero or the
// modulus is zero or one; else 1 when the exponent is zero. Negative
// operands: -1.
int RkBigModExp(RkBigInt* r, const RkBigInt* base, const RkBigInt* exponent,
                const RkBigInt* modulus);

// r = x * 2^n, keeping the sign.
int RkBigShiftLeft(RkBigInt* r, const RkBigInt* x, uint32_t n);
// |x| / 2 in place, keeping the sign unless the value becomes zero.
int RkBigShiftRight1(RkBigInt* x);
// Sets (on != 0) or clears bit n of |x|.
int RkBigSetBit(RkBigInt* x, uint32_t n, int on);

// x = the nbits/8 big-endian bytes as a non-negative number. nbits must be a
// multiple of 8 and at most 0x7FFFFFC0; else -1 and x unchanged. With nbits
// 0 the bytes may be missing, and x becomes 0.
int RkBigFromBytes(RkBigInt* x, const uint8_t* bytes, uint32_t nbits);
// Writes x big-endian into widthBits/8 bytes, left-padded with zero bytes.
// -1 (out untouched) when a count is not a multiple of 8, x is negative, or x
// has more than maxBits or more than widthBits significant bits.
int RkBigToBytes(uint8_t* out, const RkBigInt* x, uint32_t maxBits, uint32_t widthBits);
