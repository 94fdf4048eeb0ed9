// StrToInt on any text, base and width, against the C library's strtoll and
// strtoull where the two agree on what a number is, and against its own
// contract everywhere: a failure leaves the result alone unless no digit was
// found, and a 128-bit parse agrees with a 64-bit one wherever that fits.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "runtime/int128.h"
#include "runtime/number.h"

namespace {

constexpr uint8_t kCanary = 0xA5;

struct Parse {
  int status;
  uint8_t out[16];
  const char* end;
};

Parse Run(const std::string& text, int width, int isSigned, int base) {
  Parse parse{};
  std::memset(parse.out, kCanary, sizeof parse.out);
  parse.end = nullptr;
  parse.status = StrToInt(parse.out, width, isSigned, &parse.end, text.c_str(), base);
  return parse;
}

bool IsCanary(const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (bytes[i] != kCanary) return false;
  }
  return true;
}

// Where the C library reads a number exactly as StrToInt does: blanks only
// from the C locale's set, no "-" for an unsigned result, and no "0x"
// prefix before a hexadecimal digit in base 16 (the library skips it, this
// parser does not).
bool LibraryAgrees(const std::string& text, int isSigned, int base) {
  size_t i = 0;
  while (i < text.size() && std::strchr(" \t\n\v\f\r", text[i]) != nullptr) ++i;
  if (i < text.size() && (text[i] == '\b' || static_cast<uint8_t>(text[i]) == 0xA0)) {
    return false;
  }
  if (i < text.size() && text[i] == '-' && isSigned == 0) return false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  if (base == 16 && text.compare(i, 1, "0") == 0 && i + 2 < text.size() &&
      (text[i + 1] == 'x' || text[i + 1] == 'X') &&
      std::isxdigit(static_cast<unsigned char>(text[i + 2])) != 0) {
    return false;
  }
  return true;
}

void CompareWithLibrary(const std::string& text, const Parse& parse, int width,
                        int isSigned, int base) {
  const char* s = text.c_str();
  char* end = nullptr;
  errno = 0;
  bool fits = false;
  __int128 value = 0;
  if (isSigned != 0) {
    const long long v = std::strtoll(s, &end, base);
    const long long limit = width == 4 ? 0x7FFFFFFFLL : 0x7FFFFFFFFFFFFFFFLL;
    fits = errno == 0 && v <= limit && v >= -limit;
    value = v;
  } else {
    const unsigned long long v = std::strtoull(s, &end, base);
    fits = errno == 0 && (width == 8 || v <= 0xFFFFFFFFULL);
    value = static_cast<__int128>(v);
  }
  const bool digits = end != s;
  FUZZ_CHECK((parse.status == 0) == (digits && fits));
  if (parse.status != 0) return;
  FUZZ_CHECK(parse.end == end);
  if (width == 4) {
    int32_t got;
    std::memcpy(&got, parse.out, 4);
    FUZZ_CHECK(static_cast<uint32_t>(got) == static_cast<uint32_t>(value));
  } else {
    int64_t got;
    std::memcpy(&got, parse.out, 8);
    FUZZ_CHECK(static_cast<uint64_t>(got) == static_cast<uint64_t>(value));
  }
}

// What every width must do: the result untouched on a failure that found
// digits, zero when none was found, and the end given on success only.
void CheckContract(const Parse& parse, int width, const char* text) {
  if (parse.status == 0) {
    FUZZ_CHECK(parse.end != nullptr && parse.end > text);
    FUZZ_CHECK(IsCanary(parse.out + width, sizeof parse.out - width));
    return;
  }
  FUZZ_CHECK(parse.end == nullptr);
  FUZZ_CHECK(IsCanary(parse.out + width, sizeof parse.out - width));
  static constexpr uint8_t zero[16] = {};
  FUZZ_CHECK(IsCanary(parse.out, width) || std::memcmp(parse.out, zero, width) == 0);
}

// A 64-bit success is the same number in 128 bits, sign-extended for a
// signed result, and ends at the same place.
void CompareWidths(const Parse& narrow, const Parse& wide, int isSigned) {
  if (narrow.status != 0) return;
  FUZZ_CHECK(wide.status == 0 && wide.end == narrow.end);
  uint64_t low;
  std::memcpy(&low, narrow.out, 8);
  Int128 value;
  std::memcpy(&value, wide.out, 16);
  const uint64_t high = isSigned != 0 && static_cast<int64_t>(low) < 0 ? ~uint64_t{0} : 0;
  FUZZ_CHECK(value.low == low && value.high == high);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // First byte: width and signedness; second: the base, 38 values so that
  // the refused ones (1, 37) come up too. The text ends at its first zero,
  // as StrToInt reads it.
  static constexpr int kWidths[] = {4, 8, 16, 3};
  const int width = kWidths[data[0] & 3];
  const int isSigned = (data[0] >> 2) & 1;
  const int base = data[1] % 38;
  const auto* chars = reinterpret_cast<const char*>(data + 2);
  const std::string text(chars, strnlen(chars, size - 2));

  const Parse parse = Run(text, width, isSigned, base);
  if (base == 1 || base > 36 || width == 3) {
    FUZZ_CHECK(parse.status == -1 && IsCanary(parse.out, sizeof parse.out));
    return 0;
  }
  CheckContract(parse, width, text.c_str());
  if (width != 16 && LibraryAgrees(text, isSigned, base)) {
    CompareWithLibrary(text, parse, width, isSigned, base);
  }
  if (width == 8) {
    const Parse wide = Run(text, 16, isSigned, base);
    CheckContract(wide, 16, text.c_str());
    CompareWidths(parse, wide, isSigned);
  }
  return 0;
}
