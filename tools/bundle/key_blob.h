// Writing RSA key blobs in the form integrity/rsa.h loads: the public blob,
// and the private blob whose private numbers are encrypted with AES-256 in ECB
// mode and carry a CRC-32 of their plaintext.
#pragma once

#include <cstdint>
#include <vector>

struct KeyIdentity {
  uint32_t bits;  // modulus size; a multiple of 256 for a private blob
  int64_t validFrom;
  uint64_t keyId;
  int64_t validUntil;
  char name[16];  // NUL-terminated
};

// The public blob: header and modulus (bits/8 bytes, big-endian).
std::vector<uint8_t> MakePublicBlob(const KeyIdentity& identity, const uint8_t* modulus);

// The private blob. privateNumbers holds the 7*bits/16 plaintext bytes: d
// (bits/8) and five numbers of bits/16 bytes. iv fills the initialisation-
// vector field, which ECB does not use. 0 and the blob in *out; -1 (out
// empty) when the size is not a multiple of 256 or the cipher fails.
int MakePrivateBlob(std::vector<uint8_t>* out, const KeyIdentity& identity,
                    const uint8_t* modulus, const uint8_t* privateNumbers,
                    const uint8_t encryptionKey[32], const uint8_t iv[16]);

// Where the initialisation-vector field of a private blob of this size lies.
inline constexpr uint64_t PrivateBlobIvOffset(uint32_t bits) {
  return 48 + 9 * uint64_t{bits} / 16;
}
