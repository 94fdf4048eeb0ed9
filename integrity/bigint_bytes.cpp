/*
 * Converts between big-endian byte strings and word arrays stored least significant word first.
 * The value read is built in a scratch record, so a refused conversion leaves x as it was.
 */
#include "integrity/bigint.h"
#include "integrity/bigint_internal.h"

int RkBigFromBytes(RkBigInt* x, const uint8_t* bytes, uint32_t nbits) {
  if (x == nullptr || (bytes == nullptr && nbits != 0)) return -1;
  if (nbits % 8 != 0 || nbits > 0x7FFFFFC0) return -1;
  const uint32_t count = nbits / 8;
  // The word count rounds up: 5 bytes need 2 words, and the top word holds only the first byte.
  const uint32_t words = (count + 3) / 4;
  RkBigInt read;
  if (BigReserve(&read, words) != 0) return -1;
  // Byte i from the end lands in word i / 4 at byte position i % 4.
  for (uint32_t i = 0; i < count; ++i) {
    read.words[i / 4] |= uint32_t{bytes[count - 1 - i]} << (8 * (i % 4));
  }
  // Leading zero bytes in the input can leave whole top words at zero; BigSetLength drops them.
  BigSetLength(&read, words);
  BigAdopt(x, &read);
  return 0;
}

int RkBigToBytes(uint8_t* out, const RkBigInt* x, uint32_t maxBits, uint32_t widthBits) {
  if (out == nullptr || x == nullptr || maxBits % 8 != 0 || widthBits % 8 != 0) return -1;
  const uint32_t bits = WordsBitLength(x->words, x->length);
  if (x->negative || bits > maxBits || bits > widthBits) return -1;
  const uint32_t count = widthBits / 8;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t word = i / 4;
    // Output byte i, counted from the end, comes from word i / 4 shifted down by 8 * (i % 4).
    // Positions above the number's words are zero padding.
    out[count - 1 - i] =
        word < x->length ? static_cast<uint8_t>(x->words[word] >> (8 * (i % 4))) : 0;
  }
  return 0;
}
