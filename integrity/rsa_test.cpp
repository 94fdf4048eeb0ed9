/*
 * Tests the RSA key and signature loaders and the verifier against blobs and signatures built
 * independently with OpenSSL. One KeyPair per suite supplies the modulus, the private numbers and
 * signing. Helpers lay out headers, signed blocks and signature blocks byte by byte from the
 * format. Each test loads the public key afresh and checks loaded fields, refusals with their
 * status codes and cleared outputs on failure. One test checks that a cube-root forgery aimed at a
 * small exponent does not verify.
 */
#include "integrity/rsa.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

BnPtr NewBn() {
  return BnPtr(BN_new(), BN_free);
}

// Left-pads with zeros to exactly width bytes; a number wider than width fails the expectation.
Bytes Fixed(const BIGNUM* b, size_t width) {
  Bytes out(width);
  EXPECT_EQ(BN_bn2binpad(b, out.data(), static_cast<int>(width)),
            static_cast<int>(width));
  return out;
}

// Appends the low bytes of v, most significant first: PutBE(out, 1024, 4) appends 00 00 04 00.
void PutBE(Bytes& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void Append(Bytes& out, const Bytes& more) {
  out.insert(out.end(), more.begin(), more.end());
}

// A 1,024-bit key pair made by OpenSSL with exponent 65537, and blobs and
// signatures laid out by hand from the format, so that the loader is checked
// against an independent writer.
struct KeyPair {
  static constexpr uint32_t kBits = 1024;
  // Signed stamps of 150,000,000 and 160,000,000 fall inside this window.
  int64_t validFrom = 100'000'000;
  int64_t validUntil = 200'000'000;
  uint64_t keyId = 0x0123456789ABCDEF;
  Bytes n, d, numbers[5];  // numbers: p, q, d mod p-1, d mod q-1, q^-1 mod p
  // Kept as numbers for Sign and Power, and for the cube-root test's reduction modulo n.
  BnPtr bnN = NewBn(), bnD = NewBn();

  KeyPair() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    EVP_PKEY* pkey = nullptr;
    EXPECT_EQ(EVP_PKEY_keygen_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, kBits), 1);
    EXPECT_EQ(EVP_PKEY_generate(ctx, &pkey), 1);
    const char* names[] = {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2,
                           OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                           OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    BIGNUM* value = nullptr;
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &value);
    BN_copy(bnN.get(), value);
    // Each parameter is fetched into a fresh BIGNUM and freed with clearing once copied or written
    // out. value is reset to nullptr so that the next fetch allocates again.
    BN_clear_free(value);
    value = nullptr;
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_D, &value);
    BN_copy(bnD.get(), value);
    BN_clear_free(value);
    // d is padded to the full 128 bytes and the five numbers to 64, matching the blob's fixed
    // widths.
    n = Fixed(bnN.get(), kBits / 8);
    d = Fixed(bnD.get(), kBits / 8);
    for (int i = 0; i < 5; ++i) {
      value = nullptr;
      EVP_PKEY_get_bn_param(pkey, names[i], &value);
      numbers[i] = Fixed(value, kBits / 16);
      BN_clear_free(value);
    }
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(ctx);
  }

  // Builds the 48-byte header. A name of 16 or more characters is cut to 16 with no terminator.
  Bytes Header(uint16_t type, const char* name = "test key") const {
    Bytes out;
    PutBE(out, type, 2);
    PutBE(out, 0, 2);
    PutBE(out, kBits, 4);
    PutBE(out, static_cast<uint64_t>(validFrom), 8);
    PutBE(out, keyId, 8);
    PutBE(out, static_cast<uint64_t>(validUntil), 8);
    Bytes field(16, 0);
    std::memcpy(field.data(), name, std::min<size_t>(16, std::strlen(name)));
    Append(out, field);
    return out;
  }

  // 48 + 128 = 176 bytes.
  Bytes PublicBlob() const {
    Bytes out = Header(RK_KEY_PUBLIC);
    Append(out, n);
    return out;
  }

  Bytes PrivateBlob(const uint8_t aesKey[32]) const {
    // The plaintext is d followed by the five numbers: 128 + 5 * 64 = 448 bytes, which is 28 AES
    // blocks.
    Bytes plain = d;
    for (const auto& number : numbers) Append(plain, number);
    Bytes cipher(plain.size());
    int len = 0;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, EVP_aes_256_ecb(), nullptr, aesKey, nullptr);
    // With padding off, ECB output has exactly the input's length, which the check below confirms,
    // so no final call is needed.
    EVP_CIPHER_CTX_set_padding(c, 0);
    EXPECT_EQ(EVP_EncryptUpdate(c, cipher.data(), &len, plain.data(),
                                static_cast<int>(plain.size())),
              1);
    EXPECT_EQ(len, static_cast<int>(plain.size()));
    EVP_CIPHER_CTX_free(c);
    RkHash hash{};
    RkDigest crc;
    // The CRC covers the plaintext, not the ciphertext.
    EXPECT_EQ(RkHashBegin(&hash, RkHashCRC32), 0);
    EXPECT_EQ(RkHashUpdate(&hash, plain.data(), plain.size()), 0);
    EXPECT_EQ(RkHashEnd(&crc, &hash), 0);

    // In all, 176 + 448 + 16 + 4 = 644 bytes.
    Bytes out = Header(RK_KEY_PRIVATE);
    Append(out, n);
    Append(out, cipher);
    Append(out, Bytes(16, 0x5A));  // initialisation vector, unused by ECB
    Append(out, Bytes(crc.bytes, crc.bytes + 4));
    return out;
  }

  // s = m^exponent mod n with OpenSSL, as size/8 bytes.
  Bytes Power(const Bytes& m, const BIGNUM* exponent) const {
    BnPtr bm = NewBn(), s = NewBn();
    BN_bin2bn(m.data(), static_cast<int>(m.size()), bm.get());
    BN_CTX* ctx = BN_CTX_new();
    BN_mod_exp(s.get(), bm.get(), exponent, bnN.get(), ctx);
    BN_CTX_free(ctx);
    return Fixed(s.get(), kBits / 8);
  }

  // m^d mod n, so verifying with the public exponent recovers m.
  Bytes Sign(const Bytes& m) const { return Power(m, bnD.get()); }
};

