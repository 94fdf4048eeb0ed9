// Int128 against the compiler's own 128-bit integers as the oracle.
#include "runtime/int128.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <random>
#include <vector>

namespace {

// The compiler's native 128-bit types are the oracle; __extension__ keeps pedantic builds from
// warning about them.
__extension__ typedef unsigned __int128 U128;
__extension__ typedef __int128 S128;

// Rebuilds the native value from the two halves; FromNative splits it back, so each is the inverse
// of the other.
U128 ToNative(Int128 v) {
  return (static_cast<U128>(v.high) << 64) | v.low;
}
// Reads the same bit pattern as two's complement, giving the signed value.
S128 ToSigned(Int128 v) {
  return static_cast<S128>(ToNative(v));
}
Int128 FromNative(U128 v) {
  return Int128{static_cast<uint64_t>(v >> 64), static_cast<uint64_t>(v)};
}

// 2^127, the bit pattern of the most negative signed value.
constexpr U128 kMostNegative = static_cast<U128>(1) << 127;

// Operands that stress carries, signs and every division path: the special
// values, then random values of random bit length (small, 64-bit, 128-bit).
std::vector<U128> Operands() {
  // Every bit set, which is -1 read signed.
  const U128 all = ~static_cast<U128>(0);
  // Boundary values: 0xFFFFFFFF and 2^32 lie on either side of the small-divisor path, 2^64 and
  // 2^64 + 1 on either side of the one-word path, and the values around 2^127 cross the sign.
  std::vector<U128> values = {0,
                              1,
                              2,
                              10,
                              0xFFFFFFFFu,
                              0x100000000u,
                              ~uint64_t{0},
                              static_cast<U128>(1) << 64,
                              (static_cast<U128>(1) << 64) + 1,
                              static_cast<U128>(1) << 63,
                              kMostNegative,
                              kMostNegative - 1,
                              kMostNegative + 1,
                              all,
                              all - 1};
  // A fixed seed gives the same operands on each run, so a failure reproduces.
  std::mt19937_64 random(20240611);
  for (int i = 0; i < 400; ++i) {
    const U128 wide = (static_cast<U128>(random()) << 64) | random();
    // A length from 1 to 128 masks the random value down to that many low bits; 128 is taken whole
    // because shifting the native type by 128 is undefined.
    const unsigned bits = 1 + random() % 128;
    values.push_back(bits == 128 ? wide : wide & ((static_cast<U128>(1) << bits) - 1));
  }
  return values;
}

TEST(Int128Test, LayoutIsHighHalfFirst) {
  static_assert(sizeof(Int128) == 16);
  static_assert(offsetof(Int128, high) == 0);
  static_assert(offsetof(Int128, low) == 8);
  const Int128 v =
      FromNative((static_cast<U128>(0x0102030405060708u) << 64) | 0x1112131415161718u);
  uint64_t halves[2];
  // Copying the raw bytes shows the high half occupies the first 8 bytes.
  std::memcpy(halves, &v, sizeof v);
  EXPECT_EQ(halves[0], 0x0102030405060708u);
  EXPECT_EQ(halves[1], 0x1112131415161718u);
}

TEST(Int128Test, WideningZeroOrSignExtends) {
  for (int32_t v : {0, 1, -1, INT32_MIN, INT32_MAX, 12345, -98765}) {
    EXPECT_EQ(ToSigned(Int128FromS32(v)), static_cast<S128>(v)) << v;
    EXPECT_EQ(ToNative(Int128FromU32(static_cast<uint32_t>(v))),
              static_cast<U128>(static_cast<uint32_t>(v)))
        << v;
  }
  for (int64_t v :
       {int64_t{0}, int64_t{-1}, INT64_MIN, INT64_MAX, int64_t{-4294967296}}) {
    EXPECT_EQ(ToSigned(Int128FromS64(v)), static_cast<S128>(v)) << v;
    EXPECT_EQ(ToNative(Int128FromU64(static_cast<uint64_t>(v))),
              static_cast<U128>(static_cast<uint64_t>(v)))
        << v;
  }
}

// 415 operands give about 172,000 pairs; ASSERT stops at the first mismatch so one fault does not
// flood the output.
TEST(Int128Test, ArithmeticMatchesNative) {
  const std::vector<U128> values = Operands();
  for (U128 a : values) {
    for (U128 b : values) {
      const Int128 x = FromNative(a);
      const Int128 y = FromNative(b);
      ASSERT_EQ(ToNative(Int128Add(x, y)), a + b);
      ASSERT_EQ(ToNative(Int128Sub(x, y)), a - b);
      ASSERT_EQ(ToNative(Int128Mul(x, y)), a * b);
      ASSERT_EQ(ToNative(Int128And(x, y)), a & b);
      ASSERT_EQ(Int128Eq(x, y), a == b);
      ASSERT_EQ(Int128LtU(x, y), a < b);
      ASSERT_EQ(Int128GtU(x, y), a > b);
      ASSERT_EQ(Int128LtS(x, y), static_cast<S128>(a) < static_cast<S128>(b));
      ASSERT_EQ(Int128GtS(x, y), static_cast<S128>(a) > static_cast<S128>(b));
    }
    ASSERT_EQ(ToNative(Int128Not(FromNative(a))), ~a);
  }
}

TEST(Int128Test, UnsignedDivisionMatchesNative) {
  const std::vector<U128> values = Operands();
  for (U128 a : values) {
    for (U128 b : values) {
      // Native division by zero is undefined, so the zero divisor is tested on its own below.
      if (b == 0) continue;
      ASSERT_EQ(ToNative(Int128DivU(FromNative(a), FromNative(b))), a / b);
      ASSERT_EQ(ToNative(Int128ModU(FromNative(a), FromNative(b))), a % b);
    }
  }
}

// The signed results built from native magnitudes: quotient truncated toward
// zero (wrapping for the most negative value over -1), remainder never
// negative.
S128 ExpectedDivS(U128 a, U128 b) {
  // Native signed division of the most negative value by -1 overflows; the wrapped result is the
  // most negative value itself, which Int128DivS gives since both operands are negative and the
  // 2^127 quotient is not negated.
  if (a == kMostNegative && b == ~static_cast<U128>(0)) return static_cast<S128>(a);
  return static_cast<S128>(a) / static_cast<S128>(b);
}

U128 ExpectedModS(U128 a, U128 b) {
  const bool aNegative = static_cast<S128>(a) < 0;
  const bool bNegative = static_cast<S128>(b) < 0;
  // Unsigned negation gives the magnitude; for 2^127 it stays 2^127.
  const U128 magnitudeA = aNegative ? -a : a;
  const U128 magnitudeB = bNegative ? -b : b;
  const U128 remainder = magnitudeA % magnitudeB;
  // For -7 mod 3: magnitudes 7 and 3, remainder 1, signs differ, so 3 - 1 = 2.
  return aNegative != bNegative && remainder != 0 ? magnitudeB - remainder : remainder;
}

TEST(Int128Test, SignedDivisionMatchesNative) {
  const std::vector<U128> values = Operands();
  for (U128 a : values) {
    for (U128 b : values) {
      if (b == 0) continue;
      ASSERT_EQ(ToSigned(Int128DivS(FromNative(a), FromNative(b))), ExpectedDivS(a, b));
      const Int128 mod = Int128ModS(FromNative(a), FromNative(b));
      ASSERT_EQ(ToNative(mod), ExpectedModS(a, b));
      // The result must never be negative when read signed.
      ASSERT_GE(ToSigned(mod), 0);
    }
  }
}

TEST(Int128Test, SignedRemainderRule) {
  struct Case {
    int64_t a, b, expected;
  };
  // Sign-differing pairs such as -7 mod 3 give the divisor's magnitude minus the remainder (3 - 1
  // = 2); exact multiples stay 0.
  const Case cases[] = {{7, 3, 1},   {-7, 3, 2}, {7, -3, 2},
                        {-7, -3, 1}, {-6, 3, 0}, {6, -3, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(ToSigned(Int128ModS(Int128FromS64(c.a), Int128FromS64(c.b))), c.expected)
        << c.a << " mod " << c.b;
    // The quotient must match int64 division, which truncates toward zero.
    EXPECT_EQ(ToSigned(Int128DivS(Int128FromS64(c.a), Int128FromS64(c.b))), c.a / c.b)
        << c.a << " / " << c.b;
  }
}

TEST(Int128Test, ZeroDivisorGivesZero) {
  const Int128 zero{0, 0};
  for (U128 a : {static_cast<U128>(0), static_cast<U128>(5), kMostNegative}) {
    EXPECT_TRUE(Int128Eq(Int128DivU(FromNative(a), zero), zero));
    EXPECT_TRUE(Int128Eq(Int128ModU(FromNative(a), zero), zero));
    EXPECT_TRUE(Int128Eq(Int128DivS(FromNative(a), zero), zero));
    EXPECT_TRUE(Int128Eq(Int128ModS(FromNative(a), zero), zero));
  }
}

TEST(Int128Test, ShiftsMatchNative) {
  std::vector<uint32_t> counts;
  // Counts 0 to 130 cross the branches at 0, 64 and 128; the large counts check no wrap of the
  // 32-bit count.
  for (uint32_t c = 0; c <= 130; ++c) counts.push_back(c);
  for (uint32_t c : {200u, 255u, 256u, 0x7FFFFFFFu, 0xFFFFFFFFu}) counts.push_back(c);
  for (U128 a : Operands()) {
    for (uint32_t count : counts) {
      // Native shifts by 128 or more are undefined, so the expected 0 is written out.
      const U128 left = count >= 128 ? 0 : a << count;
      const U128 right = count >= 128 ? 0 : a >> count;
      ASSERT_EQ(ToNative(Int128Shl(FromNative(a), count)), left) << count;
      ASSERT_EQ(ToNative(Int128Shr(FromNative(a), count)), right) << count;
    }
  }
}

TEST(Int128Test, IncrementYieldsOldValueAndWraps) {
  // Cases cover a carry from low into high half, a step into the most negative value, and a wrap
  // from all bits set to 0.
  for (U128 a : {static_cast<U128>(0), static_cast<U128>(~uint64_t{0}), kMostNegative - 1,
                 ~static_cast<U128>(0)}) {
    Int128 v = FromNative(a);
    EXPECT_EQ(ToNative(Int128Inc(&v)), a);
    EXPECT_EQ(ToNative(v), a + 1);
  }
}

}  // namespace
