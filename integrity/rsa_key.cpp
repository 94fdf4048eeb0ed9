/*
 * Parses RSA key blobs into RkRSAKey records. RkLoadKey reads the fixed header and checks type and
 * size. It then loads the modulus and, for private keys, decrypts the trailing numbers, checks
 * their CRC-32 and converts them. Plaintext lives only in buffers wiped before release, and any
 * failure frees whatever was loaded so the record is left zeroed.
 */
#include <string.h>

#include <cstring>

#include "integrity/bigint.h"
#include "integrity/buffer.h"
#include "integrity/cipher.h"
#include "integrity/codec.h"
#include "integrity/hash.h"
#include "integrity/rsa.h"
#include "runtime/bytes.h"
#include "runtime/memory.h"

namespace {

void ReadHeader(RkRSAKey* key, const uint8_t* blob) {
  LoadBE16(&key->keyType, blob);
  LoadBE16(&key->reserved, blob + 2);
  LoadBE32(&key->bits, blob + 4);
  uint64_t v;
  LoadBE64(&v, blob + 8);
  key->validFrom = static_cast<int64_t>(v);
  LoadBE64(&key->keyId, blob + 16);
  LoadBE64(&v, blob + 24);
  key->validUntil = static_cast<int64_t>(v);
  // Without a NUL inside the 16 bytes the name is not copied; it keeps the zeroes RkLoadKey put
  // there and reads as empty.
  if (memchr(blob + 32, 0, sizeof key->name) != nullptr) {
    std::memcpy(key->name, blob + 32, sizeof key->name);
  }
}

bool SizeAccepted(const RkRSAKey* key) {
  if (key->keyType != RK_KEY_PUBLIC && key->keyType != RK_KEY_PRIVATE) return false;
  if (key->reserved != 0 || key->bits < RK_RSA_MIN_BITS || key->bits % 16 != 0) {
    return false;
  }
  // At 1,024 bits a private key's encrypted part is 7 * 1024 / 16 = 448 bytes, 28 AES blocks;
  // 1,040 bits passes for a public key but not for a private one.
  return key->keyType == RK_KEY_PUBLIC || key->bits % 256 == 0;
}

// Decrypts the private numbers into plain (count bytes, whole AES blocks).
// The output buffer is prepared at its final size and never grows, so no
// copy of the plaintext is left behind in a released block. 0, or -2.
int DecryptPrivateNumbers(uint8_t* plain, const uint8_t* cipher, uint64_t count,
                          const uint8_t* key, const uint8_t* iv) {
  RkBuffer out{};
  if (RkBufferInit(&out, count, RK_BUFFER_KIND, 0, nullptr, 0) != 0) return -2;
  RkCodecStream stream{};
  int status =
      RkCipherInit(&out, &stream, &RkCodecAES, RK_DECOMPRESS, RK_AES_ECB, key, 256, iv);
  if (status == 0) {
    status = RkCodecStep(&out, &stream, cipher, count);
    // The stream is ended even after a failed step, and the step's error takes precedence over the
    // end's.
    const int ended = RkCodecEnd(&out, &stream);
    if (status == 0) status = ended;
  }
  // Any output length other than exactly count bytes is a failure, so plain is written only on
  // full success.
  if (status == 0 && RkBufferLength(&out) == count) {
    std::memcpy(plain, RkBufferData(&out), count);
  } else {
    status = -2;
  }
  if (RkBufferData(&out) != nullptr)
    explicit_bzero(RkBufferData(&out), RkBufferLength(&out));
  RkBufferFree(&out);
  return status;
}

// A failure of the hash itself also reports a mismatch, which LoadPrivatePart turns into -5.
bool CrcMatches(const uint8_t* data, uint64_t count, const uint8_t stored[4]) {
  RkHash hash{};
  RkDigest crc{};
  if (RkHashBegin(&hash, RkHashCRC32) != 0 || RkHashUpdate(&hash, data, count) != 0 ||
      RkHashEnd(&crc, &hash) != 0) {
    return false;
  }
  return std::memcmp(crc.bytes, stored, 4) == 0;
}

// d (size/8 bytes) and the five half-size numbers from the plaintext. 0, or
// -2 with nothing kept.
int ReadPrivateNumbers(RkRSAKey* key, const uint8_t* plain) {
  const uint32_t bits = key->bits;
  // Errors are ORed so every number is attempted; RkLoadKey frees any that did load.
  int failed = RkBigFromBytes(&key->privateExponent, plain, bits);
  for (int i = 0; i < 5; ++i) {
    // At 1,024 bits d fills bytes 0 .. 127, and the five numbers start at 128, 192, 256, 320 and
    // 384.
    const uint8_t* at = plain + bits / 8 + i * (bits / 16);
    failed |= RkBigFromBytes(&key->privateNumbers[i], at, bits / 2);
  }
  return failed != 0 ? -2 : 0;
}

int LoadPrivatePart(RkRSAKey* key, const uint8_t* blob, const uint8_t* decryptionKey) {
  // Offsets for 1,024 bits: ciphertext at 48 + 128 = 176, 448 bytes long; IV at 624; CRC at 640.
  // That makes 644 bytes in all, as RkPrivateBlobSize gives.
  const uint64_t count = 7 * uint64_t{key->bits} / 16;
  const uint8_t* cipher = blob + RK_KEY_HEADER_SIZE + key->bits / 8;
  const uint8_t* iv = cipher + count;
  const uint8_t* storedCrc = iv + 16;
  // Secure memory is tried first, with ordinary memory as the fallback.
  auto* plain = static_cast<uint8_t*>(MemAlloc(count, MEM_SECURE));
  if (plain == nullptr) plain = static_cast<uint8_t*>(MemAlloc(count, MEM_NORMAL));
  if (plain == nullptr) return -2;
  int status = DecryptPrivateNumbers(plain, cipher, count, decryptionKey, iv);
  if (status == 0 && !CrcMatches(plain, count, storedCrc)) status = -5;
  if (status == 0) status = ReadPrivateNumbers(key, plain);
  explicit_bzero(plain, count);
  MemFree(plain);
  return status;
}

}  // namespace

