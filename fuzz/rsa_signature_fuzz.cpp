// RkLoadSignature and RkVerifySignature on any key and signature block: the
// key blob comes first, the signature block right behind the bytes the key
// occupies. Whatever loads is verified, and the outcome is compared with
// the signed block recomputed by OpenSSL (s^e or s^d mod n): the code, the
// digest, the stamp, the kind and the flag, all cleared on a failure.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/rsa_input.h"
#include "integrity/rsa.h"

namespace {

struct Outcome {
  int status = 0;
  RkDigest digest{};
  TimeValue stamp{};
  uint8_t kind = 0;
  uint8_t flag = 0;
};

uint64_t BigEndian64(const uint8_t* p) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = value << 8 | p[i];
  return value;
}

// m = s^exponent mod n as OpenSSL computes it; zero for a modulus of zero.
void Recover(const RkSignature& signature, const RkRSAKey& key, fuzz::Big* m) {
  fuzz::Big s, n, e;
  std::vector<uint8_t> bytes(key.bits / 8 + 1);
  const auto toBig = [&bytes](const RkBigInt& from, fuzz::Big* to) {
    const auto width = static_cast<uint32_t>(8 * bytes.size());
    FUZZ_CHECK(RkBigToBytes(bytes.data(), &from, width, width) == 0);
    FUZZ_CHECK(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), to->n) != nullptr);
  };
  toBig(signature.value, &s);
  toBig(key.modulus, &n);
  if (key.keyType == RK_KEY_PUBLIC) {
    FUZZ_CHECK(BN_set_word(e.n, RK_RSA_PUBLIC_EXPONENT) == 1);
  } else {
    toBig(key.privateExponent, &e);
  }
  BN_zero(m->n);
  if (BN_is_zero(n.n)) return;
  BN_CTX* context = BN_CTX_new();
  FUZZ_CHECK(context != nullptr && BN_mod_exp(m->n, s.n, e.n, n.n, context) == 1);
  BN_CTX_free(context);
}

// The outcome the signature's contract gives for this key and signature.
Outcome Expected(const RkSignature& signature, const RkRSAKey& key) {
  Outcome expected;
  const bool kindFits =
      key.keyType == RK_KEY_PRIVATE
          ? signature.kind == 0
          : signature.kind != 0 && RkSignatureKindAllowed(signature.kind);
  if (key.bits < RK_RSA_MIN_BITS || !kindFits) {
    expected.status = -1;
    return expected;
  }
  if (signature.keyId != key.keyId || signature.validFrom != key.validFrom ||
      signature.bits != key.bits) {
    expected.status = -3;
    return expected;
  }
  fuzz::Big m;
  Recover(signature, key, &m);
  if (BN_num_bits(m.n) > static_cast<int>(key.bits - 8)) {
    expected.status = -2;
    return expected;
  }
  std::vector<uint8_t> block(key.bits / 8 - 1);
  BN_bn2binpad(m.n, block.data(), static_cast<int>(block.size()));
  const uint8_t* tail = block.data() + block.size() - RK_SIGNED_TAIL_SIZE;
  const auto signedAt = static_cast<int64_t>(BigEndian64(tail));
  if (signedAt < key.validFrom || signedAt > key.validUntil ||
      !RkSignatureKindAllowed(tail[8]) || !RkSignatureFlagAllowed(tail[9])) {
    expected.status = -3;
    return expected;
  }
  expected.stamp = TimeValue{signedAt, 0};
  expected.kind = tail[8];
  expected.flag = tail[9];
  std::memcpy(expected.digest.bytes, tail + 10, sizeof expected.digest.bytes);
  return expected;
}

void CheckVerification(const RkSignature& signature, const RkRSAKey& key) {
  Outcome got;
  std::memset(&got.digest, 0x77, sizeof got.digest);  // must be cleared on entry
  got.stamp = TimeValue{-1, ~uint64_t{0}};
  got.kind = got.flag = 0x77;
  got.status =
      RkVerifySignature(&got.digest, &got.stamp, &got.kind, &got.flag, &signature, &key);
  const Outcome expected = Expected(signature, key);
  FUZZ_CHECK(got.status == expected.status);
  FUZZ_CHECK(std::memcmp(&got.digest, &expected.digest, sizeof got.digest) == 0);
  FUZZ_CHECK(got.stamp.seconds == expected.stamp.seconds &&
             got.stamp.fraction == expected.stamp.fraction);
  FUZZ_CHECK(got.kind == expected.kind && got.flag == expected.flag);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::RsaInput input;
  if (!fuzz::SplitRsaInput(data, size, &input)) return 0;
  RkRSAKey key{};
  uint64_t keySize = 0;
  if (RkLoadKey(&key, &keySize, input.blob, input.length, input.decryptionKey) != 0) {
    keySize = 0;  // the whole input is then a signature block
  }
  // A copy of exactly the block's length, so that any read past it is caught.
  const std::vector<uint8_t> block(input.blob + keySize, input.blob + input.length);
  const uint8_t empty = 0;
  RkSignature signature{};
  uint64_t consumed = 0;
  const int loaded = RkLoadSignature(&signature, &consumed,
                                     block.empty() ? &empty : block.data(), block.size());
  if (loaded == 0) {
    FUZZ_CHECK(consumed == RK_SIGNATURE_HEADER_SIZE + signature.bits / 8 &&
               consumed <= block.size());
    if (key.keyType != 0) CheckVerification(signature, key);
  } else {
    FUZZ_CHECK(consumed == 0 && signature.value.words == nullptr);
  }
  RkFreeSignature(&signature);
  RkFreeKey(&key);
  return 0;
}
