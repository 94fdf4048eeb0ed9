/*
 * Tests core bundles end to end: the fixture makes a bundle from a fixed sample executable with a
 * suite-wide test key, writes it into a scratch folder and runs CheckCoreBundle on it. One test
 * reads the layout back with libbz2 and OpenSSL alone, one walks a table of altered bundles and
 * keys through the checker and its messages, one covers the report, and the last shows that
 * signing refuses expired stamps, public keys and a damaged exponent. Offsets are literal numbers:
 * a 512-byte header with data length at 16 and signature length at 24, the compressed data, then a
 * 162-byte signature block.
 */
#include <bzlib.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cores/bundle/bundle_check.h"
#include "cores/bundle/bundle_format.h"
#include "integrity/bigint.h"
#include "runtime/bytes.h"
#include "testsupport/files.h"
#include "testsupport/scratch_folder.h"
#include "tools/bundle/bundle_write.h"
#include "tools/bundle/test_key.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads width bytes from at as a big-endian number; bytes 00 00 01 00 with width 4 give 256.
uint64_t BE(const Bytes& b, size_t at, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = v << 8 | b[at + i];
  return v;
}

// Writes v into the eight bytes from at, most significant byte first.
void PutBE64(Bytes& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

// Something like an executable: runs of repeated bytes and noise.
Bytes SampleExecutable(size_t size) {
  // A fixed seed gives every run the same bytes. Each step appends one byte value once on an odd
  // draw, or 1 to 40 times on an even one, so the sample compresses partly.
  std::mt19937 rng(5);
  Bytes out;
  while (out.size() < size) {
    const uint8_t b = static_cast<uint8_t>(rng());
    out.insert(out.end(), rng() % 2 ? 1 : 1 + rng() % 40, b);
  }
  // The last run may overshoot, so the result is cut to exactly size.
  out.resize(size);
  return out;
}

class BundleTest : public ::testing::Test {
 protected:
  // Keys are made once per suite and shared by every test; other_ serves only as the wrong key.
  static void SetUpTestSuite() {
    key_ = new TestKey(0x1111);
    other_ = new TestKey(0x2222);
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
  }
  void SetUp() override {
    executable_ = SampleExecutable(300000);
    // 30 seconds inside the key's window, so signing at stamp_ is accepted.
    stamp_ = key_->identity.validFrom + 30;
    ASSERT_EQ(MakeCoreBundle(&bundle_, executable_.data(), executable_.size(),
                             &key_->privateKey, stamp_),
              0);
  }
  std::string Path() const { return dir_ / "Core_7a.tvx"; }

  // Every check rewrites the same file, so each case replaces the one before.
  BundleCheckOutcome Check(const Bytes& bundle, const Bytes& keyBlob) {
    testsupport::WriteWholeFile(Path(), bundle);
    return CheckCoreBundle(Path().c_str(), keyBlob.data(), keyBlob.size(), nullptr);
  }

  // A bundle over the same data whose signed block carries kind and flag.
  Bytes SignedAs(uint8_t kind, uint8_t flag) {
    // Keeps header and data and re-signs a hand-built m that is zero except its 42-byte tail.
    // Unlike SignedBlock's m it has no 00 01 FF filling, and the leading zero bytes keep it below
    // a 1024-bit modulus.
    const uint64_t dataLength = BE(bundle_, 16, 8);
    Bytes out(bundle_.begin(), bundle_.begin() + 512 + dataLength);
    RkHash hash{};
    RkDigest digest;
    RkHashBegin(&hash, RkHashMD5SHA1);
    RkHashUpdate(&hash, out.data() + 512, dataLength);
    RkHashEnd(&digest, &hash);
    Bytes m(128, 0);
    PutBE64(m, 86, static_cast<uint64_t>(stamp_));
    m[94] = kind;
    m[95] = flag;
    std::memcpy(m.data() + 96, digest.bytes, 32);
    RkBigInt message{}, s{};
    EXPECT_EQ(RkBigFromBytes(&message, m.data(), 1024), 0);
    EXPECT_EQ(RkBigModExp(&s, &message, &key_->privateKey.privateExponent,
                          &key_->privateKey.modulus),
              0);
    Bytes block(bundle_.begin() + 512 + dataLength, bundle_.end());
    block[32] = kind == 0 ? 5 : kind;  // the block header's kind must suit a public key
    // The new signature replaces the old one after the 34-byte block header.
    EXPECT_EQ(RkBigToBytes(block.data() + 34, &s, 1024, 1024), 0);
    RkBigFree(&message);
    RkBigFree(&s);
    out.insert(out.end(), block.begin(), block.end());
    return out;
  }

  static TestKey* key_;
  static TestKey* other_;
  const testsupport::ScratchFolder dir_{"tvx-bundle-check"};
  Bytes executable_, bundle_;
  int64_t stamp_ = 0;
};

TestKey* BundleTest::key_ = nullptr;
TestKey* BundleTest::other_ = nullptr;

// The layout read back with libbz2 and OpenSSL alone.
TEST_F(BundleTest, LayoutReadsBackWithIndependentTools) {
  ASSERT_GE(bundle_.size(), 512u);
  EXPECT_EQ(BE(bundle_, 0, 4), 0xDEAF0FADu);
  // Spot checks that header bytes outside the magic and the two lengths stay zero.
  for (size_t i : {4, 8, 12, 32, 100, 511}) EXPECT_EQ(bundle_[i], 0) << i;
  const uint64_t dataLength = BE(bundle_, 16, 8);
  const uint64_t signatureLength = BE(bundle_, 24, 8);
  // 162 bytes: the 34-byte block header plus 128 signature bytes for a 1024-bit key.
  ASSERT_EQ(signatureLength, 162u);
  ASSERT_EQ(bundle_.size(), 512 + dataLength + signatureLength);

  // One byte of spare room, so a stream that unpacks to more than the executable fails or shows a
  // size mismatch instead of passing.
  Bytes unpacked(executable_.size() + 1);
  auto unpackedLength = static_cast<unsigned>(unpacked.size());
  ASSERT_EQ(BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(unpacked.data()),
                                       &unpackedLength,
                                       reinterpret_cast<char*>(bundle_.data() + 512),
                                       static_cast<unsigned>(dataLength), 0, 0),
            BZ_OK);
  unpacked.resize(unpackedLength);
  EXPECT_EQ(unpacked, executable_);

  const size_t sig = 512 + dataLength;
  // Block header: type, two zero bytes, key bits, validFrom and key id, then kind and flag at 32
  // and 33.
  EXPECT_EQ(BE(bundle_, sig, 2), 80u);
  EXPECT_EQ(BE(bundle_, sig + 2, 2), 0u);
  EXPECT_EQ(BE(bundle_, sig + 4, 4), 1024u);
  EXPECT_EQ(BE(bundle_, sig + 8, 8), static_cast<uint64_t>(key_->identity.validFrom));
  EXPECT_EQ(BE(bundle_, sig + 16, 8), 0x1111u);
  EXPECT_EQ(bundle_[sig + 32], 5);
  EXPECT_EQ(bundle_[sig + 33], 0xCC);

  // Recovers m as s raised to 65537 mod n with OpenSSL, bypassing the project's own big-number
  // code.
  BIGNUM* s = BN_bin2bn(bundle_.data() + sig + 34, 128, nullptr);
  BIGNUM* n = BN_bin2bn(key_->modulus.data(), 128, nullptr);
  BIGNUM* e = BN_new();
  BIGNUM* m = BN_new();
  BN_set_word(e, 65537);
  BN_CTX* ctx = BN_CTX_new();
  ASSERT_EQ(BN_mod_exp(m, s, e, n, ctx), 1);
  Bytes block(128);
  ASSERT_EQ(BN_bn2binpad(m, block.data(), 128), 128);
  BN_CTX_free(ctx);
  for (BIGNUM* b : {s, n, e, m}) BN_free(b);

  EXPECT_EQ(block[0], 0);
  EXPECT_EQ(BE(block, 86, 8), static_cast<uint64_t>(stamp_));
  EXPECT_EQ(block[94], 5);
  EXPECT_EQ(block[95], 0xCC);
  uint8_t md5[16], sha1[20];
  unsigned length = 0;
  EVP_Digest(bundle_.data() + 512, dataLength, md5, &length, EVP_md5(), nullptr);
  EVP_Digest(bundle_.data() + 512, dataLength, sha1, &length, EVP_sha1(), nullptr);
  EXPECT_EQ(0, std::memcmp(block.data() + 96, md5, 16));
  // Bytes 96 to 111 are MD5 and 112 to 127 the first 16 of SHA-1's 20 bytes, so the 32-byte digest
  // is MD5 followed by truncated SHA-1.
  EXPECT_EQ(0, std::memcmp(block.data() + 112, sha1, 16));
}

