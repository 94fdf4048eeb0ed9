// StrToInt against the C library's strtoul family (and native 128-bit
// arithmetic for the 128-bit width); Mod64 and the double classifiers against
// native arithmetic and <cmath>.
#include "runtime/number.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "runtime/int128.h"

namespace {

// The compiler's native 128-bit integers serve as the oracle for the 16-byte width and for Mod64;
// __extension__ keeps pedantic builds from warning about the nonstandard type.
__extension__ typedef unsigned __int128 U128;
__extension__ typedef __int128 S128;

// Joins the two 64-bit halves into one native value, high above low, so that parsed results
// compare directly with native arithmetic.
U128 ToNative(Int128 v) {
  return (static_cast<U128>(v.high) << 64) | v.low;
}

// Decimal or hexadecimal text of a native 128-bit value, built with native
// arithmetic only.
std::string NativeText(U128 magnitude, bool negative, unsigned base) {
  std::string text;
  // Digits are prepended from the least significant, and the do-while yields "0" for a zero
  // magnitude; only bases up to 16 have digits in the table. Example: 255 in base 16 gives "f",
  // then "ff".
  do {
    text.insert(text.begin(),
                "0123456789abcdef"[static_cast<unsigned>(magnitude % base)]);
    magnitude /= base;
  } while (magnitude != 0);
  return negative ? "-" + text : text;
}

struct Parsed {
  int status;
  uint64_t value;  // 4- or 8-byte results, zero-extended
  const char* end;
};

Parsed Parse(const char* text, int width, int isSigned, int base) {
  // Starts at zero so that the bytes a 4-byte store leaves alone stay zero when the result is
  // compared as 64 bits.
  uint64_t out = 0;
  const char* end = nullptr;
  const int status = StrToInt(&out, width, isSigned, &end, text, base);
  return Parsed{status, out, end};
}

// The oracle's reading: success, value and end as StrToInt must give them
// for texts without a sign the library treats differently.
struct Expected {
  bool ok;
  uint64_t value;
  size_t used;
};

// Runs strtoll or strtoull and turns the result into what StrToInt must report: success needs no
// range error, at least one digit consumed, and a magnitude within the width's accepted maximum.
Expected FromCLibrary(const std::string& text, int width, bool isSigned, int base) {
  char* end = nullptr;
  // The conversion functions set errno to ERANGE on overflow but never clear it, so a stale value
  // would read as a failure.
  errno = 0;
  if (isSigned) {
    const long long v = std::strtoll(text.c_str(), &end, base);
    const long long max = width == 4 ? INT32_MAX : INT64_MAX;
    // The most negative value is refused: only magnitudes up to max count.
    const bool ok = errno == 0 && end != text.c_str() && v <= max && v >= -max;
    // A 4-byte result is compared by its 32 bits: "-1" gives v = -1 and bits 0xFFFFFFFF, matching
    // Parsed's zero-extended value.
    const uint64_t bits =
        width == 4 ? static_cast<uint32_t>(v) : static_cast<uint64_t>(v);
    return Expected{ok, bits, static_cast<size_t>(end - text.c_str())};
  }
  // strtoull accepts a "-" and negates the result; the callers here pass no minus for unsigned
  // results, which StrToInt refuses.
  const unsigned long long v = std::strtoull(text.c_str(), &end, base);
  const unsigned long long max = width == 4 ? UINT32_MAX : UINT64_MAX;
  const bool ok = errno == 0 && end != text.c_str() && v <= max;
  return Expected{ok, v, static_cast<size_t>(end - text.c_str())};
}

// Blanks, a sign, digits (leading zeros included) and text after the number
// that is no digit in any base up to 16 and cannot extend a "0x" prefix.
std::string RandomText(std::mt19937_64& random, int base, bool withMinus) {
  // These are the blanks isspace knows in the C locale; backspace and 0xA0, which StrToInt also
  // skips, are left out because the C library stops at them.
  static const char kBlanks[] = " \t\n\v\f\r";
  static const char kDigits[] = "0123456789abcdefABCDEF";
  static const char kTrailers[] = "zq #!";
  std::string text(random() % 3, ' ');
  for (char& c : text) c = kBlanks[random() % 6];
  const unsigned sign = random() % 4;
  if (sign == 1) text += '+';
  if (sign == 2 && withMinus) text += '-';
  // Up to 23 digits: zero digits exercises the no-digit failure, and long runs overflow even 64
  // bits, so both rejection paths meet the oracle.
  const size_t length = random() % 24;
  const unsigned digitChoices = base == 10 ? 10 : 22;
  for (size_t i = 0; i < length; ++i) text += kDigits[random() % digitChoices];
  if (random() % 2 != 0) text += kTrailers[random() % 5];
  return text;
}

// Value and end are compared only on success, since on failure StrToInt stores 0 or nothing and
// never writes end, which the C library does not mirror.
void ExpectLikeCLibrary(const std::string& text, int width, bool isSigned, int base) {
  const Expected expected = FromCLibrary(text, width, isSigned, base);
  const Parsed parsed = Parse(text.c_str(), width, isSigned ? 1 : 0, base);
  ASSERT_EQ(parsed.status, expected.ok ? 0 : -1)
      << '"' << text << "\" width " << width << " signed " << isSigned;
  if (!expected.ok) return;
  ASSERT_EQ(parsed.value, expected.value) << '"' << text << '"';
  ASSERT_EQ(parsed.end, text.c_str() + expected.used) << '"' << text << '"';
}

TEST(StrToIntTest, RandomTextsMatchCLibrary) {
  // A fixed seed keeps failures reproducible. The index bits pick base, width and signedness, so
  // each eight consecutive i cover all eight combinations; i = 5 gives base 16, width 4, unsigned.
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    const int base = i % 2 == 0 ? 10 : 16;
    const int width = (i / 2) % 2 == 0 ? 4 : 8;
    const bool isSigned = (i / 4) % 2 == 0;
    ExpectLikeCLibrary(RandomText(random, base, isSigned), width, isSigned, base);
  }
}

