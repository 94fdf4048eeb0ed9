// Exact digits for the integer part of "f". Dividing the part by 10 in
// floating point goes wrong once it passes 2^53, where doubles no longer hold
// every integer, so the part is copied into a wide integer and divided there.
#include <array>
#include <cassert>
#include <cmath>

#include "runtime/format_field.h"
#include "runtime/int128.h"

namespace {

// A double's integer part is below 2^1024: 32 words of 32 bits, least
// significant first, plus room for the 128-bit piece placed at the top.
constexpr unsigned kWords = 36;
using WideNumber = std::array<uint32_t, kWords>;

constexpr uint32_t kChunk = 1000000000;  // nine decimal digits per division
constexpr unsigned kChunkDigits = 9;

// whole = mantissa × 2^shift with a 53-bit integer mantissa.
WideNumber ToWideNumber(double whole) {
  WideNumber number{};
  int exponent = 0;
  const double fraction = std::frexp(whole, &exponent);  // 0.5 <= fraction < 1
  uint64_t mantissa = static_cast<uint64_t>(std::ldexp(fraction, 53));
  int shift = exponent - 53;
  if (shift < 0) {
    // The bits shifted out are zero: whole has no fraction.
    mantissa >>= -shift;
    shift = 0;
  }
  const Int128 placed =
      Int128Shl(Int128FromU64(mantissa), static_cast<uint32_t>(shift % 32));
  const unsigned first = static_cast<unsigned>(shift / 32);
  number[first] = static_cast<uint32_t>(placed.low);
  number[first + 1] = static_cast<uint32_t>(placed.low >> 32);
  number[first + 2] = static_cast<uint32_t>(placed.high);
  return number;
}

// Divides number by 10^9 in place and returns the remainder.
uint32_t DivideByChunk(WideNumber& number) {
  uint64_t remainder = 0;
  for (unsigned i = kWords; i > 0; --i) {
    const uint64_t part = (remainder << 32) | number[i - 1];
    number[i - 1] = static_cast<uint32_t>(part / kChunk);
    remainder = part % kChunk;
  }
  return static_cast<uint32_t>(remainder);
}

bool IsZero(const WideNumber& number) {
  for (uint32_t word : number) {
    if (word != 0) return false;
  }
  return true;
}

}  // namespace

WholeDigits RenderWholeDigits(double whole) {
  WholeDigits digits{};
  if (whole < 1.0) {
    digits.reversed[digits.count++] = '0';
    return digits;
  }
  WideNumber number = ToWideNumber(whole);
  while (!IsZero(number)) {
    uint32_t chunk = DivideByChunk(number);
    const bool last = IsZero(number);
    // Inner chunks keep their leading zeros; the last one stops at its top digit.
    for (unsigned i = 0; i < kChunkDigits && (!last || chunk != 0); ++i) {
      // Invariant: a double below 2^1024 has at most 309 integer digits.
      assert(digits.count < kMaxWholeDigits);
      digits.reversed[digits.count++] = static_cast<char>('0' + chunk % 10);
      chunk /= 10;
    }
  }
  return digits;
}
