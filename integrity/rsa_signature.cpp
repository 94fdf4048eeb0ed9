/*
 * Parses RSA signature blocks and checks them against loaded keys. RkLoadSignature validates the
 * header and reads s. RkVerifySignature then requires the signature's keyId, validFrom and size to
 * equal the key's and raises s to the key's exponent. It accepts the recovered block only when the
 * stamp, kind and flag in its last 42 bytes pass.
 */
#include <cstring>

#include "integrity/bigint.h"
#include "integrity/rsa.h"
#include "runtime/bytes.h"
#include "runtime/memory.h"

namespace {

void ReadSignatureHeader(RkSignature* s, const uint8_t* block) {
  LoadBE16(&s->blockType, block);
  LoadBE16(&s->reserved, block + 2);
  LoadBE32(&s->bits, block + 4);
  uint64_t v;
  LoadBE64(&v, block + 8);
  s->validFrom = static_cast<int64_t>(v);
  LoadBE64(&s->keyId, block + 16);
  LoadBE64(&s->unexamined, block + 24);
  s->kind = block[32];
  s->flag = block[33];
}

// A private key accepts only kind 0, and a public key accepts the allowed kinds other than 0; any
// other key type accepts none.
bool KindFitsKey(uint8_t kind, uint16_t keyType) {
  if (keyType == RK_KEY_PRIVATE) return kind == 0;
  return keyType == RK_KEY_PUBLIC && kind != 0 && RkSignatureKindAllowed(kind);
}

// m = s^e mod n, or s^d mod n for a private key, written into bits/8 - 1
// bytes at block. 0, or -2 when the arithmetic fails or m does not fit.
int RecoverSignedBlock(uint8_t* block, const RkSignature* signature,
                       const RkRSAKey* key) {
  RkBigInt exponent{}, m{};
  int status = -2;
  const RkBigInt* e = &key->privateExponent;
  if (key->keyType == RK_KEY_PUBLIC) {
    e = &exponent;
    // The public exponent is rebuilt on every call and freed below.
    if (RkBigSetInt(&exponent, RK_RSA_PUBLIC_EXPONENT) != 0) return -2;
  }
  if (RkBigModExp(&m, &signature->value, e, &key->modulus) == 0 &&
      RkBigToBytes(block, &m, key->bits - 8, key->bits - 8) == 0) {
    status = 0;
  }
  RkBigFree(&exponent);
  RkBigFree(&m);
  return status;
}

}  // namespace

bool RkSignatureKindAllowed(uint8_t kind) {
  switch (kind) {
    case 0:
    case 5:
    case 6:
    case 9:
    case 10:
    case 15:
    case 255:
      return true;
    default:
      return false;
  }
}

bool RkSignatureFlagAllowed(uint8_t flag) {
  return flag == RK_SIGNATURE_FLAG_33 || flag == RK_SIGNATURE_FLAG_CC;
}

int RkLoadSignature(RkSignature* signature, uint64_t* consumed, const uint8_t* block,
                    uint64_t length) {
  if (signature == nullptr || consumed == nullptr || block == nullptr) return -1;
  *signature = RkSignature{};
  *consumed = 0;
  // Unlike RkLoadKey, a short header or a short block gives -1 here, not -3.
  if (length < RK_SIGNATURE_HEADER_SIZE) return -1;
  ReadSignatureHeader(signature, block);
  int status = 0;
  if (signature->blockType != RK_SIGNATURE_BLOCK || signature->reserved != 0 ||
      signature->bits < RK_RSA_MIN_BITS || signature->bits % 16 != 0 ||
      !RkSignatureKindAllowed(signature->kind) ||
      !RkSignatureFlagAllowed(signature->flag)) {
    status = -3;
  } else if (length < RK_SIGNATURE_HEADER_SIZE + signature->bits / 8) {
    status = -1;
  } else if (RkBigFromBytes(&signature->value, block + RK_SIGNATURE_HEADER_SIZE,
                            signature->bits) != 0) {
    status = -2;
  }
  // Any failure frees s and returns with consumed still 0. Success records 34 + size/8 bytes, 162
  // at 1,024 bits.
  if (status != 0) {
    RkFreeSignature(signature);
    return status;
  }
  *consumed = RK_SIGNATURE_HEADER_SIZE + signature->bits / 8;
  return 0;
}

int RkFreeSignature(RkSignature* signature) {
  if (signature == nullptr) return -1;
  RkBigFree(&signature->value);
  *signature = RkSignature{};
  return 0;
}

int RkVerifySignature(RkDigest* digest, TimeValue* stamp, uint8_t* kind, uint8_t* flag,
                      const RkSignature* signature, const RkRSAKey* key) {
  if (digest == nullptr || stamp == nullptr || kind == nullptr || flag == nullptr ||
      signature == nullptr || key == nullptr) {
    return -1;
  }
  *digest = RkDigest{};
  *stamp = TimeValue{};
  *kind = 0;
  *flag = 0;
  // The minimum size also ensures size/8 - 1 is at least 63 bytes, so the 42-byte tail lies inside
  // the block.
  if (key->bits < RK_RSA_MIN_BITS || !KindFitsKey(signature->kind, key->keyType))
    return -1;
  if (signature->keyId != key->keyId || signature->validFrom != key->validFrom ||
      signature->bits != key->bits) {
    return -3;
  }
  const uint64_t size = key->bits / 8 - 1;
  auto* block = static_cast<uint8_t*>(MemAlloc(size, MEM_NORMAL));
  if (block == nullptr) return -2;
  int status = RecoverSignedBlock(block, signature, key);
  if (status == 0) {
    // For 1,024 bits the block is 127 bytes and the tail starts at 127 - 42 = 85; earlier bytes
    // are never read.
    const uint8_t* tail = block + size - RK_SIGNED_TAIL_SIZE;
    uint64_t seconds;
    LoadBE64(&seconds, tail);
    const auto signedAt = static_cast<int64_t>(seconds);
    // Both ends of the window are inclusive. The stamp is read as signed, so a value with its top
    // bit set compares as negative.
    if (signedAt < key->validFrom || signedAt > key->validUntil ||
        !RkSignatureKindAllowed(tail[8]) || !RkSignatureFlagAllowed(tail[9])) {
      status = -3;
    } else {
      *stamp = TimeValue{signedAt, 0};
      *kind = tail[8];
      *flag = tail[9];
      std::memcpy(digest->bytes, tail + 10, sizeof digest->bytes);
    }
  }
  MemFree(block);
  return status;
}