// The last 42 bytes of a signed block.
Bytes Tail(int64_t stamp, uint8_t kind, uint8_t flag, const RkDigest& digest) {
  Bytes out;
  PutBE(out, static_cast<uint64_t>(stamp), 8);
  out.push_back(kind);
  out.push_back(flag);
  Append(out, Bytes(digest.bytes, digest.bytes + 32));
  return out;
}

// A signed block of size/8 bytes: prefix bytes, then the tail.
Bytes Block(const Bytes& tail, uint8_t top = 0, uint8_t fill = 0xFF) {
  // 128 - 42 = 86 prefix bytes. A zero top byte keeps m below n and inside the size - 8 bits the
  // verifier accepts.
  Bytes m(KeyPair::kBits / 8 - tail.size(), fill);
  m[0] = top;
  Append(m, tail);
  return m;
}

// A keyId of 0 means the pair's own. The result is 34 + 128 = 162 bytes for a 128-byte s.
Bytes SignatureBlock(const KeyPair& k, const Bytes& s, uint8_t kind = 5,
                     uint8_t flag = 0xCC, uint64_t keyId = 0) {
  Bytes out;
  PutBE(out, RK_SIGNATURE_BLOCK, 2);
  PutBE(out, 0, 2);
  PutBE(out, KeyPair::kBits, 4);
  PutBE(out, static_cast<uint64_t>(k.validFrom), 8);
  PutBE(out, keyId != 0 ? keyId : k.keyId, 8);
  PutBE(out, 0xFEEDFACE, 8);  // not examined
  out.push_back(kind);
  out.push_back(flag);
  Append(out, s);
  return out;
}

RkDigest SampleDigest() {
  RkDigest digest;
  // A fixed pattern: byte 0 is 3, byte 1 is 0x14, and byte 31 is 0x11 * 31 + 3 = 530, stored as
  // 0x12.
  for (int i = 0; i < 32; ++i) digest.bytes[i] = static_cast<uint8_t>(0x11 * i + 3);
  return digest;
}

