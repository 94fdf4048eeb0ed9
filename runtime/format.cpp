#include "runtime/format.h"

#include <cstdio>

#include "runtime/format_field.h"
#include "runtime/int128.h"

namespace {

constexpr uint64_t kNoLimit = ~uint64_t{0};

// Digit runs of widths and precisions stop growing here, so that a long run
// cannot overflow.
constexpr uint64_t kMaxDigitRun = 0x7FFFFFFF;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

uint64_t ReadDigitRun(const char** p) {
  uint64_t value = 0;
  for (; IsDigit(**p); ++*p) {
    value = value * 10 + static_cast<uint64_t>(**p - '0');
    if (value > kMaxDigitRun) value = kMaxDigitRun;
  }
  return value;
}

// A "*" width: a negative argument left-justifies by its magnitude.
void TakeWidth(FieldSpec& field, va_list* args) {
  const int32_t width = va_arg(*args, int32_t);
  if (width < 0) field.leftJustify = true;
  field.width = width < 0 ? 0 - static_cast<uint64_t>(static_cast<int64_t>(width))
                         : static_cast<uint64_t>(width);
}

// After ".": digits, "*" (a negative argument leaves the precision unset),
// or neither, which leaves it unset.
void TakePrecision(FieldSpec& field, const char** p, va_list* args) {
  field.precision = -1;
  if (**p == '*') {
    ++*p;
    const int32_t precision = va_arg(*args, int32_t);
    if (precision >= 0) field.precision = precision;
  } else if (IsDigit(**p)) {
    field.precision = static_cast<int64_t>(ReadDigitRun(p));
  }
}

// "s" stops at the terminating zero, "b" does not; both print nothing without
// a precision or without a pointer.
bool WriteText(FormatSink& sink, const FieldSpec& field, const char* text,
               bool stopAtZero) {
  if (text == nullptr || field.precision < 0) return true;
  for (int64_t i = 0; i < field.precision; ++i) {
    if (stopAtZero && text[i] == '\0') return true;
    if (!sink.Put(text[i])) return false;
  }
  return true;
}

bool WriteSigned(FormatSink& sink, const FieldSpec& field, Int128 value) {
  const bool negative = Int128LtS(value, Int128{0, 0});
  // The most negative value negates to itself and reads correctly unsigned.
  const Int128 magnitude =
      negative ? Int128Add(Int128Not(value), Int128FromU32(1)) : value;
  return WriteInteger(sink, field, magnitude, negative, 10, 1);
}

// Writes one conversion and consumes its argument. A letter outside the
// table writes nothing and takes no argument. False when the limit was
// reached.
bool Convert(FormatSink& sink, const FieldSpec& field, char letter, va_list* args) {
  switch (letter) {
    case 'c':
      return sink.Put(static_cast<char>(va_arg(*args, int32_t) & 0xFF));
    case 's':
      return WriteText(sink, field, va_arg(*args, const char*), true);
    case 'b':
      return WriteText(sink, field, va_arg(*args, const char*), false);
    case 'u':
      return WriteInteger(sink, field, Int128FromU32(va_arg(*args, uint32_t)), false, 10,
                          1);
    case 'v':
      return WriteInteger(sink, field, Int128FromU64(va_arg(*args, uint64_t)), false, 10,
                          1);
    case 'w':
      return WriteInteger(sink, field, va_arg(*args, Int128), false, 10, 1);
    case 'i':
      return WriteSigned(sink, field, Int128FromS32(va_arg(*args, int32_t)));
    case 'j':
      return WriteSigned(sink, field, Int128FromS64(va_arg(*args, int64_t)));
    case 'k':
      return WriteSigned(sink, field, va_arg(*args, Int128));
    case 'X':
      return WriteInteger(sink, field, Int128FromU32(va_arg(*args, uint32_t)), false, 16,
                          1);
    case 'Y':
      return WriteInteger(sink, field, Int128FromU64(va_arg(*args, uint64_t)), false, 16,
                          1);
    case 'Z':
      return WriteInteger(sink, field, va_arg(*args, Int128), false, 16, 1);
    case 'p':
      return WriteInteger(sink, field, Int128FromU32(va_arg(*args, uint32_t)), false, 16,
                          8);
    case 'f':
      return WriteFixed(sink, field, va_arg(*args, double));
    case 'F':
      return WriteScientific(sink, field, va_arg(*args, double));
    default:
      return true;
  }
}

// Reads flags, width and precision after a "%" and performs the conversion
// they end in. Moves *p past what it used; leaves it on the terminating zero
// when the format ends inside the conversion. False when output must stop.
bool FormatConversion(FormatSink& sink, const char** p, va_list* args) {
  FieldSpec field;
  for (;;) {
    const char c = **p;
    if (c == '\0') return false;
    if (c >= '1' && c <= '9') {
      field.width = ReadDigitRun(p);
      continue;
    }
    ++*p;
    switch (c) {
      case '%':
        return sink.Put('%');
      case '-':
        field.leftJustify = true;
        break;
      case '0':
        field.zeroPad = true;
        break;
      case '*':
        TakeWidth(field, args);
        break;
      case '.':
        TakePrecision(field, p, args);
        break;
      default:
        return Convert(sink, field, c, args);
    }
  }
}

}  // namespace

uint64_t FormatOutput(FileHandle* file, char* buffer, uint64_t limit, const char* format,
                      va_list args) {
  if (format == nullptr || limit == 0) return 0;
  FormatSink sink{file, buffer, limit, 0};
  va_list ap;
  va_copy(ap, args);
  const char* p = format;
  bool more = true;
  while (more && *p != '\0') {
    if (*p == '%') {
      ++p;
      more = FormatConversion(sink, &p, &ap);
    } else {
      more = sink.Put(*p++);
    }
  }
  va_end(ap);
  return sink.produced;
}

uint64_t FormatString(char* buffer, uint64_t size, const char* format, ...) {
  if (buffer == nullptr || size == 0) return 0;
  va_list args;
  va_start(args, format);
  const uint64_t produced = FormatOutput(nullptr, buffer, size - 1, format, args);
  va_end(args);
  buffer[produced] = '\0';
  return produced;
}

uint64_t ConsolePrint(const char* format, ...) {
  if (format == nullptr) return 0;
  va_list args;
  va_start(args, format);
  const uint64_t produced = FormatOutput(nullptr, nullptr, kNoLimit, format, args);
  va_end(args);
  std::fflush(stdout);
  return produced;
}

uint64_t FilePrint(FileHandle* file, const char* format, ...) {
  if (file == nullptr) return 0;
  va_list args;
  va_start(args, format);
  const uint64_t produced = FormatOutput(file, nullptr, kNoLimit, format, args);
  va_end(args);
  return produced;
}
