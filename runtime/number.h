// Number parsing and small numeric helpers.
#pragma once

#include <cstdint>

// Parses the integer at the start of s into *out, whose width is 4, 8 or 16
// bytes (uint32_t/int32_t, uint64_t/int64_t or Int128), signed when isSigned
// is not 0. Leading white space (tab, LF, VT, FF, CR, BS, space, 0xA0) and
// one "+" or "-" are accepted; "-" fails for an unsigned result. Digits are
// 0-9 and letters (either case) below base; base 0 picks 16 after "0x", 8
// after a leading "0", else 10. Characters after the number are ignored.
// A value beyond the result type's maximum magnitude fails.
// Returns 0, or -1 on failure: missing out or s, base 1 or above 36, a width
// other than 4, 8 or 16, overflow, or no digit at all. The value is stored
// whenever digits were read without overflow, even when nothing else fails;
// with end given, *end receives the first character not used on success.
int StrToInt(void* out, int width, int isSigned, const char** end, const char* s,
             int base);

// The non-negative remainder: |a| mod |b|, or |b| minus it when exactly one
// operand is negative and it is not zero. A divisor of 0 gives 0.
int64_t Mod64(int64_t a, int64_t b);

// 1 when d is not a number, else 0.
int DoubleIsNaN(double d);
// +1 for positive infinity, -1 for negative infinity, 0 otherwise.
int DoubleInfSign(double d);
