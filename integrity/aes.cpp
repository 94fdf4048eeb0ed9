/*
 * Implements the AES block cipher from its definitions. The S-box and its inverse are built at
 * compile time from inversion in GF(2^8) followed by the affine map, and the round steps work byte
 * by byte on a 16-byte column-major state. RkAesExpandKey must run first. The round keys it fills
 * and the round count it returns are what RkAesEncryptBlock and RkAesDecryptBlock take, and the
 * two walk the same round keys in opposite orders.
 */
#include "integrity/aes.h"

#include <string.h>  // explicit_bzero

#include <array>
#include <cstring>

namespace {

// Multiplication in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1, without branches
// on the operands.
constexpr uint8_t Multiply(uint8_t a, uint8_t b) {
  uint8_t product = 0;
  for (int bit = 0; bit < 8; ++bit) {
    // a & -(b & 1) is a when b's low bit is set and 0 otherwise, so the product gains a without a
    // branch; the carry mask likewise applies the 0x1B reduction only when the top bit shifted out
    // was set.
    product ^= static_cast<uint8_t>(a & -(b & 1));
    const uint8_t carry = static_cast<uint8_t>(-(a >> 7));
    a = static_cast<uint8_t>((a << 1) ^ (carry & 0x1B));
    b >>= 1;
  }
  return product;
}

constexpr uint8_t Inverse(uint8_t a) {
  // a^254 is the multiplicative inverse (and 0 stays 0), by square and
  // multiply: 254 plain multiplications per entry would take the table past
  // the compile-time evaluation steps clang allows.
  constexpr unsigned kExponent = 254;
  uint8_t result = 1;
  // Scans the exponent's bits from the top, squaring each time and multiplying in a on a set bit,
  // so a^254 takes eight steps; for a = 0 every multiply keeps 0.
  for (int bit = 7; bit >= 0; --bit) {
    result = Multiply(result, result);
    if ((kExponent >> bit) & 1) result = Multiply(result, a);
  }
  return result;
}

constexpr uint8_t RotateLeft(uint8_t x, int n) {
  return static_cast<uint8_t>((x << n) | (x >> (8 - n)));
}

// The S-box from its definition: inverse, then the affine transformation.
constexpr std::array<uint8_t, 256> MakeSBox() {
  std::array<uint8_t, 256> box{};
  for (int x = 0; x < 256; ++x) {
    const uint8_t b = Inverse(static_cast<uint8_t>(x));
    // Each output byte is b XOR four of its left rotations XOR the constant 0x63.
    box[x] = static_cast<uint8_t>(b ^ RotateLeft(b, 1) ^ RotateLeft(b, 2) ^
                                  RotateLeft(b, 3) ^ RotateLeft(b, 4) ^ 0x63);
  }
  return box;
}
constexpr std::array<uint8_t, 256> kSBox = MakeSBox();

constexpr std::array<uint8_t, 256> MakeInverseSBox() {
  std::array<uint8_t, 256> box{};
  // kSBox maps distinct bytes to distinct bytes, so every slot of the inverse is written exactly
  // once.
  for (int x = 0; x < 256; ++x) box[kSBox[x]] = static_cast<uint8_t>(x);
  return box;
}
constexpr std::array<uint8_t, 256> kInverseSBox = MakeInverseSBox();

static_assert(kSBox[0x00] == 0x63 && kSBox[0x53] == 0xED && kSBox[0xFF] == 0x16);

void AddRoundKey(uint8_t* s, const uint8_t* roundKey) {
  for (uint32_t i = 0; i < RK_AES_BLOCK; ++i) s[i] ^= roundKey[i];
}

void Substitute(uint8_t* s, const std::array<uint8_t, 256>& box) {
  for (uint32_t i = 0; i < RK_AES_BLOCK; ++i) s[i] = box[s[i]];
}

// The state is column-major: byte r of column c is s[r + 4c]. Row r moves r
// columns to the left when encrypting (right when decrypting).
void ShiftRows(uint8_t* s, bool inverse) {
  uint8_t shifted[RK_AES_BLOCK];
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) {
      // When encrypting, row 1 of column 0 takes its byte from column 1; when decrypting it takes
      // it from column 3, which undoes that shift.
      const int from = inverse ? (c - r + 4) % 4 : (c + r) % 4;
      shifted[r + 4 * c] = s[r + 4 * from];
    }
  }
  std::memcpy(s, shifted, sizeof shifted);
}