TEST(StrToIntTest, OtherBasesMatchCLibrary) {
  std::mt19937_64 random(11);
  static const char kDigits[] =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // None of these bases is 16 or 0, so the C library reads no "0x" prefix and both sides treat "x"
  // as whatever digit or non-digit the base makes it.
  for (int base : {2, 3, 7, 8, 20, 35, 36}) {
    for (int i = 0; i < 500; ++i) {
      std::string text;
      for (size_t n = random() % 20; n > 0; --n) text += kDigits[random() % 62];
      ExpectLikeCLibrary(text, 8, false, base);
      ExpectLikeCLibrary(text, 4, true, base);
    }
  }
}

TEST(StrToIntTest, LimitsOfEveryWidth) {
  struct Case {
    const char* text;
    int width;
    int isSigned;
    int base;
    int status;
  };
  const Case cases[] = {
      {"4294967295", 4, 0, 10, 0},
      {"4294967296", 4, 0, 10, -1},
      {"ffffffff", 4, 0, 16, 0},
      {"100000000", 4, 0, 16, -1},
      {"2147483647", 4, 1, 10, 0},
      {"2147483648", 4, 1, 10, -1},
      {"-2147483647", 4, 1, 10, 0},
      {"-2147483648", 4, 1, 10, -1},  // beyond the accepted magnitude
      {"18446744073709551615", 8, 0, 10, 0},
      {"18446744073709551616", 8, 0, 10, -1},
      {"FFFFFFFFFFFFFFFF", 8, 0, 16, 0},
      {"10000000000000000", 8, 0, 16, -1},
      {"9223372036854775807", 8, 1, 10, 0},
      {"9223372036854775808", 8, 1, 10, -1},
      {"-9223372036854775807", 8, 1, 10, 0},
      {"-9223372036854775808", 8, 1, 10, -1},
      {"7FFFFFFFFFFFFFFF", 8, 1, 16, 0},
      {"8000000000000000", 8, 1, 16, -1},
  };
  for (const Case& c : cases) {
    const Parsed parsed = Parse(c.text, c.width, c.isSigned, c.base);
    EXPECT_EQ(parsed.status, c.status) << c.text;
    if (c.status == 0) {
      const Expected expected = FromCLibrary(c.text, c.width, c.isSigned != 0, c.base);
      EXPECT_TRUE(expected.ok) << c.text;
      EXPECT_EQ(parsed.value, expected.value) << c.text;
    }
  }
}

Int128 Parse128(const std::string& text, int isSigned, int base, int* status) {
  // A nonzero starting value makes any store visible, a parsed zero included.
  Int128 out{0x5555, 0x5555};
  *status = StrToInt(&out, 16, isSigned, nullptr, text.c_str(), base);
  return out;
}