struct Outcome {
  int status;
  RkDigest digest;
  TimeValue stamp;
  uint8_t kind, flag;
};

class RsaTest : public ::testing::Test {
 protected:
  // One key pair, shared by every test in the suite.
  static void SetUpTestSuite() { pair_ = new KeyPair(); }
  static void TearDownTestSuite() { delete pair_; }

  // Each test gets the public key freshly loaded, and its size of 48 + 128 bytes is checked.
  void SetUp() override {
    uint64_t consumed = 0;
    const Bytes blob = pair_->PublicBlob();
    ASSERT_EQ(RkLoadKey(&publicKey_, &consumed, blob.data(), blob.size(), nullptr), 0);
    ASSERT_EQ(consumed, 176u);
  }
  void TearDown() override { RkFreeKey(&publicKey_); }

  // Fails the test if the block does not load to 162 bytes. The verifier's status and outputs come
  // back for the caller to check.
  Outcome Verify(const Bytes& block, const RkRSAKey& key) {
    RkSignature signature{};
    uint64_t consumed = 0;
    Outcome o{};
    EXPECT_EQ(RkLoadSignature(&signature, &consumed, block.data(), block.size()), 0);
    EXPECT_EQ(consumed, 162u);
    o.status = RkVerifySignature(&o.digest, &o.stamp, &o.kind, &o.flag, &signature, &key);
    RkFreeSignature(&signature);
    return o;
  }

  // Signs m with d and verifies it with the public key.
  Outcome VerifySigned(const Bytes& m) {
    return Verify(SignatureBlock(*pair_, pair_->Sign(m)), publicKey_);
  }

  static KeyPair* pair_;
  RkRSAKey publicKey_{};
};

KeyPair* RsaTest::pair_ = nullptr;

TEST_F(RsaTest, PublicBlobLoadsItsFields) {
  EXPECT_EQ(publicKey_.keyType, RK_KEY_PUBLIC);
  EXPECT_EQ(publicKey_.bits, 1024u);
  EXPECT_EQ(publicKey_.validFrom, pair_->validFrom);
  EXPECT_EQ(publicKey_.validUntil, pair_->validUntil);
  EXPECT_EQ(publicKey_.keyId, pair_->keyId);
  EXPECT_STREQ(publicKey_.name, "test key");
  uint8_t n[128];
  ASSERT_EQ(RkBigToBytes(n, &publicKey_.modulus, 1024, 1024), 0);
  EXPECT_EQ(Bytes(n, n + 128), pair_->n);
  // A public key leaves the private exponent empty.
  EXPECT_EQ(publicKey_.privateExponent.length, 0u);
}

TEST_F(RsaTest, NameWithoutTerminatorStaysEmpty) {
  // Sixteen characters fill the name field with no NUL, so the loader keeps an empty name.
  Bytes blob = pair_->Header(RK_KEY_PUBLIC, "sixteen-bytes-xx");
  Append(blob, pair_->n);
  RkRSAKey key{};
  uint64_t consumed = 0;
  ASSERT_EQ(RkLoadKey(&key, &consumed, blob.data(), blob.size(), nullptr), 0);
  EXPECT_STREQ(key.name, "");
  RkFreeKey(&key);
}

TEST_F(RsaTest, PrivateBlobDecryptsAndChecksItsNumbers) {
  uint8_t aesKey[32];
  RAND_bytes(aesKey, sizeof aesKey);
  const Bytes blob = pair_->PrivateBlob(aesKey);
  // 48 + 128 + 448 + 16 + 4 bytes.
  ASSERT_EQ(blob.size(), 644u);
  RkRSAKey key{};
  uint64_t consumed = 0;
  ASSERT_EQ(RkLoadKey(&key, &consumed, blob.data(), blob.size(), aesKey), 0);
  EXPECT_EQ(consumed, 644u);
  EXPECT_EQ(key.keyType, RK_KEY_PRIVATE);
  uint8_t out[128];
  ASSERT_EQ(RkBigToBytes(out, &key.privateExponent, 1024, 1024), 0);
  EXPECT_EQ(Bytes(out, out + 128), pair_->d);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(RkBigToBytes(out, &key.privateNumbers[i], 512, 512), 0);
    EXPECT_EQ(Bytes(out, out + 64), pair_->numbers[i]) << i;
  }
  ASSERT_EQ(RkFreeKey(&key), 0);
  // After RkFreeKey every byte of the record must be zero.
  const RkRSAKey zero{};
  EXPECT_EQ(0, std::memcmp(&key, &zero, sizeof key));
}

