// The AES block function (FIPS 197) on which the cipher codec is built.
//
// Round keys live in a caller-owned area of RK_AES_ROUND_KEY_BYTES; the
// caller wipes it when done. Blocks are transformed in place. Nothing here
// allocates or keeps state.
#pragma once

#include <cstdint>

inline constexpr uint32_t RK_AES_BLOCK = 16;
inline constexpr uint32_t RK_AES_ROUND_KEY_BYTES = 16 * 15;  // 14 rounds at most

// Derives the round keys of a 128-, 192- or 256-bit key. The number of rounds
// (10, 12 or 14), or 0 for any other key size.
int RkAesExpandKey(uint8_t roundKeys[RK_AES_ROUND_KEY_BYTES], const uint8_t* key,
                   uint32_t keyBits);

void RkAesEncryptBlock(uint8_t block[RK_AES_BLOCK],
                       const uint8_t roundKeys[RK_AES_ROUND_KEY_BYTES], int rounds);
void RkAesDecryptBlock(uint8_t block[RK_AES_BLOCK],
                       const uint8_t roundKeys[RK_AES_ROUND_KEY_BYTES], int rounds);
