// The "f" and "F" conversions. Digits are truncated, never rounded: the
// integer part is printed exactly, the fraction digit by digit from the left,
// each digit being floor(fraction × 10).
#include <array>
#include <cassert>
#include <cmath>

#include "runtime/format_field.h"
#include "runtime/number.h"

namespace {

constexpr int64_t kDefaultPrecision = 6;

uint64_t Precision(const FieldSpec& field) {
  return static_cast<uint64_t>(field.precision < 0 ? kDefaultPrecision : field.precision);
}

// Characters of "." and the fraction digits; none for precision 0.
uint64_t FractionLength(uint64_t precision) {
  return precision == 0 ? 0 : 1 + precision;
}

// Writes "." and precision digits of fraction (0 <= fraction < 1).
bool PutFraction(FormatSink& sink, double fraction, uint64_t precision) {
  if (precision == 0) return true;
  if (!sink.Put('.')) return false;
  for (uint64_t i = 0; i < precision; ++i) {
    const double scaled = fraction * 10.0;
    const double digit = std::floor(scaled);
    // Invariant: a fraction below 1 times 10 rounds to below 10.
    assert(digit >= 0.0 && digit <= 9.0);
    if (!sink.Put(static_cast<char>('0' + static_cast<int>(digit)))) return false;
    fraction = scaled - digit;
  }
  return true;
}

// NaN and infinities print as words; zero padding would make them unreadable,
// so they are padded with spaces only.
bool WriteSpecial(FormatSink& sink, const FieldSpec& field, double value) {
  const char* text = DoubleIsNaN(value)         ? "NaN"
                     : DoubleInfSign(value) > 0 ? "+Inf"
                                                : "-Inf";
  uint64_t length = 0;
  while (text[length] != '\0') ++length;
  return WriteField(sink, field, false, length, false, [&] {
    for (uint64_t i = 0; i < length; ++i) {
      if (!sink.Put(text[i])) return false;
    }
    return true;
  });
}

bool IsSpecial(double value) {
  return DoubleIsNaN(value) || DoubleInfSign(value) != 0;
}

struct Scaled {
  double mantissa;  // 1 <= mantissa < 10, or 0
  int exponent;
};

// Scales a positive finite value into [1, 10) by steps of 10. The steps run
// in extended precision so that up to 324 of them do not add up to an error
// visible in a double.
Scaled ScaleToOneDigit(double value) {
  if (value == 0.0) return Scaled{0.0, 0};
  long double x = value;
  int exponent = 0;
  while (x >= 10.0L) {
    x /= 10.0L;
    ++exponent;
  }
  while (x < 1.0L) {
    x *= 10.0L;
    --exponent;
  }
  double mantissa = static_cast<double>(x);
  if (mantissa >= 10.0) {  // 9.99... rounded up when narrowed
    mantissa /= 10.0;
    ++exponent;
  }
  return Scaled{mantissa, exponent};
}

}  // namespace

bool WriteFixed(FormatSink& sink, const FieldSpec& field, double value) {
  if (IsSpecial(value)) return WriteSpecial(sink, field, value);
  const bool negative = value < 0.0;
  const double magnitude = std::fabs(value);
  const double whole = std::floor(magnitude);
  const WholeDigits digits = RenderWholeDigits(whole);
  const uint64_t precision = Precision(field);
  return WriteField(sink, field, negative, digits.count + FractionLength(precision), true,
                    [&] {
                      for (unsigned i = digits.count; i > 0; --i) {
                        if (!sink.Put(digits.reversed[i - 1])) return false;
                      }
                      return PutFraction(sink, magnitude - whole, precision);
                    });
}

bool WriteScientific(FormatSink& sink, const FieldSpec& field, double value) {
  if (IsSpecial(value)) return WriteSpecial(sink, field, value);
  const bool negative = value < 0.0;
  const Scaled scaled = ScaleToOneDigit(std::fabs(value));
  const double leading = std::floor(scaled.mantissa);
  const uint64_t precision = Precision(field);

  // The exponent's digits, least significant first; none for exponent 0.
  std::array<char, 12> exponentDigits;
  unsigned exponentCount = 0;
  for (int e = std::abs(scaled.exponent); e > 0; e /= 10) {
    exponentDigits[exponentCount++] = static_cast<char>('0' + e % 10);
  }
  const uint64_t exponentLength =
      exponentCount == 0 ? 0 : 1 + (scaled.exponent < 0 ? 1 : 0) + exponentCount;

  const uint64_t length = 1 + FractionLength(precision) + exponentLength;
  return WriteField(sink, field, negative, length, true, [&] {
    if (!sink.Put(static_cast<char>('0' + static_cast<int>(leading)))) return false;
    if (!PutFraction(sink, scaled.mantissa - leading, precision)) return false;
    if (exponentCount == 0) return true;
    if (!sink.Put('E')) return false;
    if (scaled.exponent < 0 && !sink.Put('-')) return false;
    for (unsigned i = exponentCount; i > 0; --i) {
      if (!sink.Put(exponentDigits[i - 1])) return false;
    }
    return true;
  });
}
