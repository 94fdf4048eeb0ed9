/*
 * Copies bytes into a terminated buffer, keeping printable ASCII and the tab and writing every
 * other byte as a four-character "\xNN" escape built from kHex.
 */
#include "runtime/printable.h"

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool ShownAsIs(unsigned char byte) {
  return (byte >= 0x20 && byte < 0x7F) || byte == '\t';
}

}  // namespace

uint64_t PrintableCopy(char* out, uint64_t size, const char* text, uint64_t length) {
  if (size == 0) return 0;
  uint64_t written = 0;
  for (uint64_t i = 0; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const uint64_t form = ShownAsIs(byte) ? 1 : 4;
    // Keeps one byte free for the terminator: with size 7 and two bytes written, a four-byte
    // escape still fits exactly.
    if (written + form >= size) break;
    if (form == 1) {
      out[written++] = static_cast<char>(byte);
      continue;
    }
    out[written++] = '\\';
    out[written++] = 'x';
    out[written++] = kHex[byte >> 4];
    out[written++] = kHex[byte & 0x0F];
  }
  out[written] = '\0';
  return written;
}