TEST_F(BundleTest, CheckOutcomes) {
  const uint64_t dataLength = BE(bundle_, 16, 8);
  Bytes badMagic = bundle_;
  badMagic[3] ^= 1;
  Bytes changedData = bundle_;
  // Flips one bit in the middle of the compressed data, leaving the signature untouched.
  changedData[512 + dataLength / 2] ^= 0x10;
  Bytes hugeSignature = bundle_;
  PutBE64(hugeSignature, 24, 0x7FFFFFFFFFFFFFFF);
  Bytes hugeData = bundle_;
  // 512 plus this length passes 2^64 and wraps to 256, so the case catches a bounds check done by
  // plain addition.
  PutBE64(hugeData, 16, 0xFFFFFFFFFFFFFF00);
  // Cutting 62 of 162 bytes leaves a 100-byte block and the length field is set to match, so only
  // the block's own size is wrong.
  Bytes shortSignature(bundle_.begin(), bundle_.end() - 62);  // 100-byte block
  PutBE64(shortSignature, 24, 100);
  Bytes damagedKey = key_->publicBlob;
  // Altering byte 1 of the public blob makes it fail to load.
  damagedKey[1] = 9;

  struct Case {
    const char* what;
    Bytes bundle;
    const Bytes* key;
    BundleCheckOutcome expected;
    const char* message;
  };
  // Each case names its expected outcome and exact message. The last three re-sign the same data:
  // the checker judges kind and flag from the signed block, and a block without the 00 01 FF
  // filling still passes.
  const Case cases[] = {
      {"genuine", bundle_, &key_->publicBlob, BUNDLE_VALID, "Signature is VALID\n"},
      {"magic", badMagic, &key_->publicBlob, BUNDLE_BAD_MAGIC,
       "Bad file format for downloaded core bundle.\n"},
      {"short header", Bytes(bundle_.begin(), bundle_.begin() + 511), &key_->publicBlob,
       BUNDLE_SHORT_HEADER, "Could not read compressed core for verification.\n"},
      {"data changed", changedData, &key_->publicBlob, BUNDLE_NOT_VALID,
       "Signature is _NOT_ valid on given file.\n"},
      {"signature length beyond the file", hugeSignature, &key_->publicBlob,
       BUNDLE_SHORT_SIGNATURE, "Error reading signature from downloaded core file.\n"},
      {"data length beyond the file", hugeData, &key_->publicBlob, BUNDLE_SHORT_SIGNATURE,
       "Error reading signature from downloaded core file.\n"},
      {"signature block shorter than the key", shortSignature, &key_->publicBlob,
       BUNDLE_BAD_SIGNATURE, "Invalid signature in downloaded core file.\n"},
      {"another key's bundle", bundle_, &other_->publicBlob, BUNDLE_UNDECODABLE,
       "Unable to decode signature from downloaded core file.\n"},
      {"damaged key blob", bundle_, &damagedKey, BUNDLE_BAD_KEY,
       "Fatal: Could not load public key.\n"},
      {"kind 6", SignedAs(6, 0xCC), &key_->publicBlob, BUNDLE_NOT_VALID,
       "Signature is _NOT_ valid on given file.\n"},
      {"flag 0x33", SignedAs(5, 0x33), &key_->publicBlob, BUNDLE_NOT_VALID,
       "Signature is _NOT_ valid on given file.\n"},
      {"resigned as kind 5 and flag 0xCC", SignedAs(5, 0xCC), &key_->publicBlob,
       BUNDLE_VALID, "Signature is VALID\n"},
  };
  for (const auto& c : cases) {
    const BundleCheckOutcome outcome = Check(c.bundle, *c.key);
    EXPECT_EQ(outcome, c.expected) << c.what;
    EXPECT_STREQ(BundleCheckMessage(outcome), c.message) << c.what;
  }
}

