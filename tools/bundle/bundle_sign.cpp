/*
 * Builds RSA signature blocks for core bundles: SignDigest checks the key and stamp, has
 * SignedBlock lay digest, stamp, kind and flag into a padded block m, raises m to the private
 * exponent and puts the result after the header from SignatureHeader. VerifiesAs then loads the
 * finished block as a client would, with the public half from PublicHalf, and only a block that
 * gives back the same digest, stamp, kind and flag is returned.
 */
#include "tools/bundle/bundle_sign.h"

#include <cstring>
#include <utility>

#include "cores/bundle/bundle_format.h"
#include "integrity/bigint.h"
#include "runtime/bytes.h"

namespace {

std::vector<uint8_t> SignedBlock(uint32_t bits, const RkDigest& digest, int64_t stamp) {
  // For 1024 bits m is 128 bytes: 00 01 at 0 and 1, FF through 84, 00 at 85, then the 42-byte tail
  // from 86 with stamp (86 to 93), kind (94), flag (95) and the 32-byte digest (96 to 127).
  std::vector<uint8_t> m(bits / 8, 0xFF);
  m[0] = 0x00;
  m[1] = 0x01;
  uint8_t* tail = m.data() + m.size() - RK_SIGNED_TAIL_SIZE;
  tail[-1] = 0x00;
  // A negative stamp is stored as its two's-complement bit pattern.
  const auto when = static_cast<uint64_t>(stamp);
  StoreBE64(tail, &when);
  tail[8] = CORE_BUNDLE_KIND;
  tail[9] = CORE_BUNDLE_FLAG;
  std::memcpy(tail + 10, digest.bytes, sizeof digest.bytes);
  return m;
}

std::vector<uint8_t> SignatureHeader(const RkRSAKey* key) {
  std::vector<uint8_t> out(RK_SIGNATURE_HEADER_SIZE, 0);
  const uint16_t type = RK_SIGNATURE_BLOCK;
  const auto validFrom = static_cast<uint64_t>(key->validFrom);
  StoreBE16(out.data(), &type);
  // The vector starts zero-filled, so bytes 2 and 3 and 24 to 31 stay zero.
  StoreBE32(out.data() + 4, &key->bits);
  StoreBE64(out.data() + 8, &validFrom);
  StoreBE64(out.data() + 16, &key->keyId);
  out[32] = CORE_BUNDLE_KIND;
  out[33] = CORE_BUNDLE_FLAG;
  return out;
}

// True when block verifies under the public half to exactly what was signed.
bool VerifiesAs(const std::vector<uint8_t>& block, const RkRSAKey* key,
                const RkDigest& digest, int64_t stamp) {
  RkRSAKey publicKey{};
  RkSignature signature{};
  uint64_t consumed = 0;
  RkDigest recovered{};
  TimeValue when{};
  uint8_t kind = 0, flag = 0;
  // Each step runs only if the one before passed; the frees below run either way, releasing
  // whatever was partly filled.
  const bool ok =
      PublicHalf(&publicKey, key) == 0 &&
      RkLoadSignature(&signature, &consumed, block.data(), block.size()) == 0 &&
      RkVerifySignature(&recovered, &when, &kind, &flag, &signature, &publicKey) == 0 &&
      std::memcmp(recovered.bytes, digest.bytes, sizeof digest.bytes) == 0 &&
      when.seconds == stamp && kind == CORE_BUNDLE_KIND && flag == CORE_BUNDLE_FLAG;
  RkFreeSignature(&signature);
  RkFreeKey(&publicKey);
  return ok;
}

}  // namespace

int PublicHalf(RkRSAKey* out, const RkRSAKey* key) {
  if (out == nullptr || key == nullptr) return -1;
  // out is freed first, so it must hold a key or be zero-filled. Only identity and modulus are
  // copied; the private exponent never reaches the public half.
  RkFreeKey(out);
  out->keyType = RK_KEY_PUBLIC;
  out->bits = key->bits;
  out->validFrom = key->validFrom;
  out->keyId = key->keyId;
  out->validUntil = key->validUntil;
  std::memcpy(out->name, key->name, sizeof out->name);
  if (RkBigCopy(&out->modulus, &key->modulus) != 0) {
    // A failed modulus copy frees out again, so no half-built key is returned.
    RkFreeKey(out);
    return -1;
  }
  return 0;
}

int SignDigest(std::vector<uint8_t>* out, const RkRSAKey* key, const RkDigest& digest,
               int64_t stamp) {
  out->clear();
  // The window is inclusive: a stamp equal to validFrom or validUntil signs, one second past
  // validUntil gives -1.
  if (key == nullptr || key->keyType != RK_KEY_PRIVATE || key->bits < RK_RSA_MIN_BITS ||
      stamp < key->validFrom || stamp > key->validUntil) {
    return -1;
  }
  const std::vector<uint8_t> m = SignedBlock(key->bits, digest, stamp);
  RkBigInt message{}, s{};
  std::vector<uint8_t> block = SignatureHeader(key);
  // The header is followed by bits/8 zero bytes for s; for 1024 bits that is 34 + 128 = 162 bytes.
  block.resize(RK_SIGNATURE_HEADER_SIZE + key->bits / 8);
  int status = 0;
  if (RkBigFromBytes(&message, m.data(), key->bits) != 0 ||
      RkBigModExp(&s, &message, &key->privateExponent, &key->modulus) != 0 ||
      RkBigToBytes(block.data() + RK_SIGNATURE_HEADER_SIZE, &s, key->bits, key->bits) !=
          0) {
    status = -2;
  } else if (!VerifiesAs(block, key, digest, stamp)) {
    status = -3;
  }
  RkBigFree(&message);
  RkBigFree(&s);
  // out was cleared on entry and is filled only here, so every error code leaves it empty.
  if (status == 0) *out = std::move(block);
  return status;
}