TEST_F(RsaTest, PrivateBlobRefusals) {
  uint8_t aesKey[32] = {1, 2, 3};
  const Bytes good = pair_->PrivateBlob(aesKey);
  uint8_t wrongKey[32] = {1, 2, 4};
  struct Case {
    const char* what;
    size_t flip;  // offset of a byte to change, or 0 for none
    const uint8_t* key;
    size_t length;
    int expected;
  };
  // The ciphertext spans 176 .. 623, so offset 476 is inside it, and the CRC spans 640 .. 643. A
  // changed ciphertext byte garbles its 16-byte block under ECB, which the CRC then catches, as it
  // catches a wrong key. A missing key is refused before the length is checked.
  const Case cases[] = {
      {"wrong decryption key", 0, wrongKey, good.size(), -5},
      {"damaged ciphertext", 176 + 300, aesKey, good.size(), -5},
      {"damaged check value", 642, aesKey, good.size(), -5},
      {"no decryption key", 0, nullptr, good.size(), -1},
      {"one byte short", 0, aesKey, good.size() - 1, -3},
  };
  // After each refusal consumed is back to 0 and no number is left loaded.
  for (const auto& c : cases) {
    Bytes blob = good;
    if (c.flip != 0) blob[c.flip] ^= 0x40;
    RkRSAKey key{};
    uint64_t consumed = 99;
    EXPECT_EQ(RkLoadKey(&key, &consumed, blob.data(), c.length, c.key), c.expected)
        << c.what;
    EXPECT_EQ(consumed, 0u) << c.what;
    EXPECT_EQ(key.privateExponent.length, 0u) << c.what;
    EXPECT_EQ(key.modulus.length, 0u) << c.what;
  }
}

// Bytes to overwrite in a good block: offset and new value.
using Patches = std::vector<std::pair<size_t, uint8_t>>;

Bytes Patched(Bytes block, const Patches& patches) {
  for (auto [at, value] : patches) block[at] = value;
  return block;
}

TEST_F(RsaTest, MalformedPublicBlobs) {
  const Bytes good = pair_->PublicBlob();
  struct Case {
    const char* what;
    Patches patches;
    size_t length;
    int expected;
  };
  // Offsets 1, 3 and 6-7 are the low bytes of type, reserved and size. 0x0100 is 256 bits, below
  // the minimum, and 0x0408 is 1,032, which leaves 8 over a multiple of 16. A length of 47 cuts
  // into the 48-byte header.
  const Case cases[] = {
      {"type 7", {{1, 7}}, 176, -3},
      {"reserved set", {{3, 1}}, 176, -3},
      {"256 bits", {{6, 0x01}, {7, 0x00}}, 176, -3},
      {"1,032 bits: not whole 16 bits", {{6, 0x04}, {7, 0x08}}, 176, -3},
      {"one byte short", {}, 175, -3},
      {"header cut", {}, 47, -3},
  };
  for (const auto& c : cases) {
    const Bytes blob = Patched(good, c.patches);
    RkRSAKey key{};
    uint64_t consumed = 99;
    EXPECT_EQ(RkLoadKey(&key, &consumed, blob.data(), c.length, nullptr), c.expected)
        << c.what;
    EXPECT_EQ(consumed, 0u);
  }
  RkRSAKey key{};
  uint64_t consumed = 0;
  EXPECT_EQ(RkLoadKey(nullptr, &consumed, good.data(), good.size(), nullptr), -1);
  EXPECT_EQ(RkLoadKey(&key, nullptr, good.data(), good.size(), nullptr), -1);
  EXPECT_EQ(RkLoadKey(&key, &consumed, nullptr, good.size(), nullptr), -1);
}

