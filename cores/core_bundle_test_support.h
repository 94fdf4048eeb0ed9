// Test support for bundle checking, unpacking and download: bundles signed
// with the development key that these tests' programs trust in place of the
// project's (TVX_DEV_KEY_DIR holds the pair), bzip2 streams made by libbz2
// itself, signature blocks laid out byte by byte over digests and keyed
// checksums worked out with OpenSSL.
#pragma once

#include <bzlib.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "cores/trusted_key.h"
#include "integrity/bigint.h"
#include "integrity/rsa.h"
#include "protocol/protocol_test_support.h"
#include "runtime/time.h"

namespace bundletest {

using Bytes = std::string;

// Something like an executable: runs of repeated bytes and noise.
inline Bytes SampleCore(size_t size, uint32_t seed = 7) {
  std::mt19937 random(seed);
  Bytes out;
  while (out.size() < size) {
    const char byte = static_cast<char>(random());
    out.append(random() % 2 != 0 ? 1 : 1 + random() % 40, byte);
  }
  out.resize(size);
  return out;
}

inline Bytes RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes out(size, '\0');
  for (char& byte : out) byte = static_cast<char>(random());
  return out;
}

// One bzip2 stream of data, by libbz2.
inline Bytes Bzip2(const Bytes& data) {
  Bytes out(data.size() + data.size() / 100 + 700, '\0');
  auto length = static_cast<unsigned>(out.size());
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(data.data()),
                                     static_cast<unsigned>(data.size()), 9, 0, 0),
            BZ_OK);
  out.resize(length);
  return out;
}

// A digest by OpenSSL, 20 bytes room.
inline void Digest(const Bytes& data, const EVP_MD* algorithm, unsigned char* out) {
  unsigned length = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &length, algorithm, nullptr), 1);
}

// The digest bundles are signed over: MD5, then the first 16 bytes of SHA-1.
inline RkDigest BundleDigest(const Bytes& data) {
  unsigned char md5[20], sha1[20];
  Digest(data, EVP_md5(), md5);
  Digest(data, EVP_sha1(), sha1);
  RkDigest digest{};
  std::memcpy(digest.bytes, md5, 16);
  std::memcpy(digest.bytes + 16, sha1, 16);
  return digest;
}

inline void PutBE64(Bytes* bytes, size_t at, uint64_t value) {
  ptest::PutBE(bytes, at, value, 8);
}

// The signed fields of a signature, all of them settable so that tests can
// make the ones a client must refuse.
struct SignedAs {
  int64_t stamp;
  uint8_t kind = 5;
  uint8_t flag = 0xCC;
};

// A signature block over digest with the private key: header laid out by
// hand, m = 00 01 FF .. FF 00 stamp kind flag digest, s = m^d mod n.
inline Bytes SignatureBlock(const RkRSAKey& key, const RkDigest& digest, SignedAs as) {
  const size_t width = key.bits / 8;
  Bytes m(width, '\xFF');
  m[0] = 0;
  m[1] = 1;
  const size_t tail = width - 42;
  m[tail - 1] = 0;
  PutBE64(&m, tail, static_cast<uint64_t>(as.stamp));
  m[tail + 8] = static_cast<char>(as.kind);
  m[tail + 9] = static_cast<char>(as.flag);
  std::memcpy(m.data() + tail + 10, digest.bytes, 32);

  RkBigInt message{}, s{};
  EXPECT_EQ(
      RkBigFromBytes(&message, reinterpret_cast<const uint8_t*>(m.data()), key.bits), 0);
  EXPECT_EQ(RkBigModExp(&s, &message, &key.privateExponent, &key.modulus), 0);
  Bytes block(34 + width, '\0');
  ptest::PutBE(&block, 0, 80, 2);
  ptest::PutBE(&block, 4, key.bits, 4);
  PutBE64(&block, 8, static_cast<uint64_t>(key.validFrom));
  PutBE64(&block, 16, key.keyId);
  block[32] = 5;
  block[33] = static_cast<char>(0xCC);
  EXPECT_EQ(
      RkBigToBytes(reinterpret_cast<uint8_t*>(block.data() + 34), &s, key.bits, key.bits),
      0);
  RkBigFree(&message);
  RkBigFree(&s);
  return block;
}

// Header, data and signature block as a bundle lays them out.
inline Bytes LayBundle(const Bytes& data, const Bytes& signature) {
  Bytes bundle(512, '\0');
  ptest::PutBE(&bundle, 0, 0xDEAF0FAD, 4);
  PutBE64(&bundle, 16, data.size());
  PutBE64(&bundle, 24, signature.size());
  return bundle + data + signature;
}

// The development key pair's private half, loaded; the programs under test
// trust its public half.
class DevKey {
 public:
  DevKey() {
    const std::filesystem::path dir = TVX_DEV_KEY_DIR;
    const Bytes secretHex = ptest::ReadWholeFile(dir / "dev_secret.key");
    uint8_t secret[32] = {};
    for (size_t i = 0; i < sizeof secret; ++i) {
      secret[i] =
          static_cast<uint8_t>(std::stoul(secretHex.substr(2 * i, 2), nullptr, 16));
    }
    const Bytes blob = ptest::ReadWholeFile(dir / "dev_private.key");
    uint64_t consumed = 0;
    EXPECT_EQ(RkLoadKey(&key_, &consumed, reinterpret_cast<const uint8_t*>(blob.data()),
                        blob.size(), secret),
              0);
    publicBlob_ = ptest::ReadWholeFile(dir / "dev_public.key");
    // The program under test must trust this very key.
    EXPECT_EQ(
        Bytes(reinterpret_cast<const char*>(CORE_TRUSTED_KEY), CORE_TRUSTED_KEY_SIZE),
        publicBlob_);
  }
  DevKey(const DevKey&) = delete;
  DevKey& operator=(const DevKey&) = delete;
  ~DevKey() { RkFreeKey(&key_); }

  const RkRSAKey& key() const { return key_; }

  // A stamp well inside the key's window.
  int64_t Now() const {
    TimeValue now{};
    TimeNow(&now);
    return now.seconds;
  }

  // A genuine bundle of the compressed data.
  Bytes Bundle(const Bytes& data) const {
    return LayBundle(data, SignatureBlock(key_, BundleDigest(data), {Now()}));
  }

 private:
  RkRSAKey key_{};
  Bytes publicBlob_;
};

// The keyed checksum, worked out with OpenSSL's SHA-1: the leading
// constant, the bytes and the trailing constant, padded to 32 bytes.
inline Bytes KeyedChecksum(const Bytes& data) {
  Bytes lead(8, '\0'), trail(8, '\0');
  ptest::PutBE(&lead, 0, TVX_CHECKSUM_LEAD, 8);
  ptest::PutBE(&trail, 0, TVX_CHECKSUM_TRAIL, 8);
  Bytes digest(32, '\0');
  Digest(lead + data + trail, EVP_sha1(),
         reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

}  // namespace bundletest
