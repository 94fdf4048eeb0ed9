// AES as a codec: RK_COMPRESS encrypts, RK_DECOMPRESS decrypts, and the codec
// parameter chooses the mode.
//
// The start callback takes an RkCipherKey as its context; RkCipherInit builds
// one and starts the run. The key bytes and the initialisation vector are
// only read during the start, so they need not outlive it. The run's working
// state (block register, previous ciphertext block, round keys) is asked for
// as MEM_SECURE first, then MEM_NORMAL, and wiped when the run ends.
//
// Modes:
//   RK_AES_ECB   each 16-byte block on its own; no initialisation vector.
//   RK_AES_CBC   cipher block chaining; a 16-byte initialisation vector.
//   RK_AES_CFB8  8-bit cipher feedback (NIST SP 800-38A); a 16-byte
//                initialisation vector; every byte is emitted at once.
//
// Input is gathered into 16-byte blocks and every completed block is emitted.
// When an ECB or CBC encryption ends with n bytes (1 to 15) waiting, the block
// is completed with 15 - n zero bytes and one byte of value 16 - n and
// emitted; with none waiting nothing is added. Decryption removes no padding,
// and it refuses to end with a partial block waiting (-4): no ciphertext made
// here has one, and decrypting it would only yield noise.
//
// Codes: start -5 for a missing key, a key size other than 128, 192 or 256
// bits, an unknown mode, or CBC and CFB8 without an initialisation vector; -3
// no memory for the state. Steps and the end: -3 the output buffer cannot
// grow; -4 a decryption ended with a partial block.
#pragma once

#include <cstdint>

#include "integrity/codec.h"

inline constexpr int32_t RK_AES_ECB = 79;
inline constexpr int32_t RK_AES_CBC = 59;
inline constexpr int32_t RK_AES_CFB8 = 19;

struct RkCipherKey {
  const uint8_t* key;
  uint32_t keyBits;                     // 128, 192 or 256
  const uint8_t* initialisationVector;  // 16 bytes, or none (ECB)
};

// The same three callbacks serve both directions.
extern const RkCodec RkCodecAES;

// RkCodecInit(output, stream, codec, direction, mode, &{key, keyBits,
// initialisationVector}); its codes.
int RkCipherInit(RkBuffer* output, RkCodecStream* stream, const RkCodec* codec,
                 int32_t direction, int32_t mode, const uint8_t* key, uint32_t keyBits,
                 const uint8_t* initialisationVector);
