#include "runtime/number.h"

#include <cstring>

#include "runtime/bytes.h"
#include "runtime/int128.h"

namespace {

bool IsBlank(char c) {
  switch (static_cast<unsigned char>(c)) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case '\b':
    case ' ':
    case 0xA0:
      return true;
    default:
      return false;
  }
}

// The value of c as a digit (0-9, then a-z or A-Z for 10-35), or 36 for any
// other character, which is above every base.
unsigned DigitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A' + 10);
  return 36;
}

// Base 0: "0x" or "0X" before a hexadecimal digit is skipped and selects 16;
// another leading "0" selects 8 (the zero counting as a digit); else 10.
int ChooseBase(const char** p) {
  const char* s = *p;
  if (s[0] != '0') return 10;
  if ((s[1] == 'x' || s[1] == 'X') && DigitValue(s[2]) < 16) {
    *p = s + 2;
    return 16;
  }
  return 8;
}

// The largest magnitude of the result: 2^w - 1 unsigned, 2^(w-1) - 1 signed.
Int128 MaxMagnitude(int width, bool isSigned) {
  const uint32_t bits = static_cast<uint32_t>(width) * 8 - (isSigned ? 1 : 0);
  return Int128Sub(Int128Shl(Int128FromU32(1), bits), Int128FromU32(1));
}

void Store(void* out, int width, Int128 value) {
  if (width == 16) {
    std::memcpy(out, &value, sizeof value);
  } else if (width == 8) {
    const uint64_t v = value.low;
    std::memcpy(out, &v, sizeof v);
  } else {
    const uint32_t v = static_cast<uint32_t>(value.low);
    std::memcpy(out, &v, sizeof v);
  }
}

}  // namespace

int StrToInt(void* out, int width, int isSigned, const char** end, const char* s,
             int base) {
  if (out == nullptr || s == nullptr) return -1;
  if (base < 0 || base == 1 || base > 36) return -1;
  if (width != 4 && width != 8 && width != 16) return -1;

  const char* p = s;
  while (IsBlank(*p)) ++p;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  if (negative && isSigned == 0) return -1;
  if (base == 0) base = ChooseBase(&p);

  const Int128 radix = Int128FromU32(static_cast<uint32_t>(base));
  const Int128 max = MaxMagnitude(width, isSigned != 0);
  const Int128 lastWhole = Int128DivU(max, radix);  // largest value that may take a digit
  const uint64_t lastDigit = Int128ModU(max, radix).low;
  Int128 value{0, 0};
  const char* digitsStart = p;
  for (unsigned digit = DigitValue(*p); digit < static_cast<unsigned>(base);
       digit = DigitValue(*++p)) {
    if (Int128GtU(value, lastWhole) ||
        (Int128Eq(value, lastWhole) && digit > lastDigit)) {
      return -1;
    }
    value = Int128Add(Int128Mul(value, radix), Int128FromU32(digit));
  }

  if (negative) value = Int128Sub(Int128{0, 0}, value);
  Store(out, width, value);
  if (p == digitsStart) return -1;
  if (end != nullptr) *end = p;
  return 0;
}

int64_t Mod64(int64_t a, int64_t b) {
  if (b == 0) return 0;
  // Magnitudes as unsigned values, so that the most negative operand works.
  const uint64_t magnitudeA =
      a < 0 ? 0 - static_cast<uint64_t>(a) : static_cast<uint64_t>(a);
  const uint64_t magnitudeB =
      b < 0 ? 0 - static_cast<uint64_t>(b) : static_cast<uint64_t>(b);
  const uint64_t remainder = magnitudeA % magnitudeB;
  // Below |b| <= 2^63 in both cases, so it fits the signed result.
  if ((a < 0) != (b < 0) && remainder != 0)
    return static_cast<int64_t>(magnitudeB - remainder);
  return static_cast<int64_t>(remainder);
}

namespace {

// The two 32-bit words of a double, the one holding sign and exponent first,
// whatever the host order.
struct DoubleWords {
  uint32_t high;
  uint32_t low;
};

DoubleWords SplitDouble(double d) {
  uint32_t words[2];
  std::memcpy(words, &d, sizeof d);
  return HostIsBigEndian() ? DoubleWords{words[0], words[1]}
                           : DoubleWords{words[1], words[0]};
}

constexpr uint32_t kExponentMask = 0x7FF00000u;
constexpr uint32_t kHighMantissaMask = 0x000FFFFFu;

bool HasMaxExponent(DoubleWords w) {
  return (w.high & kExponentMask) == kExponentMask;
}
bool HasZeroMantissa(DoubleWords w) {
  return (w.high & kHighMantissaMask) == 0 && w.low == 0;
}

}  // namespace

int DoubleIsNaN(double d) {
  const DoubleWords w = SplitDouble(d);
  return HasMaxExponent(w) && !HasZeroMantissa(w) ? 1 : 0;
}

int DoubleInfSign(double d) {
  const DoubleWords w = SplitDouble(d);
  if (!HasMaxExponent(w) || !HasZeroMantissa(w)) return 0;
  return (w.high & 0x80000000u) != 0 ? -1 : 1;
}
