// RSA keys and signature blocks in their binary forms, and the RSA operation
// that recovers a signed block from a signature.
//
// All multi-byte numbers in the binary forms are big-endian; "size" is the
// modulus size in bits (bits below). Key blob:
//
//   0   2  key type: RK_KEY_PUBLIC or RK_KEY_PRIVATE
//   2   2  reserved, 0
//   4   4  size in bits, at least RK_RSA_MIN_BITS
//   8   8  validFrom (seconds since 2000-01-01 UTC; also identifies the key)
//   16  8  keyId
//   24  8  validUntil
//   32  16 name, taken only when a NUL ends it within the 16 bytes
//   48  size/8    modulus n
//   private keys only:
//   48 + size/8   7*size/16  d and five numbers of size/16 bytes, encrypted
//                            with AES-256 in ECB mode under a caller's key
//   48 + 9*size/16  16       an initialisation vector (unused by ECB)
//   64 + 9*size/16  4        CRC-32 of the 7*size/16 decrypted bytes
//
// Signature block: block type RK_SIGNATURE_BLOCK (2), reserved 0 (2), size
// (4), the signing key's validFrom (8) and keyId (8), 8 bytes not examined,
// kind (1), flag (1), then the signature number s (size/8). The signed block
// m = s^e mod n fills size/8 - 1 bytes, of which only the last 42 count: a
// signed 64-bit stamp (seconds since 2000), kind (1), flag (1) and a 32-byte
// RkDigest of the signed data.
//
// Sizes must be whole multiples of 16 bits; a private key's, of 256 bits, so
// that its encrypted numbers are whole cipher blocks.
//
// Records belong to the caller, are zero-filled before loading, and are
// zeroed again, their numbers wiped, by RkFreeKey and RkFreeSignature. Every
// operation clears its outputs on entry, so a failure leaves no half result.
#pragma once

#include <cstdint>

#include "integrity/bigint.h"
#include "integrity/hash.h"
#include "runtime/time.h"

// The public exponent of every public key. It must not be small: only the
// last 42 bytes of a signed block are examined, and with a small exponent
// such as 3 anyone could build a signature whose power matches them.
inline constexpr int32_t RK_RSA_PUBLIC_EXPONENT = 65537;

inline constexpr uint16_t RK_KEY_PUBLIC = 5;
inline constexpr uint16_t RK_KEY_PRIVATE = 10;
inline constexpr uint16_t RK_SIGNATURE_BLOCK = 80;
inline constexpr uint32_t RK_RSA_MIN_BITS = 512;

inline constexpr uint64_t RK_KEY_HEADER_SIZE = 48;
inline constexpr uint64_t RK_SIGNATURE_HEADER_SIZE = 34;
inline constexpr uint64_t RK_SIGNED_TAIL_SIZE = 42;

// The two flag values a signature may carry.
inline constexpr uint8_t RK_SIGNATURE_FLAG_33 = 0x33;
inline constexpr uint8_t RK_SIGNATURE_FLAG_CC = 0xCC;

// Bytes of a public blob and of a private blob for a size in bits.
inline constexpr uint64_t RkPublicBlobSize(uint32_t bits) {
  return RK_KEY_HEADER_SIZE + bits / 8;
}
inline constexpr uint64_t RkPrivateBlobSize(uint32_t bits) {
  return 68 + 9 * uint64_t{bits} / 16;
}

struct RkRSAKey {
  uint16_t keyType;  // RK_KEY_PUBLIC or RK_KEY_PRIVATE
  uint16_t reserved;
  uint32_t bits;
  int64_t validFrom;
  uint64_t keyId;
  int64_t validUntil;
  char name[16];  // NUL-terminated, or empty
  RkBigInt modulus;
  RkBigInt privateExponent;    // private keys only
  RkBigInt privateNumbers[5];  // private keys only; kept, used by nothing here
};

struct RkSignature {
  uint16_t blockType;
  uint16_t reserved;
  uint32_t bits;
  int64_t validFrom;
  uint64_t keyId;
  uint64_t unexamined;
  uint8_t kind;
  uint8_t flag;
  RkBigInt value;  // s
};

// Loads a key blob of length bytes; *consumed gets the bytes it occupies. A
// private blob needs decryptionKey, 32 bytes (AES-256); a public one ignores
// it. 0; -1 a missing argument, or a private blob without a decryption key;
// -2 arithmetic, memory or decryption failure; -3 wrong type, reserved field
// or size, or a blob too short; -5 the decrypted private numbers fail their
// CRC-32 (a wrong decryption key, or a damaged blob).
int RkLoadKey(RkRSAKey* key, uint64_t* consumed, const uint8_t* blob, uint64_t length,
              const uint8_t* decryptionKey);
// Wipes and releases all seven numbers and zeroes the record. 0, or -1.
int RkFreeKey(RkRSAKey* key);

// Loads a signature block of length bytes; *consumed gets size/8 + 34. 0; -1
// a missing argument or a block too short; -2 arithmetic failure; -3 wrong
// block type, reserved field or size, or a kind or flag not allowed.
int RkLoadSignature(RkSignature* signature, uint64_t* consumed, const uint8_t* block,
                    uint64_t length);
// Releases s and zeroes the record. 0, or -1.
int RkFreeSignature(RkSignature* signature);

// Recovers the signed block, m = s^e mod n with the public exponent for a
// public key and s^d mod n for a private one, and returns its digest, stamp
// (fraction 0), kind and flag. It does not compare the digest with any data
// nor demand a particular kind or flag beyond the allowed sets: that is the
// caller's. 0; -1 a missing argument, a key size below RK_RSA_MIN_BITS, or a
// signature kind the key type does not allow (5, 6, 9, 10, 15 or 255 with a
// public key, 0 with a private one); -2 arithmetic or memory failure, or m
// longer than size - 8 bits; -3 the signature was not made with this key
// (keyId, validFrom or size differ), the stamp lies outside validFrom ..
// validUntil, or the signed block's kind or flag is not allowed.
int RkVerifySignature(RkDigest* digest, TimeValue* stamp, uint8_t* kind, uint8_t* flag,
                      const RkSignature* signature, const RkRSAKey* key);

// Whether a kind or a flag byte is one a signature may carry.
bool RkSignatureKindAllowed(uint8_t kind);
bool RkSignatureFlagAllowed(uint8_t flag);