TEST_F(BundleTest, MissingFileAndReport) {
  EXPECT_EQ(CheckCoreBundle((dir_ / "absent.tvx").c_str(), key_->publicBlob.data(),
                            key_->publicBlob.size(), nullptr),
            BUNDLE_OPEN_FAILED);
  EXPECT_STREQ(BundleCheckMessage(BUNDLE_OPEN_FAILED),
               "Error opening compressed core file\n");
  ASSERT_EQ(Check(bundle_, key_->publicBlob), BUNDLE_VALID);
  BundleCheckReport report{};
  ASSERT_EQ(CheckCoreBundle(Path().c_str(), key_->publicBlob.data(),
                            key_->publicBlob.size(), &report),
            BUNDLE_VALID);
  // The report's data length plus the 512-byte header and 162-byte block gives the file size.
  EXPECT_EQ(report.dataLength + 512 + 162, bundle_.size());
  EXPECT_EQ(report.signatureLength, 162u);
  EXPECT_EQ(report.keyId, 0x1111u);
  EXPECT_EQ(report.stamp.seconds, stamp_);
}

TEST_F(BundleTest, SigningRefusesWhatClientsWouldRefuse) {
  Bytes out;
  // One second past the inclusive window, so SignDigest refuses with -1 and out stays empty.
  EXPECT_EQ(MakeCoreBundle(&out, executable_.data(), executable_.size(),
                           &key_->privateKey, key_->identity.validUntil + 1),
            -1);
  EXPECT_TRUE(out.empty());
  RkRSAKey publicKey{};
  uint64_t consumed = 0;
  ASSERT_EQ(RkLoadKey(&publicKey, &consumed, key_->publicBlob.data(),
                      key_->publicBlob.size(), nullptr),
            0);
  // A key loaded from the public blob is not of private type, so signing gives -1.
  EXPECT_EQ(
      MakeCoreBundle(&out, executable_.data(), executable_.size(), &publicKey, stamp_),
      -1);
  RkFreeKey(&publicKey);

  // A private exponent that is off by one signs nothing that verifies.
  RkRSAKey damaged{};
  ASSERT_EQ(RkLoadKey(&damaged, &consumed, key_->privateBlob.data(),
                      key_->privateBlob.size(), key_->aesKey),
            0);
  RkBigInt one{};
  RkBigSetInt(&one, 1);
  // With d off by one every arithmetic step still succeeds, so only the verify inside SignDigest
  // notices, giving -3.
  RkBigAdd(&damaged.privateExponent, &damaged.privateExponent, &one);
  RkBigFree(&one);
  EXPECT_EQ(
      MakeCoreBundle(&out, executable_.data(), executable_.size(), &damaged, stamp_), -3);
  EXPECT_TRUE(out.empty());
  RkFreeKey(&damaged);
}

}  // namespace
