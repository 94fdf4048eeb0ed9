#include "runtime/int128.h"

#include <bit>

namespace {

constexpr uint64_t kSignBit = uint64_t{1} << 63;

bool IsNegative(Int128 a) {
  return (a.high & kSignBit) != 0;
}

Int128 Negate(Int128 a) {
  return Int128Add(Int128Not(a), Int128{0, 1});
}

// The magnitude as an unsigned value; the most negative value maps to 2^127,
// which the unsigned reading holds exactly.
Int128 Magnitude(Int128 a) {
  return IsNegative(a) ? Negate(a) : a;
}

// The full 128-bit product of two 64-bit numbers, from 32-bit partial
// products so that nothing overflows.
Int128 MulWide(uint64_t a, uint64_t b) {
  const uint64_t aLow = a & 0xFFFFFFFFu;
  const uint64_t aHigh = a >> 32;
  const uint64_t bLow = b & 0xFFFFFFFFu;
  const uint64_t bHigh = b >> 32;

  const uint64_t lowLow = aLow * bLow;
  const uint64_t highLow = aHigh * bLow;
  const uint64_t lowHigh = aLow * bHigh;
  const uint64_t highHigh = aHigh * bHigh;

  // Invariant: each term is below 2^32, so the middle sum fits in 64 bits.
  const uint64_t middle =
      (lowLow >> 32) + (highLow & 0xFFFFFFFFu) + (lowHigh & 0xFFFFFFFFu);
  return Int128{highHigh + (highLow >> 32) + (lowHigh >> 32) + (middle >> 32),
                (middle << 32) | (lowLow & 0xFFFFFFFFu)};
}

struct DivResult {
  Int128 quotient;
  Int128 remainder;
};

// Division by a divisor below 2^32, 32 bits of the dividend at a time: the
// running remainder stays below the divisor, so each step fits in 64 bits.
// This is the path of decimal and hexadecimal conversions.
DivResult DivModSmall(Int128 a, uint64_t divisor) {
  const uint64_t chunks[4] = {a.high >> 32, a.high & 0xFFFFFFFFu, a.low >> 32,
                              a.low & 0xFFFFFFFFu};
  uint64_t quotient[4] = {};
  uint64_t remainder = 0;
  for (int i = 0; i < 4; ++i) {
    const uint64_t part = (remainder << 32) | chunks[i];
    quotient[i] = part / divisor;
    remainder = part % divisor;
  }
  return DivResult{
      Int128{(quotient[0] << 32) | quotient[1], (quotient[2] << 32) | quotient[3]},
      Int128{0, remainder}};
}

int BitLength(Int128 a) {
  return a.high != 0 ? 128 - std::countl_zero(a.high) : 64 - std::countl_zero(a.low);
}

// Unsigned long division. A zero divisor gives 0 for both results.
DivResult DivModU(Int128 a, Int128 b) {
  if (b.high == 0 && b.low == 0) return DivResult{Int128{0, 0}, Int128{0, 0}};
  if (a.high == 0 && b.high == 0) {
    return DivResult{Int128{0, a.low / b.low}, Int128{0, a.low % b.low}};
  }
  if (b.high == 0 && b.low <= 0xFFFFFFFFu) return DivModSmall(a, b.low);
  if (Int128LtU(a, b)) return DivResult{Int128{0, 0}, a};

  // Restoring division, one quotient bit per step from the dividend's top bit.
  Int128 quotient{0, 0};
  Int128 remainder{0, 0};
  for (int bit = BitLength(a) - 1; bit >= 0; --bit) {
    remainder = Int128Shl(remainder, 1);
    remainder.low |= Int128Shr(a, static_cast<uint32_t>(bit)).low & 1u;
    quotient = Int128Shl(quotient, 1);
    if (!Int128LtU(remainder, b)) {
      remainder = Int128Sub(remainder, b);
      quotient.low |= 1u;
    }
  }
  return DivResult{quotient, remainder};
}

}  // namespace

Int128 Int128FromU32(uint32_t v) {
  return Int128{0, v};
}

Int128 Int128FromS32(int32_t v) {
  return Int128FromS64(v);
}

Int128 Int128FromU64(uint64_t v) {
  return Int128{0, v};
}

Int128 Int128FromS64(int64_t v) {
  return Int128{v < 0 ? ~uint64_t{0} : 0, static_cast<uint64_t>(v)};
}

Int128 Int128Add(Int128 a, Int128 b) {
  const uint64_t low = a.low + b.low;
  const uint64_t carry = low < a.low ? 1 : 0;
  return Int128{a.high + b.high + carry, low};
}

Int128 Int128Sub(Int128 a, Int128 b) {
  const uint64_t borrow = a.low < b.low ? 1 : 0;
  return Int128{a.high - b.high - borrow, a.low - b.low};
}

Int128 Int128Mul(Int128 a, Int128 b) {
  // Modulo 2^128 the high halves meet only the other operand's low half.
  Int128 product = MulWide(a.low, b.low);
  product.high += a.high * b.low + a.low * b.high;
  return product;
}

Int128 Int128DivU(Int128 a, Int128 b) {
  return DivModU(a, b).quotient;
}

Int128 Int128ModU(Int128 a, Int128 b) {
  return DivModU(a, b).remainder;
}

Int128 Int128DivS(Int128 a, Int128 b) {
  const Int128 quotient = DivModU(Magnitude(a), Magnitude(b)).quotient;
  return IsNegative(a) != IsNegative(b) ? Negate(quotient) : quotient;
}

Int128 Int128ModS(Int128 a, Int128 b) {
  const Int128 divisor = Magnitude(b);
  const Int128 remainder = DivModU(Magnitude(a), divisor).remainder;
  const bool isZero = remainder.high == 0 && remainder.low == 0;
  if (IsNegative(a) != IsNegative(b) && !isZero) return Int128Sub(divisor, remainder);
  return remainder;
}

Int128 Int128Inc(Int128* v) {
  const Int128 old = *v;
  *v = Int128Add(old, Int128{0, 1});
  return old;
}

Int128 Int128And(Int128 a, Int128 b) {
  return Int128{a.high & b.high, a.low & b.low};
}

Int128 Int128Not(Int128 a) {
  return Int128{~a.high, ~a.low};
}

Int128 Int128Shl(Int128 a, uint32_t count) {
  if (count >= 128) return Int128{0, 0};
  if (count >= 64) return Int128{a.low << (count - 64), 0};
  if (count == 0) return a;
  return Int128{(a.high << count) | (a.low >> (64 - count)), a.low << count};
}

Int128 Int128Shr(Int128 a, uint32_t count) {
  if (count >= 128) return Int128{0, 0};
  if (count >= 64) return Int128{0, a.high >> (count - 64)};
  if (count == 0) return a;
  return Int128{a.high >> count, (a.low >> count) | (a.high << (64 - count))};
}

bool Int128Eq(Int128 a, Int128 b) {
  return a.high == b.high && a.low == b.low;
}

bool Int128LtU(Int128 a, Int128 b) {
  return a.high < b.high || (a.high == b.high && a.low < b.low);
}

bool Int128GtU(Int128 a, Int128 b) {
  return Int128LtU(b, a);
}

bool Int128LtS(Int128 a, Int128 b) {
  // Flipping the sign bit maps signed order onto unsigned order.
  return Int128LtU(Int128{a.high ^ kSignBit, a.low}, Int128{b.high ^ kSignBit, b.low});
}

bool Int128GtS(Int128 a, Int128 b) {
  return Int128LtS(b, a);
}
