// The formatting engine. Oracles: snprintf for the integer conversions whose
// meaning matches a printf conversion and for the exact integer part of
// doubles, native 128-bit arithmetic for the Int128 conversions, long double
// arithmetic for the truncation of fraction digits, and the files and
// descriptors of the system for the file and console sinks.
#include "runtime/format.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include "runtime/file.h"
#include "runtime/int128.h"

namespace {

// Native unsigned and signed 128-bit types serve as the oracle for the Int128 conversions;
// __extension__ keeps pedantic builds from warning about the compiler extension type.
__extension__ typedef unsigned __int128 U128;
__extension__ typedef __int128 S128;

// Splits v into its upper 64 bits and its lower 64 bits and passes them to Int128 in that brace
// order.
Int128 FromNative(U128 v) {
  return Int128{static_cast<uint64_t>(v >> 64), static_cast<uint64_t>(v)};
}

// Renders by repeated division, inserting each digit at the front; the do-while makes zero give
// "0". For 255 in base 16: 255 % 16 = 15 gives "F", 255 / 16 = 15 gives a second "F", so "FF". A
// "-" is prefixed only when negative is set.
std::string NativeText(U128 magnitude, bool negative, unsigned base) {
  std::string text;
  do {
    text.insert(text.begin(),
                "0123456789ABCDEF"[static_cast<unsigned>(magnitude % base)]);
    magnitude /= base;
  } while (magnitude != 0);
  return negative ? "-" + text : text;
}

// FormatOutput takes a va_list rather than "...", so this variadic wrapper builds one for the
// tests that need an explicit file, buffer or limit.
uint64_t CallFormatOutput(FileHandle* file, char* buffer, uint64_t limit,
                          const char* format, ...) {
  va_list args;
  va_start(args, format);
  const uint64_t produced = FormatOutput(file, buffer, limit, format, args);
  va_end(args);
  return produced;
}

// The engine's output for one call, through FormatString with ample room.
template <typename... Args>
std::string Format(const char* format, Args... args) {
  // FormatString's limit is sizeof buffer - 1, so the terminating zero always fits; the string is
  // built from produced rather than strlen, so zero bytes written by %b are kept.
  char buffer[2048];
  const uint64_t produced = FormatString(buffer, sizeof buffer, format, args...);
  EXPECT_LT(produced, sizeof buffer);
  EXPECT_EQ(buffer[produced], '\0');
  return std::string(buffer, produced);
}

// The C library's rendering. Through a va_list, so that the generated
// formats of the comparisons need no literal; the formats are the tests'
// own, so the warning about a format that is not a literal is off here.
std::string Printf(const char* format, ...) {
  // The string takes vsnprintf's returned length instead of searching for a terminator.
  char buffer[512];
  va_list args;
  va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
#pragma GCC diagnostic pop
  va_end(args);
  return std::string(buffer, static_cast<size_t>(length));
}

// Flags and a width, the same text for both engines; "*" widths take the
// value passed separately.
struct FieldFlags {
  // The flags and width text that goes between "%" and the letter in both formats.
  std::string text;
  // When set, width is passed as an extra argument before the value, to both engines.
  bool starWidth;
  int32_t width;
};

// The flag strings include both "-0" and "0-", so the rule that left-justify beats zero padding is
// checked in either order. A width is absent, a literal 1 to 30, or "*".
FieldFlags RandomFlags(std::mt19937_64& random) {
  static const char* const kFlags[] = {"", "-", "0", "-0", "0-"};
  FieldFlags flags{kFlags[random() % 5], false, 0};
  switch (random() % 3) {
    case 0:
      break;
    case 1:
      flags.text += std::to_string(1 + random() % 30);
      break;
    default:
      flags.starWidth = true;
      // random() % 61 - 30 gives -30 to 30: a negative star width must left-justify by its
      // magnitude, as printf does, and 0 must mean no width.
      flags.width = static_cast<int32_t>(random() % 61) - 30;
      flags.text += "*";
      break;
  }
  return flags;
}

template <typename T>
void ExpectLikePrintf(const FieldFlags& flags, char ours, const char* theirs, T value) {
  // The brackets make leading and trailing padding part of the compared text.
  const std::string own = "[%" + flags.text + ours + "]";
  const std::string printf = "[%" + flags.text + theirs + "]";
  if (flags.starWidth) {
    ASSERT_EQ(Format(own.c_str(), flags.width, value),
              Printf(printf.c_str(), flags.width, value))
        << own << " " << value;
  } else {
    ASSERT_EQ(Format(own.c_str(), value), Printf(printf.c_str(), value))
        << own << " " << value;
  }
}

TEST(FormatIntegerTest, MatchesPrintfOverRandomValues) {
  std::mt19937_64 random(3);
  for (int i = 0; i < 3000; ++i) {
    // Shifting right by 0 to 63 bits spreads the values over every bit length from 64 down to 1,
    // so short and long numbers both get tested; the 32-bit casts then keep only the low bits, and
    // int32_t casts give negative values too.
    const uint64_t bits = random() >> (random() % 64);
    const FieldFlags flags = RandomFlags(random);
    ExpectLikePrintf(flags, 'u', "u", static_cast<uint32_t>(bits));
    ExpectLikePrintf(flags, 'v', "llu", static_cast<unsigned long long>(bits));
    ExpectLikePrintf(flags, 'i', "d", static_cast<int32_t>(bits));
    ExpectLikePrintf(flags, 'j', "lld", static_cast<long long>(bits));
    ExpectLikePrintf(flags, 'X', "X", static_cast<uint32_t>(bits));
    ExpectLikePrintf(flags, 'Y', "llX", static_cast<unsigned long long>(bits));
  }
  // Fixed extremes: INT32_MIN and INT64_MIN, whose magnitudes do not fit their signed types, the
  // unsigned maxima, and zero, each with no width, zero padding, left-justify and a width wider
  // than the text.
  for (const char* flags : {"", "05", "-12", "021"}) {
    const FieldFlags f{flags, false, 0};
    ExpectLikePrintf(f, 'i', "d", INT32_MIN);
    ExpectLikePrintf(f, 'j', "lld", static_cast<long long>(INT64_MIN));
    ExpectLikePrintf(f, 'u', "u", UINT32_MAX);
    ExpectLikePrintf(f, 'v', "llu", static_cast<unsigned long long>(UINT64_MAX));
    ExpectLikePrintf(f, 'Y', "llX", static_cast<unsigned long long>(UINT64_MAX));
    ExpectLikePrintf(f, 'X', "X", 0u);
  }
}

TEST(FormatIntegerTest, Int128MatchesNativeArithmetic) {
  std::mt19937_64 random(5);
  for (int i = 0; i < 3000; ++i) {
    // bits is 1 to 128 and the mask keeps only that many low bits, so short values are as common
    // as full-width ones.
    const unsigned bits = 1 + random() % 128;
    U128 value = (static_cast<U128>(random()) << 64) | random();
    if (bits < 128) value &= (static_cast<U128>(1) << bits) - 1;
    const bool negative = static_cast<S128>(value) < 0;
    // Unsigned negation yields the magnitude even for 2^127, which has no positive signed
    // counterpart.
    const U128 magnitude = negative ? 0 - value : value;
    // Widths 0 to 44 go past the longest text, 40 characters for "-" and 39 digits.
    const int width = static_cast<int>(random() % 45);
    const Int128 v = FromNative(value);

    ASSERT_EQ(Format("%w", v), NativeText(value, false, 10));
    ASSERT_EQ(Format("%Z", v), NativeText(value, false, 16));
    ASSERT_EQ(Format("%k", v), NativeText(magnitude, negative, 10));
    // Padding as printf pads a text of the same length.
    ASSERT_EQ(Format("%*k|%-*Z", width, v, width, v),
              Printf("%*s|%-*s", width, NativeText(magnitude, negative, 10).c_str(),
                     width, NativeText(value, false, 16).c_str()));
  }
}

TEST(FormatTest, ConversionTable) {
  // 2^100 is 25 hex zeros after a "1", since 100 / 4 = 25.
  const Int128 two100 = Int128Shl(Int128FromU32(1), 100);
  // All 128 bits set: 2^128 - 1 as %w, and -1 when read as signed by %k.
  const Int128 allOnes = Int128Not(Int128FromU32(0));
  const Int128 mostNegative = Int128Shl(Int128FromU32(1), 127);
  struct Case {
    std::string got;
    std::string expected;
  };
  // In %045k the text is 40 characters, so width 45 adds 5 zeros between "-" and the 39 digits; in
  // %10p the 8 fixed hex digits get 2 spaces of padding.
  const Case cases[] = {
      {Format("%016Y-SIGINT", uint64_t{0x4D2}), "00000000000004D2-SIGINT"},
      {Format("%u", 0u), "0"},
      {Format("%5u", 42u), "   42"},
      {Format("%-5u|", 42u), "42   |"},
      {Format("%05i", -42), "-0042"},
      {Format("%5-u|", 42u), "42   |"},    // flags are read again after a width
      {Format("%-05u|", 42u), "42   |"},   // left-justify wins over zeros
      {Format("%10u", 7u), "         7"},  // a 0 inside a width is a digit
      {Format("%.5u", 42u), "42"},         // no minimum digits for integers
      {Format("%0u", 42u), "42"},
      {Format("%*u|", 0, 42u), "42|"},  // width 0 is no width
      {Format("%*u|", -4, 42u), "42  |"},
      {Format("%u.%u.%u.%u", 127u, 0u, 0u, 1u), "127.0.0.1"},
      {Format("%s|", "text"), "|"},       // no precision, nothing printed
      {Format("%s%u", "text", 9u), "9"},  // the argument is still taken
      {Format("%.3s", "abcdef"), "abc"},
      {Format("%.10s", "abc"), "abc"},
      {Format("%.*s", 2, "abcdef"), "ab"},
      {Format("%.*s|", -1, "abcdef"), "|"},  // a negative precision is unset
      {Format("%10.2s|", "abcdef"), "ab|"},  // width not applied
      {Format("%.3s", static_cast<const char*>(nullptr)), ""},
      {Format("%d%u", 7u), "7"},  // no such letter: nothing taken
      {Format("%x%l%h%o%%"), "%"},
      {Format("a%"), "a"},
      {Format("a%-5"), "a"},
      {Format("%c%c", 'A', 0x142), "AB"},  // the low byte only
      {Format("%5c|", 'A'), "A|"},
      {Format("%X", 255u), "FF"},
      {Format("%p", 0xABCu), "00000ABC"},
      {Format("%p", 0xFFFFFFFFu), "FFFFFFFF"},
      {Format("%10p|%-10p|", 1u, 2u), "  00000001|00000002  |"},
      {Format("%Z", two100), "1" + std::string(25, '0')},
      {Format("%w", allOnes), "340282366920938463463374607431768211455"},
      {Format("%k", allOnes), "-1"},
      {Format("%k", mostNegative), "-170141183460469231731687303715884105728"},
      {Format("%045k", mostNegative), "-00000170141183460469231731687303715884105728"},
      {Format("%w %Z %k", Int128FromU32(0), Int128FromU32(0), Int128FromU32(0)), "0 0 0"},
  };
  // EXPECT rather than ASSERT, so every mismatching row is reported, not just the first.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(FormatTest, BytesIncludeZeros) {
  char buffer[16];
  // Filling with 'x' shows which bytes the call actually wrote.
  std::memset(buffer, 'x', sizeof buffer);
  const char bytes[] = {'a', '\0', 'b', '\0', 'c'};
  EXPECT_EQ(FormatString(buffer, sizeof buffer, "[%.4b]", bytes), 6u);
  // Comparing 7 bytes includes the literal's own terminating zero, so this also checks that
  // FormatString put its zero at index 6.
  EXPECT_EQ(std::memcmp(buffer, "[a\0b\0]", 7), 0);
  // Without a precision %b writes nothing.
  EXPECT_EQ(Format("[%b]", bytes), "[]");
}

TEST(FormatFloatTest, ConversionTable) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string got;
    std::string expected;
  };
  // 12345.678 scales to mantissa 1.2345678 and exponent 4, so %.3F gives "1.234E4"; DBL_TRUE_MIN
  // needs about 324 scaling steps, and %08f of an infinity pads with spaces.
  const Case cases[] = {
      {Format("%.2f", 4.0), "4.00"},
      {Format("%.2f", 2.999), "2.99"},  // truncated, not rounded
      {Format("%.2f", 0.5), "0.50"},
      {Format("%f", 0.5), "0.500000"},
      {Format("%.f", 0.5), "0.500000"},  // "." alone leaves the precision unset
      {Format("%.1.f", 0.5), "0.500000"},
      {Format("%.0f", 7.99), "7"},
      {Format("%.3f", -1.25), "-1.250"},
      {Format("%.2f", 2.675), "2.67"},  // the double lies below 2.675
      {Format("%.1f", 0.96), "0.9"},
      {Format("%f", -0.0), "0.000000"},
      {Format("%.*f", 1, 3.75), "3.7"},
      {Format("%8.2f|", 3.14159), "    3.14|"},
      {Format("%-8.2f|", 3.14159), "3.14    |"},
      {Format("%08.2f", -1.5), "-0001.50"},
      {Format("%.1f", 1e23), "99999999999999991611392.0"},
      {Format("%.0f", 18446744073709551616.0), "18446744073709551616"},
      {Format("%f", nan), "NaN"},
      {Format("%f|%f", inf, -inf), "+Inf|-Inf"},
      {Format("%F", nan), "NaN"},
      {Format("%08f|%-6F|", inf, -inf), "    +Inf|-Inf  |"},
      {Format("%.3F", 12345.678), "1.234E4"},
      {Format("%.1F", 0.5), "5.0E-1"},
      {Format("%F", 0.0), "0.000000"},
      {Format("%F", 1.0), "1.000000"},  // exponent 0 is not shown
      {Format("%.2F", -2.5e-10), "-2.50E-10"},
      {Format("%.0F", 3e5), "3E5"},
      {Format("%.3F", DBL_MAX), "1.797E308"},
      {Format("%.2F", DBL_TRUE_MIN), "4.94E-324"},
      {Format("%12.2F|", 1500.0), "      1.50E3|"},
      {Format("%012.2F|", -1500.0), "-000001.50E3|"},
      {Format("%.2F", 9.999), "9.99"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

// Our digits read back as a long double; the exact double lies at most one
// unit of the last digit above them (truncation) and never visibly below.
void ExpectTruncation(double value, const std::string& text, int64_t lastDigitExponent) {
  // Text from F output reads back too, since strtold accepts the "E" exponent.
  const long double shown = std::strtold(text.c_str(), nullptr);
  const long double exact = std::fabs(static_cast<long double>(value));
  // Example: 3.14159 at precision 2 shows "3.14" with unit 0.01; 3.14159 - 3.14 = 0.00159 lies
  // below 0.01 and the shown value is not above the exact one, so it passes.
  const long double unit = std::pow(10.0L, static_cast<long double>(lastDigitExponent));
  // A relative slack of 1e-15 absorbs the rounding of the repeated multiplications by 10 in the
  // fraction digits and of the scaling steps.
  const long double slack = exact * 1e-15L;  // the rounding of a few double steps
  EXPECT_LE(std::fabs(shown), exact + slack) << text << " for " << value;
  EXPECT_LT(exact - std::fabs(shown), unit + slack) << text << " for " << value;
  EXPECT_EQ(std::signbit(shown), value < 0) << text;
}

TEST(FormatFloatTest, FixedTruncatesAndKeepsTheExactIntegerPart) {
  std::mt19937_64 random(19);
  std::uniform_real_distribution<double> digits(-6.0, 6.0);
  for (int i = 0; i < 4000; ++i) {
    // Values are ±10^u with u in [-6, 6), so never zero, and the sign check below always has a
    // sign to compare.
    const double value = (random() % 2 != 0 ? -1 : 1) * std::pow(10.0, digits(random));
    const int precision = static_cast<int>(random() % 9);
    const std::string text = Format("%.*f", precision, value);
    ExpectTruncation(value, text, -precision);
    // snprintf's %.0f of the already floored magnitude gives the expected integer digits; no width
    // is used, so the length check is sign plus whole digits plus "." and precision digits.
    const std::string whole = Printf("%.0f", std::floor(std::fabs(value)));
    const size_t start = value < 0 ? 1 : 0;
    ASSERT_EQ(text.substr(start, whole.size()), whole) << text;
    ASSERT_EQ(text.size(), start + whole.size() + (precision == 0 ? 0 : 1 + precision))
        << text;
  }
  // Integer parts up to far beyond 2^64 against the C library's exact digits.
  for (int i = 0; i < 2000; ++i) {
    // random() >> 12 leaves 52 bits, scaled into [0, 1), so the value is [1, 2) times 2^k for k of
    // 0 to 1023, reaching just below 2^1024 near DBL_MAX.
    const double value = std::ldexp(1.0 + static_cast<double>(random() >> 12) * 0x1p-52,
                                    static_cast<int>(random() % 1024));
    ASSERT_EQ(Format("%.0f", value), Printf("%.0f", std::floor(value)));
  }
}

TEST(FormatFloatTest, ScientificTruncates) {
  std::mt19937_64 random(23);
  std::uniform_real_distribution<double> exponents(-307.0, 308.0);
  for (int i = 0; i < 4000; ++i) {
    const double value = (random() % 2 != 0 ? -1 : 1) * std::pow(10.0, exponents(random));
    const int precision = static_cast<int>(random() % 12);
    const std::string text = Format("%.*F", precision, value);
    const size_t start = value < 0 ? 1 : 0;
    // The scaled mantissa lies in [1, 10) and the value is never zero, so the leading digit must
    // be 1 to 9.
    ASSERT_GE(text[start], '1') << text;
    ASSERT_LE(text[start], '9') << text;
    const size_t e = text.find('E');
    // No "E" means exponent 0, which the engine does not print.
    const int64_t exponent =
        e == std::string::npos ? 0 : std::strtoll(&text[e + 1], nullptr, 10);
    // The last shown digit is worth 10^(exponent - precision): "1.234E4" has exponent 4 and
    // precision 3, so its unit is 10.
    ExpectTruncation(value, text, exponent - precision);
  }
}

TEST(FormatSinkTest, LimitCutsAnywhereEvenInsideAConversion) {
  const char* format = "id %016Y: %-6i|%.2f|%.3s%%";
  const std::string full = Format(format, uint64_t{0x4D2}, -42, 4.0, "abcdef");
  ASSERT_EQ(full, "id 00000000000004D2: -42   |4.00|abc%");
  // The full text is 37 characters; limits run past it to check that a larger limit changes
  // nothing. Limit 5, for example, cuts inside %016Y and leaves "id 00".
  for (uint64_t limit = 0; limit <= full.size() + 2; ++limit) {
    char buffer[64];
    std::memset(buffer, '#', sizeof buffer);
    const uint64_t produced = CallFormatOutput(nullptr, buffer, limit, format,
                                               uint64_t{0x4D2}, -42, 4.0, "abcdef");
    const uint64_t expected = std::min<uint64_t>(limit, full.size());
    ASSERT_EQ(produced, expected) << limit;
    ASSERT_EQ(std::string(buffer, produced), full.substr(0, expected)) << limit;
    // The '#' fill shows that nothing was written past the cut, and that FormatOutput adds no
    // terminator of its own.
    ASSERT_EQ(buffer[produced], '#') << limit;  // nothing beyond the cut
  }
}

TEST(FormatSinkTest, FormatStringTerminatesWhatFits) {
  char buffer[8];
  std::memset(buffer, '#', sizeof buffer);
  // Size 4 gives a limit of 3, so "4.00" is cut to "4.0" and followed by the zero.
  EXPECT_EQ(FormatString(buffer, 4, "%.2f", 4.0), 3u);
  EXPECT_STREQ(buffer, "4.0");
  // Size 1 leaves room only for the terminating zero.
  EXPECT_EQ(FormatString(buffer, 1, "%u", 5u), 0u);
  EXPECT_EQ(buffer[0], '\0');
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(FormatString(buffer, 0, "%u", 5u), 0u);
  EXPECT_EQ(buffer[0], '#');
  EXPECT_EQ(FormatString(nullptr, 8, "%u", 5u), 0u);
  // A missing format still writes the terminating zero at buffer[0].
  EXPECT_EQ(FormatString(buffer, 8, nullptr), 0u);
  EXPECT_EQ(buffer[0], '\0');
}

class FileSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp makes a fresh directory, so parallel runs do not collide on out.txt.
    char pattern[] = "/tmp/format_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/out.txt";
    ASSERT_EQ(FileOpen(&file_, path_.c_str(), FILE_WRITE | FILE_CREATE | FILE_TRUNCATE,
                       FILE_LOCK_NONE),
              0);
  }
  void TearDown() override {
    // Contents closes the file itself, so the close here is skipped when file_.open is zero.
    if (file_.open != 0) FileClose(&file_);
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  std::string Contents() {
    // The handle is closed before reading, so Contents must be the last use of file_ in a test.
    FileClose(&file_);
    std::ifstream in(path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string dir_;
  std::string path_;
  // Zero-initialised, so TearDown finds open at zero if SetUp failed before FileOpen.
  FileHandle file_{};
};

TEST_F(FileSinkTest, FilePrintWritesEveryCharacter) {
  // "key " (4 characters, precision 4), "=", "1234" and "\n" make 10; the second call appends to
  // the same open handle.
  EXPECT_EQ(FilePrint(&file_, "%.*s=%u\n", 4, "key and more", 1234u), 10u);
  EXPECT_EQ(FilePrint(&file_, "%.3s", "abc"), 3u);
  EXPECT_EQ(Contents(), "key =1234\nabc");
}

TEST_F(FileSinkTest, LimitAndBufferPrecedence) {
  // Limit 5 cuts "1234-5678" to "1234-", so the file ends up holding only that.
  EXPECT_EQ(CallFormatOutput(&file_, nullptr, 5, "%u-%u", 1234u, 5678u), 5u);
  // Zero-filled, so EXPECT_STREQ finds a terminator right after the two characters written.
  char buffer[8] = {};
  // A buffer wins over the file.
  EXPECT_EQ(CallFormatOutput(&file_, buffer, 7, "%u", 99u), 2u);
  EXPECT_STREQ(buffer, "99");
  EXPECT_EQ(Contents(), "1234-");
}

TEST_F(FileSinkTest, MissingFileWritesNothing) {
  EXPECT_EQ(FilePrint(nullptr, "%u", 5u), 0u);
  EXPECT_EQ(Contents(), "");
}

// Runs body with standard output sent to a file and returns what it printed.
template <typename Body>
std::string CaptureStdout(Body body) {
  // Flushing first keeps earlier buffered output out of the capture; dup saves the real descriptor
  // 1 before dup2 points it at the temporary file.
  std::fflush(stdout);
  char path[] = "/tmp/format_stdout_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  const int saved = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  body();
  // The second flush must come before restoring the descriptor, or text still in stdio's buffer
  // would go to the real standard output.
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fd);
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::remove(path);
  return text.str();
}

TEST(ConsoleSinkTest, PrintsToStandardOutput) {
  uint64_t produced = 0;
  // %s without a precision prints nothing but still takes "x"; "[", "   42", "]", " ", "1.50" and
  // "\n" make 13 characters.
  EXPECT_EQ(
      CaptureStdout([&] { produced = ConsolePrint("%s[%5u] %.2f\n", "x", 42u, 1.5); }),
      "[   42] 1.50\n");
  EXPECT_EQ(produced, 13u);
  EXPECT_EQ(CaptureStdout([&] { produced = ConsolePrint(nullptr); }), "");
  EXPECT_EQ(produced, 0u);
  // Without buffer and file the engine prints, cut at its limit.
  EXPECT_EQ(CaptureStdout(
                [&] { produced = CallFormatOutput(nullptr, nullptr, 4, "%u", 123456u); }),
            "1234");
  EXPECT_EQ(produced, 4u);
}

}  // namespace