TEST(StrToIntTest, Limits128AgainstNativeArithmetic) {
  const U128 unsignedMax = ~static_cast<U128>(0);
  const U128 signedMax = unsignedMax >> 1;
  struct Case {
    U128 magnitude;
    bool negative;
    int isSigned;
    int status;
  };
  // Each boundary is tried in both signs: "-0" must parse as 0, and signedMax + 1, which is 2^127,
  // is refused for a signed result either way because the accepted magnitude stops at 2^127 - 1.
  const Case cases[] = {
      {unsignedMax, false, 0, 0},    {signedMax, false, 1, 0},
      {signedMax + 1, false, 1, -1}, {signedMax, true, 1, 0},
      {signedMax + 1, true, 1, -1},  {0, true, 1, 0},
  };
  for (unsigned base : {10u, 16u}) {
    for (const Case& c : cases) {
      const std::string text = NativeText(c.magnitude, c.negative, base);
      int status = 0;
      const Int128 value = Parse128(text, c.isSigned, static_cast<int>(base), &status);
      EXPECT_EQ(status, c.status) << text;
      if (c.status == 0) {
        EXPECT_EQ(ToNative(value), c.negative ? 0 - c.magnitude : c.magnitude) << text;
      }
    }
    // One more than the unsigned maximum: append a digit to overflow.
    int status = 0;
    // Appending "0" multiplies the unsigned maximum by the base, which must overflow the unsigned
    // 16-byte result.
    Parse128(NativeText(unsignedMax, false, base) + "0", 0, static_cast<int>(base),
             &status);
    EXPECT_EQ(status, -1);
  }
}

