// Inside the formatting engine: the sink that counts against the limit, the
// parsed flags of one conversion, and the writers of padded numeric fields.
// Only format*.cpp include this.
#pragma once

#include <cstdint>

#include "runtime/int128.h"

struct FileHandle;

// Where characters go: buffer if given, else file, else standard output.
struct FormatSink {
  FileHandle* file;
  char* buffer;
  uint64_t limit;
  uint64_t produced;

  // Writes c and counts it. False once the limit is reached (the engine then
  // stops at once, even inside a conversion); never writes past the limit.
  bool Put(char c);
  bool PutRepeated(char c, uint64_t count);
};

// Flags, width and precision of one conversion; a fresh one per "%".
struct FieldSpec {
  bool leftJustify = false;
  bool zeroPad = false;
  uint64_t width = 0;      // 0: no width
  int64_t precision = -1;  // -1: unset
};

// Writes a rendered number of bodyLength characters (a leading "-" not
// counted) padded to the width: zeros after the "-" when zero padding applies
// and the field is right-justified, else spaces on the side opposite the
// justification. emitBody writes the characters and returns false when the
// sink is full. False when the limit was reached.
template <typename EmitBody>
bool WriteField(FormatSink& sink, const FieldSpec& field, bool negative,
                uint64_t bodyLength, bool zeroPadAllowed, EmitBody emitBody) {
  const uint64_t length = bodyLength + (negative ? 1 : 0);
  const uint64_t padding = field.width > length ? field.width - length : 0;
  const bool zeros = field.zeroPad && zeroPadAllowed && !field.leftJustify;
  if (!field.leftJustify && !zeros && !sink.PutRepeated(' ', padding)) return false;
  if (negative && !sink.Put('-')) return false;
  if (zeros && !sink.PutRepeated('0', padding)) return false;
  if (!emitBody()) return false;
  return !field.leftJustify || sink.PutRepeated(' ', padding);
}

// Writes magnitude in base 10 or 16 (digits "0123456789ABCDEF") with at
// least minDigits digits, preceded by "-" when negative. False when the
// limit was reached.
bool WriteInteger(FormatSink& sink, const FieldSpec& field, Int128 magnitude,
                  bool negative, unsigned base, unsigned minDigits);

// Room for the integer part of the largest double (about 1.8 × 10^308).
inline constexpr unsigned kMaxWholeDigits = 309;

struct WholeDigits {
  char reversed[kMaxWholeDigits];  // least significant first
  unsigned count;
};

// The exact decimal digits of a non-negative whole number held in a double
// (zero gives "0").
WholeDigits RenderWholeDigits(double whole);

// "f": fixed point with precision fraction digits (6 when unset), truncated.
bool WriteFixed(FormatSink& sink, const FieldSpec& field, double value);
// "F": one integer digit, fraction digits, "E" and a non-zero exponent.
bool WriteScientific(FormatSink& sink, const FieldSpec& field, double value);