TEST_F(RsaTest, ValidSignatureYieldsItsSignedBlock) {
  const RkDigest digest = SampleDigest();
  // Both allowed flags verify, and the stamp's fraction comes back 0.
  for (uint8_t flag : {RK_SIGNATURE_FLAG_CC, RK_SIGNATURE_FLAG_33}) {
    const Outcome o = VerifySigned(Block(Tail(150'000'000, 5, flag, digest)));
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(0, std::memcmp(o.digest.bytes, digest.bytes, 32));
    EXPECT_EQ(o.stamp.seconds, 150'000'000);
    EXPECT_EQ(o.stamp.fraction, 0u);
    EXPECT_EQ(o.kind, 5);
    EXPECT_EQ(o.flag, flag);
  }
}

TEST_F(RsaTest, StampWindowIsInclusive) {
  const RkDigest digest = SampleDigest();
  struct Case {
    int64_t stamp;
    int expected;
  };
  // validFrom and validUntil themselves pass, one second outside either fails, and -1 lies before
  // validFrom.
  const Case cases[] = {{pair_->validFrom, 0},
                        {pair_->validUntil, 0},
                        {pair_->validFrom - 1, -3},
                        {pair_->validUntil + 1, -3},
                        {-1, -3}};
  for (const auto& c : cases) {
    const Outcome o = VerifySigned(Block(Tail(c.stamp, 5, 0xCC, digest)));
    EXPECT_EQ(o.status, c.expected) << c.stamp;
    if (o.status != 0) {
      EXPECT_EQ(o.kind, 0) << "outputs cleared on failure";
    }
  }
}

TEST_F(RsaTest, SignedBlockChecks) {
  const RkDigest digest = SampleDigest();
  const Bytes tail = Tail(150'000'000, 5, 0xCC, digest);
  struct Case {
    const char* what;
    Bytes m;
    int expected;
  };
  // With top byte 0x01 and the 0xFF fill, m is at least 2^1016. That is too long for the 1,016
  // bits the verifier writes, yet below the 1,024-bit n, so the result is -2. The other two cases
  // pass every header check and fail only on the kind or flag inside the signed block.
  const Case cases[] = {
      {"top byte not zero", Block(tail, 0x01), -2},
      {"kind 7 in the block", Block(Tail(150'000'000, 7, 0xCC, digest)), -3},
      {"flag 0x34 in the block", Block(Tail(150'000'000, 5, 0x34, digest)), -3},
  };
  for (const auto& c : cases) EXPECT_EQ(VerifySigned(c.m).status, c.expected) << c.what;
}

TEST_F(RsaTest, BytesBeforeTheTailDoNotMatter) {
  const Bytes tail = Tail(160'000'000, 9, 0x33, SampleDigest());
  const Outcome zeros = VerifySigned(Block(tail, 0, 0x00));
  const Outcome pattern = VerifySigned(Block(tail, 0, 0xA7));
  Bytes random = Block(tail);
  // Random bytes fill offsets 1 .. 85, keeping the zero top byte and the tail.
  RAND_bytes(random.data() + 1, static_cast<int>(random.size() - 1 - tail.size()));
  const Outcome noise = VerifySigned(random);
  for (const Outcome* o : {&zeros, &pattern, &noise}) {
    ASSERT_EQ(o->status, 0);
    EXPECT_EQ(0, std::memcmp(o->digest.bytes, zeros.digest.bytes, 32));
    EXPECT_EQ(o->stamp.seconds, 160'000'000);
    EXPECT_EQ(o->kind, 9);
    EXPECT_EQ(o->flag, 0x33);
  }
}

