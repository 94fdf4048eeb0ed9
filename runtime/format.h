// The library's own formatting engine.
//
// Its conversion letters are not printf's. A conversion is "%", flags ("-"
// left-justify, "0" zero padding), a width (digits or "*"), a precision
// ("." digits or ".*") and one letter:
//
//   %  a percent sign            u v w  unsigned 32-bit, 64-bit, Int128
//   c  character (32-bit arg)    i j k  signed 32-bit, 64-bit, Int128
//   s  text: at most precision   X Y Z  uppercase hex of u, v, w widths
//      characters; nothing       p      32-bit value as exactly 8 hex digits
//      without a precision       f      fixed point, precision default 6
//   b  exactly precision bytes   F      one digit, fraction, "E" exponent
//
// Any other letter is dropped with its "%" and takes no argument. Width pads
// numbers only; precision applies to s, b, f and F only. Fraction digits are
// truncated, never rounded. Int128 arguments are passed by value.
//
// Details the letters leave open: a negative "*" width left-justifies by its
// magnitude and a negative ".*" precision counts as unset; digit runs stop
// growing at 2^31 - 1; a missing pointer for s or b prints nothing; f and F
// print NaN as "NaN" and infinities as "+Inf" or "-Inf", padded with spaces
// even when zero padding is asked for.
//
// Output goes to buffer if given, else to file (one FileWrite per
// character), else to standard output, and stops after limit characters
// (possibly inside a conversion). The engine never fails; sink write errors
// are not reported.
#pragma once

#include <cstdarg>
#include <cstdint>

struct FileHandle;

// The engine. Returns the number of characters produced (at most limit).
uint64_t FormatOutput(FileHandle* file, char* buffer, uint64_t limit, const char* format,
                      va_list args);

// Formats into buffer with a limit of size - 1 and a terminating zero after
// the output. Returns the characters produced without the zero; a missing
// buffer or size 0 writes nothing and returns 0.
uint64_t FormatString(char* buffer, uint64_t size, const char* format, ...);

// Formats to standard output without limit, then flushes it. A missing format
// prints nothing and returns 0.
uint64_t ConsolePrint(const char* format, ...);

// Formats into an open file without limit. A missing file returns 0.
uint64_t FilePrint(FileHandle* file, const char* format, ...);
