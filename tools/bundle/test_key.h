// Test support: a fresh 1,024-bit key pair from OpenSSL, laid out as blobs by
// the library under test and loaded with the integrity library. Tests hold
// OpenSSL's numbers (n, and e = 65537) as the independent side.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <vector>

#include "integrity/rsa.h"
#include "runtime/time.h"
#include "tools/bundle/key_blob.h"

// Owns privateKey, which RkLoadKey fills and the destructor frees. Copying is deleted so that
// RkFreeKey runs once per load.
struct TestKey {
  KeyIdentity identity{};
  uint8_t aesKey[32];
  uint8_t iv[16];
  std::vector<uint8_t> modulus, privateNumbers, publicBlob, privateBlob;
  RkRSAKey privateKey{};

  explicit TestKey(uint64_t keyId) {
    identity.bits = 1024;
    TimeValue now{};
    TimeNow(&now);
    // The window runs from 60 seconds before now to one day after, so the current time falls
    // inside it.
    identity.validFrom = now.seconds - 60;
    identity.validUntil = now.seconds + 86400;
    identity.keyId = keyId;
    std::strcpy(identity.name, "test");
    // Only the low byte of keyId counts here. For 0x4242, byte 0 is 0x42 and byte 1 is 0x49.
    for (int i = 0; i < 32; ++i) aesKey[i] = static_cast<uint8_t>(i * 7 + keyId);
    for (int i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(0xC0 + i);
    // Must run before the blobs are built, since they read modulus and privateNumbers.
    Generate();
    publicBlob = MakePublicBlob(identity, modulus.data());
    EXPECT_EQ(MakePrivateBlob(&privateBlob, identity, modulus.data(),
                              privateNumbers.data(), aesKey, iv),
              0);
    uint64_t consumed = 0;
    EXPECT_EQ(
        RkLoadKey(&privateKey, &consumed, privateBlob.data(), privateBlob.size(), aesKey),
        0);
  }
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;
  ~TestKey() { RkFreeKey(&privateKey); }

 private:
  // Writes one key parameter zero-padded on the left to exactly width bytes. BN_bn2binpad returns
  // -1 if the number does not fit. An ASSERT failure here returns only from this helper.
  static void Append(std::vector<uint8_t>* out, const EVP_PKEY* key, const char* name,
                     size_t width) {
    BIGNUM* value = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key, name, &value), 1);
    const size_t at = out->size();
    out->resize(at + width);
    EXPECT_EQ(BN_bn2binpad(value, out->data() + at, static_cast<int>(width)),
              static_cast<int>(width));
    BN_clear_free(value);
  }

  void Generate() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    EVP_PKEY* key = nullptr;
    ASSERT_EQ(EVP_PKEY_keygen_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 1024), 1);
    ASSERT_EQ(EVP_PKEY_generate(ctx, &key), 1);
    Append(&modulus, key, OSSL_PKEY_PARAM_RSA_N, 128);
    // The order is d, then p, q, dP, dQ and qInv, giving 128 + 5 * 64 = 448 bytes, the length the
    // private blob encrypts.
    Append(&privateNumbers, key, OSSL_PKEY_PARAM_RSA_D, 128);
    for (const char* name : {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2,
                             OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                             OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
      Append(&privateNumbers, key, name, 64);
    }
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(ctx);
  }
};