TEST(StrToIntTest, Random128BitValuesRoundTrip) {
  std::mt19937_64 random(13);
  for (int i = 0; i < 5000; ++i) {
    // bits runs from 1 to 127, so the masked magnitude stays below 2^127: every parse must
    // succeed, and negating natively cannot overflow.
    const unsigned bits = 1 + random() % 127;
    const U128 magnitude = ((static_cast<U128>(random()) << 64) | random()) &
                           ((static_cast<U128>(1) << bits) - 1);
    const bool negative = random() % 2 != 0;
    const unsigned base = random() % 2 != 0 ? 10 : 16;
    int status = 0;
    const Int128 value = Parse128(NativeText(magnitude, negative, base), 1,
                                  static_cast<int>(base), &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(static_cast<S128>(ToNative(value)),
              negative ? -static_cast<S128>(magnitude) : static_cast<S128>(magnitude));
  }
}

TEST(StrToIntTest, EdgeCases) {
  struct Case {
    const char* text;
    int base;
    int status;
    uint64_t value;
    size_t used;
  };
  const Case cases[] = {
      {" 42xyz", 10, 0, 42, 3},  {"4294967295", 10, 0, 4294967295u, 10},
      {"ff", 16, 0, 255, 2},     {"FF", 16, 0, 255, 2},
      {"\b\xA0 7", 10, 0, 7, 4},  // backspace and no-break space are blanks
      {"+9", 10, 0, 9, 2},       {"0x1F", 16, 0, 0, 1},  // only base 0 reads a prefix
  };
  for (const Case& c : cases) {
    const Parsed parsed = Parse(c.text, 4, 0, c.base);
    EXPECT_EQ(parsed.status, c.status) << c.text;
    EXPECT_EQ(parsed.value, c.value) << c.text;
    EXPECT_EQ(parsed.end, c.text + c.used) << c.text;
  }
}

TEST(StrToIntTest, Base0MatchesCLibrary) {
  // The texts probe the prefix rule: "0x" and "0xg" have no hexadecimal digit after the "x", so
  // base 8 is chosen and only "0" is read; "0x80000000" overflows only the 4-byte width.
  for (const char* text : {"0x1F", "0X1f", "017", "0", "0x", "0xg", "09", "12", "-0x10",
                           " +0x7fffffff", "0x80000000", "-017", "00", "0b1"}) {
    ExpectLikeCLibrary(text, 4, true, 0);
    ExpectLikeCLibrary(text, 8, true, 0);
  }
}

TEST(StrToIntTest, FailuresLeaveOutputAsDocumented) {
  const uint64_t untouched = 0xABABABABABABABABu;
  const char* const sentinelEnd = "sentinel";
  struct Case {
    const char* text;
    int width;
    int isSigned;
    int base;
    uint64_t out;  // what *out holds afterwards
  };
  // The first four texts have no digit, so StrToInt stores 0 and still fails; every later failure
  // returns before any store and leaves the pattern untouched.
  const Case cases[] = {
      {"", 8, 0, 10, 0},                              // no digit: stored as 0
      {"   ", 8, 0, 10, 0},                           // blanks only
      {"-", 8, 1, 10, 0},                             // a sign only
      {"xyz", 8, 1, 16, 0},                           // no digit in the base
      {"-1", 8, 0, 10, untouched},                    // "-" for an unsigned result
      {"99999999999999999999", 8, 0, 10, untouched},  // overflow
      {"5", 8, 0, 1, untouched},                      // base 1
      {"5", 8, 0, 37, untouched},                     // base above 36
      {"5", 8, 0, -2, untouched},                     // negative base
      {"5", 2, 0, 10, untouched},                     // width
      {"5", 12, 0, 10, untouched},                    // width
  };
  for (const Case& c : cases) {
    uint64_t out = untouched;
    // end starts at a sentinel and must keep it, since *end is written on success only.
    const char* end = sentinelEnd;
    EXPECT_EQ(StrToInt(&out, c.width, c.isSigned, &end, c.text, c.base), -1) << c.text;
    EXPECT_EQ(out, c.out) << c.text;
    EXPECT_EQ(end, sentinelEnd) << c.text;
  }
  uint64_t out = 0;
  EXPECT_EQ(StrToInt(nullptr, 8, 0, nullptr, "5", 10), -1);
  EXPECT_EQ(StrToInt(&out, 8, 0, nullptr, nullptr, 10), -1);
}

TEST(StrToIntTest, StoresOnlyTheResultWidth) {
  unsigned char bytes[16];
  std::memset(bytes, 0xEE, sizeof bytes);
  // "-1" signed in 4 bytes stores 0xFFFFFFFF; the 0xEE fill in bytes 4 to 15 shows nothing beyond
  // the width is written, whatever the byte order.
  ASSERT_EQ(StrToInt(bytes, 4, 1, nullptr, "-1", 10), 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(bytes[i], 0xFF) << i;
  for (int i = 4; i < 16; ++i) EXPECT_EQ(bytes[i], 0xEE) << i;
}

TEST(Mod64Test, NonNegativeRemainderRule) {
  std::mt19937_64 random(17);
  // The fixed values hit zero, unit divisors and both 64-bit extremes; a right shift by up to 62
  // bits spreads random magnitudes while keeping their sign.
  std::vector<int64_t> values = {0,  1, -1, 2,         -2,        7,
                                 -7, 3, -3, INT64_MAX, INT64_MIN, INT64_MIN + 1};
  for (int i = 0; i < 200; ++i) {
    values.push_back(static_cast<int64_t>(random()) >> (random() % 63));
  }
  for (int64_t a : values) {
    for (int64_t b : values) {
      if (b == 0) {
        EXPECT_EQ(Mod64(a, b), 0);
        continue;
      }
      // Native 128-bit magnitudes, so that the most negative value is plain.
      const S128 magnitudeA = a < 0 ? -static_cast<S128>(a) : a;
      const S128 magnitudeB = b < 0 ? -static_cast<S128>(b) : b;
      const S128 remainder = magnitudeA % magnitudeB;
      const S128 expected =
          (a < 0) != (b < 0) && remainder != 0 ? magnitudeB - remainder : remainder;
      ASSERT_EQ(static_cast<S128>(Mod64(a, b)), expected) << a << " mod " << b;
    }
  }
  // Worked cases: -7 mod 3 has |a| mod |b| = 1 with mixed signs, so 3 - 1 = 2; -7 mod -3 has equal
  // signs and stays 1.
  EXPECT_EQ(Mod64(-7, 3), 2);
  EXPECT_EQ(Mod64(7, -3), 2);
  EXPECT_EQ(Mod64(-7, -3), 1);
}

TEST(DoubleClassTest, MatchesCmath) {
  // Signed zeros, subnormal and largest finite values must read as neither NaN nor infinity; NaNs
  // of both signs and a signaling NaN must read as NaN.
  const double values[] = {0.0,
                           -0.0,
                           1.0,
                           -2.5,
                           DBL_MAX,
                           -DBL_MAX,
                           DBL_MIN,
                           DBL_TRUE_MIN,
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN(),
                           -std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::signaling_NaN(),
                           std::nan("0x1")};
  for (double d : values) {
    EXPECT_EQ(DoubleIsNaN(d), std::isnan(d) ? 1 : 0) << d;
    const int sign = std::isinf(d) ? (std::signbit(d) ? -1 : 1) : 0;
    EXPECT_EQ(DoubleInfSign(d), sign) << d;
  }
}

}  // namespace