// Multiplies each column by the circulant matrix whose first row is m.
void MixColumns(uint8_t* s, const std::array<uint8_t, 4>& m) {
  for (int c = 0; c < 4; ++c) {
    uint8_t* column = s + 4 * c;
    uint8_t mixed[4];
    for (int r = 0; r < 4; ++r) {
      mixed[r] = 0;
      // m[(k - r + 4) % 4] rotates the first row right by r, so row 1 of kMix is {1, 2, 3, 1}.
      for (int k = 0; k < 4; ++k) mixed[r] ^= Multiply(m[(k - r + 4) % 4], column[k]);
    }
    std::memcpy(column, mixed, sizeof mixed);
  }
}

constexpr std::array<uint8_t, 4> kMix = {2, 3, 1, 1};
// This matrix is the inverse of kMix's, so a mix with it undoes a forward mix.
constexpr std::array<uint8_t, 4> kInverseMix = {14, 11, 13, 9};

}  // namespace

int RkAesExpandKey(uint8_t roundKeys[RK_AES_ROUND_KEY_BYTES], const uint8_t* key,
                   uint32_t keyBits) {
  if (keyBits != 128 && keyBits != 192 && keyBits != 256) return 0;
  const int keyWords = static_cast<int>(keyBits / 32);
  // With 4, 6 or 8 key words, rounds are 10, 12 or 14, and totalWords is 44, 52 or 60 words, which
  // is at most the 240 bytes of the area.
  const int rounds = keyWords + 6;
  const int totalWords = 4 * (rounds + 1);

  std::memcpy(roundKeys, key, keyBits / 8);
  uint8_t roundConstant = 1;
  uint8_t word[4];
  for (int i = keyWords; i < totalWords; ++i) {
    std::memcpy(word, roundKeys + 4 * (i - 1), 4);
    // Every keyWords-th word is rotated left one byte, substituted and XORed with the round
    // constant, which doubles in GF(2^8) each time; only 256-bit keys also substitute the word
    // four past each such boundary.
    if (i % keyWords == 0) {
      const uint8_t first = word[0];
      word[0] = static_cast<uint8_t>(kSBox[word[1]] ^ roundConstant);
      word[1] = kSBox[word[2]];
      word[2] = kSBox[word[3]];
      word[3] = kSBox[first];
      roundConstant = Multiply(roundConstant, 2);
    } else if (keyWords > 6 && i % keyWords == 4) {
      for (uint8_t& b : word) b = kSBox[b];
    }
    for (int b = 0; b < 4; ++b) {
      roundKeys[4 * i + b] =
          static_cast<uint8_t>(roundKeys[4 * (i - keyWords) + b] ^ word[b]);
    }
  }
  // The temporary word held key material, so it is wiped before returning.
  explicit_bzero(word, sizeof word);
  return rounds;
}

void RkAesEncryptBlock(uint8_t block[RK_AES_BLOCK],
                       const uint8_t roundKeys[RK_AES_ROUND_KEY_BYTES], int rounds) {
  AddRoundKey(block, roundKeys);
  for (int round = 1; round <= rounds; ++round) {
    Substitute(block, kSBox);
    ShiftRows(block, false);
    // The last round skips MixColumns; decryption mirrors this by skipping the inverse mix after
    // round 0's key.
    if (round != rounds) MixColumns(block, kMix);
    AddRoundKey(block, roundKeys + RK_AES_BLOCK * round);
  }
}

void RkAesDecryptBlock(uint8_t block[RK_AES_BLOCK],
                       const uint8_t roundKeys[RK_AES_ROUND_KEY_BYTES], int rounds) {
  // Decryption starts from the last round key and undoes each encryption step in reverse order.
  AddRoundKey(block, roundKeys + RK_AES_BLOCK * rounds);
  for (int round = rounds - 1; round >= 0; --round) {
    ShiftRows(block, true);
    Substitute(block, kInverseSBox);
    AddRoundKey(block, roundKeys + RK_AES_BLOCK * round);
    if (round != 0) MixColumns(block, kInverseMix);
  }
}