TEST_F(RsaTest, SignatureOfAnotherKeyIsRefused) {
  const Bytes s = pair_->Sign(Block(Tail(150'000'000, 5, 0xCC, SampleDigest())));
  // A keyId of 0x1111 differs from the key's.
  EXPECT_EQ(Verify(SignatureBlock(*pair_, s, 5, 0xCC, 0x1111), publicKey_).status, -3);
  Bytes otherStart = SignatureBlock(*pair_, s);
  // Byte 15 is the last of validFrom's eight bytes at 8 .. 15.
  otherStart[15] ^= 1;  // validFrom
  EXPECT_EQ(Verify(otherStart, publicKey_).status, -3);
}

TEST_F(RsaTest, KindMustSuitTheKeyType) {
  // The signed block itself carries kind 0, which the allowed set includes.
  const Bytes m = Block(Tail(150'000'000, 0, 0xCC, SampleDigest()));
  // With a public key a kind-0 signature block is refused before arithmetic.
  EXPECT_EQ(Verify(SignatureBlock(*pair_, pair_->Sign(m), 0), publicKey_).status, -1);

  // A private key recovers m = s^d: the "signature" is m^e.
  uint8_t aesKey[32] = {9};
  const Bytes blob = pair_->PrivateBlob(aesKey);
  RkRSAKey privateKey{};
  uint64_t consumed = 0;
  ASSERT_EQ(RkLoadKey(&privateKey, &consumed, blob.data(), blob.size(), aesKey), 0);
  BnPtr e = NewBn();
  BN_set_word(e.get(), 65537);
  // s = m^e, so the private key's s^d gives back m. With a private key, kind 5 in the header is
  // refused with -1 before any arithmetic, while kind 0 succeeds.
  const Bytes s = pair_->Power(m, e.get());
  EXPECT_EQ(Verify(SignatureBlock(*pair_, s, 5), privateKey).status, -1);
  const Outcome o = Verify(SignatureBlock(*pair_, s, 0), privateKey);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.kind, 0);
  RkFreeKey(&privateKey);
}

TEST_F(RsaTest, MalformedSignatureBlocks) {
  const Bytes good = SignatureBlock(*pair_, Bytes(128, 0x42));
  struct Case {
    const char* what;
    Patches patches;
    size_t length;
    int expected;
  };
  // Offsets 1 and 2 touch block type and reserved, and 32 and 33 kind and flag. A short block or a
  // cut header gives -1 here, not -3.
  const Case cases[] = {
      {"block type 81", {{1, 81}}, 162, -3},
      {"reserved set", {{2, 1}}, 162, -3},
      {"kind 7", {{32, 7}}, 162, -3},
      {"flag 0x34", {{33, 0x34}}, 162, -3},
      {"256 bits", {{6, 0x01}, {7, 0x00}}, 162, -3},
      {"one byte short", {}, 161, -1},
      {"header cut", {}, 33, -1},
  };
  for (const auto& c : cases) {
    const Bytes block = Patched(good, c.patches);
    RkSignature signature{};
    uint64_t consumed = 99;
    EXPECT_EQ(RkLoadSignature(&signature, &consumed, block.data(), c.length), c.expected)
        << c.what;
    EXPECT_EQ(consumed, 0u);
    // A refused block leaves s empty.
    EXPECT_EQ(signature.value.length, 0u);
  }
}

TEST_F(RsaTest, SignatureOfADifferentSizeIsRefused) {
  Bytes block = SignatureBlock(*pair_, Bytes(128, 0x42));
  // Byte 6 turns size 0x0400 into 0x0800. 128 more bytes make the 34 + 256 a 2,048-bit block
  // needs, so it loads, and only the size comparison with the key refuses it.
  block[6] = 0x08;  // 2,048 bits
  Append(block, Bytes(128, 0x42));
  RkSignature signature{};
  uint64_t consumed = 0;
  ASSERT_EQ(RkLoadSignature(&signature, &consumed, block.data(), block.size()), 0);
  Outcome o{};
  EXPECT_EQ(
      RkVerifySignature(&o.digest, &o.stamp, &o.kind, &o.flag, &signature, &publicKey_),
      -3);
  RkFreeSignature(&signature);
}

