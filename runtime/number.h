// Number parsing and small numeric helpers.
#pragma once

#include <cstdint>

// Parses the integer at the start of s into *out, whose width is 4, 8 or 16
// bytes (uint32_t/int32_t, uint64_t/int64_t or Int128), signed when isSigned
// is not 0. Leading white space (tab, LF, VT, FF, CR, BS, space, 0xA0) and
// one "+" or "-" are accepted; "-" fails for an unsigned result. Digits are
// 0-9 and letters (either case) below base. No prefix is read except with
// base 0, which picks 16 after "0x" or "0X" followed by a hexadecimal digit
// (the prefix is then skipped), 8 after any other leading "0", else 10.
// Characters after the number are ignored.
// The largest magnitude accepted is the type's maximum, 2^w - 1 unsigned and
// 2^(w-1) - 1 signed, so a signed type's most negative value fails too.
// Returns 0, or -1 on failure: missing out or s, base negative, 1 or above
// 36, a width other than 4, 8 or 16, "-" for an unsigned result, overflow,
// or no digit at all. *out is written on success and when no digit was found
// (it then receives 0), never on the other failures. *end, when end is
// given, receives the first character not used, on success only.
int StrToInt(void* out, int width, int isSigned, const char** end, const char* s,
             int base);

// The non-negative remainder: |a| mod |b|, or |b| minus it when exactly one
// operand is negative and it is not zero. A divisor of 0 gives 0.
int64_t Mod64(int64_t a, int64_t b);

// 1 when d is not a number, else 0.
int DoubleIsNaN(double d);
// +1 for positive infinity, -1 for negative infinity, 0 otherwise.
int DoubleInfSign(double d);
