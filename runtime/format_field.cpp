#include "runtime/format_field.h"

#include <array>
#include <cassert>
#include <cstdio>

#include "runtime/file.h"

bool FormatSink::Put(char c) {
  if (produced >= limit) return false;
  if (buffer != nullptr) {
    buffer[produced] = c;
  } else if (file != nullptr) {
    // One write per character; a failed write is not reported, as the engine
    // promises its callers.
    uint64_t done = 0;
    FileWrite(file, &done, &c, 1);
  } else {
    std::fputc(static_cast<unsigned char>(c), stdout);
  }
  ++produced;
  return produced < limit;
}

bool FormatSink::PutRepeated(char c, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    if (!Put(c)) return false;
  }
  return true;
}

namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

// Room for the longest rendering: 2^128 - 1 has 39 decimal digits.
constexpr unsigned kMaxIntegerDigits = 39;

struct IntegerDigits {
  std::array<char, kMaxIntegerDigits> reversed;  // least significant first
  unsigned count = 0;
};

IntegerDigits RenderDigits(Int128 magnitude, unsigned base, unsigned minDigits) {
  IntegerDigits digits;
  const Int128 divisor = Int128FromU32(base);
  do {
    // Invariant: no value of 128 bits needs more than 39 digits in base 10.
    assert(digits.count < kMaxIntegerDigits);
    if (magnitude.high == 0) {
      digits.reversed[digits.count++] = kDigits[magnitude.low % base];
      magnitude.low /= base;
    } else {
      digits.reversed[digits.count++] = kDigits[Int128ModU(magnitude, divisor).low];
      magnitude = Int128DivU(magnitude, divisor);
    }
  } while (magnitude.high != 0 || magnitude.low != 0);
  while (digits.count < minDigits) digits.reversed[digits.count++] = '0';
  return digits;
}

}  // namespace

bool WriteInteger(FormatSink& sink, const FieldSpec& field, Int128 magnitude,
                  bool negative, unsigned base, unsigned minDigits) {
  const IntegerDigits digits = RenderDigits(magnitude, base, minDigits);
  return WriteField(sink, field, negative, digits.count, true, [&] {
    for (unsigned i = digits.count; i > 0; --i) {
      if (!sink.Put(digits.reversed[i - 1])) return false;
    }
    return true;
  });
}