// With exponent 3 a forger needs no key: the cube root of the wanted tail
// modulo 2^336 gives s with s^3 < n, so s^3 mod n ends in exactly that tail.
// The built-in exponent makes such an s worthless.
TEST_F(RsaTest, CubeRootForgeryIsRefused) {
  RkDigest digest = SampleDigest();
  // 0x12 becomes 0x13, making the 336-bit target odd.
  digest.bytes[31] |= 1;  // an odd tail has a cube root modulo 2^336
  const Bytes tail = Tail(150'000'000, 5, 0xCC, digest);
  BnPtr target = NewBn(), s = NewBn(), cube = NewBn(), three = NewBn();
  BN_bin2bn(tail.data(), static_cast<int>(tail.size()), target.get());
  BN_set_word(three.get(), 3);
  BN_CTX* ctx = BN_CTX_new();
  // s = 1 already agrees with the target modulo 2 because the target is odd.
  BN_one(s.get());
  for (int bit = 1; bit < 336; ++bit) {  // Hensel lifting, one bit at a time
    BN_exp(cube.get(), s.get(), three.get(), ctx);
    BN_sub(cube.get(), cube.get(), target.get());
    // For odd s, adding 2^bit changes s^3 by 3 * s^2 * 2^bit, which flips that bit and no lower
    // one, so the difference's bit decides whether to add it. While s^3 is below the target the
    // difference is negative, but its magnitude has the same bit there because all lower bits are
    // zero.
    if (BN_is_bit_set(cube.get(), bit)) BN_set_bit(s.get(), bit);
  }
  BN_mod_exp(cube.get(), s.get(), three.get(), pair_->bnN.get(), ctx);
  BN_CTX_free(ctx);
  // s is below 2^336, so s^3 has at most 1,008 bits and is never reduced by n.
  ASSERT_LT(BN_num_bits(cube.get()), 1016) << "s^3 stays below n";
  // 127 bytes is what the verifier would recover from a 1,024-bit key with exponent 3, and its
  // last 42 bytes are the wanted tail.
  const Bytes forgedBlock = Fixed(cube.get(), 127);
  ASSERT_EQ(Bytes(forgedBlock.end() - 42, forgedBlock.end()), tail)
      << "the fixture is a working forgery against exponent 3";

  const Outcome o = Verify(SignatureBlock(*pair_, Fixed(s.get(), 128)), publicKey_);
  // Under exponent 65537 the same s yields an unrelated block, and the digest cleared on failure
  // differs from the target.
  EXPECT_NE(o.status, 0);
  EXPECT_NE(0, std::memcmp(o.digest.bytes, digest.bytes, 32));
}

TEST_F(RsaTest, MissingArguments) {
  RkSignature signature{};
  Outcome o{};
  uint64_t consumed = 0;
  const Bytes block = SignatureBlock(*pair_, Bytes(128, 1));
  EXPECT_EQ(RkLoadSignature(nullptr, &consumed, block.data(), block.size()), -1);
  EXPECT_EQ(RkLoadSignature(&signature, nullptr, block.data(), block.size()), -1);
  EXPECT_EQ(RkLoadSignature(&signature, &consumed, nullptr, block.size()), -1);
  ASSERT_EQ(RkLoadSignature(&signature, &consumed, block.data(), block.size()), 0);
  EXPECT_EQ(
      RkVerifySignature(nullptr, &o.stamp, &o.kind, &o.flag, &signature, &publicKey_),
      -1);
  EXPECT_EQ(
      RkVerifySignature(&o.digest, &o.stamp, &o.kind, &o.flag, nullptr, &publicKey_), -1);
  EXPECT_EQ(RkVerifySignature(&o.digest, &o.stamp, &o.kind, &o.flag, &signature, nullptr),
            -1);
  // A copy with a size below the minimum is refused with -1 before the kind or key fields are
  // compared.
  RkRSAKey small = publicKey_;
  small.bits = 256;
  EXPECT_EQ(RkVerifySignature(&o.digest, &o.stamp, &o.kind, &o.flag, &signature, &small),
            -1);
  RkFreeSignature(&signature);
  EXPECT_EQ(RkFreeKey(nullptr), -1);
  EXPECT_EQ(RkFreeSignature(nullptr), -1);
}

}  // namespace
