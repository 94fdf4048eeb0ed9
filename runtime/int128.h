// 128-bit two's complement integers.
//
// An Int128 is two 64-bit halves, the high half first, each in host byte
// order. A TimeValue has exactly this layout, so these operations apply to
// time values unchanged. Values are passed and returned by value; nothing
// here keeps state, so every operation may be called from any thread.
#pragma once

#include <cstdint>

struct Int128 {
  uint64_t high;
  uint64_t low;
};

// Widening, zero- or sign-extending.
Int128 Int128FromU32(uint32_t v);
Int128 Int128FromS32(int32_t v);
Int128 Int128FromU64(uint64_t v);
Int128 Int128FromS64(int64_t v);

// Sum, difference and product modulo 2^128.
Int128 Int128Add(Int128 a, Int128 b);
Int128 Int128Sub(Int128 a, Int128 b);
Int128 Int128Mul(Int128 a, Int128 b);

// Unsigned quotient and remainder. A zero divisor yields 0 for both.
Int128 Int128DivU(Int128 a, Int128 b);
Int128 Int128ModU(Int128 a, Int128 b);

// Signed quotient, truncated toward zero. A zero divisor yields 0.
Int128 Int128DivS(Int128 a, Int128 b);
// Remainder of the magnitudes; when exactly one operand is negative and that
// remainder is not zero, the divisor's magnitude minus it. Never negative.
Int128 Int128ModS(Int128 a, Int128 b);

// Adds 1 to *v and returns its old value.
Int128 Int128Inc(Int128* v);

Int128 Int128And(Int128 a, Int128 b);
Int128 Int128Not(Int128 a);

// Shift left and logical shift right; a count of 128 or more gives 0.
Int128 Int128Shl(Int128 a, uint32_t count);
Int128 Int128Shr(Int128 a, uint32_t count);

bool Int128Eq(Int128 a, Int128 b);
bool Int128LtU(Int128 a, Int128 b);
bool Int128GtU(Int128 a, Int128 b);
bool Int128LtS(Int128 a, Int128 b);
bool Int128GtS(Int128 a, Int128 b);
