/*
 * Builds the byte images of RSA key blobs. Header fills offsets 0 to 47 of a zeroed buffer already
 * sized for the whole blob. MakePublicBlob then adds the modulus. MakePrivateBlob adds the
 * modulus, the private numbers encrypted with AES-256-ECB through the integrity codec, the 16-byte
 * IV field, and a CRC-32 of the plaintext numbers. Encrypt passes the cipher output through an
 * RkBuffer that is wiped before release.
 */
#include "tools/bundle/key_blob.h"

#include <string.h>

#include <cstring>
#include <utility>

#include "integrity/buffer.h"
#include "integrity/cipher.h"
#include "integrity/codec.h"
#include "integrity/hash.h"
#include "integrity/rsa.h"
#include "runtime/bytes.h"

namespace {

// Big-endian fields: type at 0, reserved 2, bits 4, validFrom 8, keyId 16, validUntil 24, and the
// 16-byte name at 32. The signed times are stored as their uint64_t bit patterns.
std::vector<uint8_t> Header(const KeyIdentity& identity, uint16_t type, uint64_t size) {
  std::vector<uint8_t> out(size, 0);
  const uint16_t reserved = 0;
  const auto validFrom = static_cast<uint64_t>(identity.validFrom);
  const auto validUntil = static_cast<uint64_t>(identity.validUntil);
  StoreBE16(out.data(), &type);
  StoreBE16(out.data() + 2, &reserved);
  StoreBE32(out.data() + 4, &identity.bits);
  StoreBE64(out.data() + 8, &validFrom);
  StoreBE64(out.data() + 16, &identity.keyId);
  StoreBE64(out.data() + 24, &validUntil);
  std::memcpy(out.data() + 32, identity.name, sizeof identity.name);
  return out;
}

// Encrypts count bytes (whole blocks) into out. The output buffer is made at
// its final size so it never grows, and is wiped before it is released.
bool Encrypt(uint8_t* out, const uint8_t* plain, uint64_t count, const uint8_t key[32]) {
  RkBuffer buffer{};
  if (RkBufferInit(&buffer, count, RK_BUFFER_KIND, 0, nullptr, 0) != 0) return false;
  RkCodecStream stream{};
  int status = RkCipherInit(&buffer, &stream, &RkCodecAES, RK_COMPRESS, RK_AES_ECB, key,
                            256, nullptr);
  if (status == 0) {
    status = RkCodecStep(&buffer, &stream, plain, count);
    // RkCodecEnd runs even after a failed step, and the earlier error is the one kept.
    const int ended = RkCodecEnd(&buffer, &stream);
    if (status == 0) status = ended;
  }
  // The output length must equal the input length; for 1024 bits that is 448 bytes, 28 AES blocks.
  const bool done = status == 0 && RkBufferLength(&buffer) == count;
  if (done) std::memcpy(out, RkBufferData(&buffer), count);
  if (RkBufferData(&buffer) != nullptr) {
    explicit_bzero(RkBufferData(&buffer), RkBufferLength(&buffer));
  }
  RkBufferFree(&buffer);
  return done;
}

// Takes the first four bytes of the digest in the order RkDigest holds them.
bool Crc32(uint8_t out[4], const uint8_t* data, uint64_t count) {
  RkHash hash{};
  RkDigest digest{};
  if (RkHashBegin(&hash, RkHashCRC32) != 0 || RkHashUpdate(&hash, data, count) != 0 ||
      RkHashEnd(&digest, &hash) != 0) {
    return false;
  }
  std::memcpy(out, digest.bytes, 4);
  return true;
}

}  // namespace

std::vector<uint8_t> MakePublicBlob(const KeyIdentity& identity, const uint8_t* modulus) {
  std::vector<uint8_t> out =
      Header(identity, RK_KEY_PUBLIC, RkPublicBlobSize(identity.bits));
  std::memcpy(out.data() + RK_KEY_HEADER_SIZE, modulus, identity.bits / 8);
  return out;
}

int MakePrivateBlob(std::vector<uint8_t>* out, const KeyIdentity& identity,
                    const uint8_t* modulus, const uint8_t* privateNumbers,
                    const uint8_t encryptionKey[32], const uint8_t iv[16]) {
  out->clear();
  // A multiple of 256 makes count = 7*bits/16 a multiple of the 16-byte AES block: 256 bits gives
  // 112 = 7 blocks.
  if (identity.bits < RK_RSA_MIN_BITS || identity.bits % 256 != 0) return -1;
  const uint64_t count = 7 * uint64_t{identity.bits} / 16;
  std::vector<uint8_t> blob =
      Header(identity, RK_KEY_PRIVATE, RkPrivateBlobSize(identity.bits));
  uint8_t* at = blob.data() + RK_KEY_HEADER_SIZE;
  std::memcpy(at, modulus, identity.bits / 8);
  at += identity.bits / 8;
  if (!Encrypt(at, privateNumbers, count, encryptionKey)) return -1;
  at += count;
  std::memcpy(at, iv, 16);
  // The CRC is taken over the plaintext, not the ciphertext, so it shows whether decryption with a
  // given key returned the original numbers.
  if (!Crc32(at + 16, privateNumbers, count)) return -1;
  *out = std::move(blob);
  return 0;
}