int RkLoadKey(RkRSAKey* key, uint64_t* consumed, const uint8_t* blob, uint64_t length,
              const uint8_t* decryptionKey) {
  if (key == nullptr || consumed == nullptr || blob == nullptr) return -1;
  *key = RkRSAKey{};
  *consumed = 0;
  if (length < RK_KEY_HEADER_SIZE) return -3;
  ReadHeader(key, blob);
  const bool isPrivate = key->keyType == RK_KEY_PRIVATE;
  int status = 0;
  if (!SizeAccepted(key)) {
    status = -3;
  } else if (isPrivate && decryptionKey == nullptr) {
    // A missing decryption key is reported before the blob's length is examined.
    status = -1;
  } else {
    const uint64_t size =
        isPrivate ? RkPrivateBlobSize(key->bits) : RkPublicBlobSize(key->bits);
    if (length < size) {
      status = -3;
    } else if (RkBigFromBytes(&key->modulus, blob + RK_KEY_HEADER_SIZE, key->bits) != 0) {
      status = -2;
    } else if (isPrivate) {
      status = LoadPrivatePart(key, blob, decryptionKey);
    }
    // consumed is written only on success, so every failure leaves it at 0.
    if (status == 0) *consumed = size;
  }
  // Releases any numbers already loaded and zeroes the record.
  if (status != 0) RkFreeKey(key);
  return status;
}

int RkFreeKey(RkRSAKey* key) {
  if (key == nullptr) return -1;
  RkBigFree(&key->modulus);
  RkBigFree(&key->privateExponent);
  for (RkBigInt& n : key->privateNumbers) RkBigFree(&n);
  explicit_bzero(key, sizeof *key);
  return 0;
}
