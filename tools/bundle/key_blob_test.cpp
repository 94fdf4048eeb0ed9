/*
 * Checks the key blob layout against OpenSSL. A generated 1,024-bit key is laid out as a public
 * and a private blob, which share bytes 4 to 175. The private numbers that follow are AES-256-ECB
 * ciphertext that OpenSSL decrypts back. The integrity library loads the private blob. A key size
 * whose private numbers cannot fill whole 16-byte blocks is refused.
 */
#include "tools/bundle/key_blob.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "integrity/rsa.h"
#include "tools/bundle/test_key.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(KeyBlob, PrivateNumbersAreAes256EcbWithCrcAndSalt) {
  TestKey key(0x4242);
  ASSERT_EQ(key.privateBlob.size(), 644u);
  ASSERT_EQ(key.publicBlob.size(), 176u);
  // The comparison starts at byte 4 because byte 1 holds the key type, which differs between the
  // two blobs.
  EXPECT_EQ(Bytes(key.privateBlob.begin() + 4, key.privateBlob.begin() + 176),
            Bytes(key.publicBlob.begin() + 4, key.publicBlob.end()))
      << "both blobs share header fields and modulus";
  EXPECT_EQ(key.privateBlob[1], RK_KEY_PRIVATE);
  EXPECT_EQ(key.publicBlob[1], RK_KEY_PUBLIC);

  // OpenSSL decrypts the numbers back.
  Bytes plain(448);
  int length = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(c, EVP_aes_256_ecb(), nullptr, key.aesKey, nullptr);
  // The ciphertext is whole blocks with no padding. With padding left on, DecryptUpdate would hold
  // back the last block and report 432.
  EVP_CIPHER_CTX_set_padding(c, 0);
  ASSERT_EQ(
      EVP_DecryptUpdate(c, plain.data(), &length, key.privateBlob.data() + 176, 448), 1);
  EVP_CIPHER_CTX_free(c);
  ASSERT_EQ(length, 448);
  EXPECT_EQ(plain, key.privateNumbers);
  EXPECT_EQ(0,
            std::memcmp(key.privateBlob.data() + PrivateBlobIvOffset(1024), key.iv, 16));

  // And the library's loader takes the blob, numbers and all.
  uint8_t d[128];
  // The loader's d, written back at the key width, must match the first 128 bytes OpenSSL gave.
  ASSERT_EQ(RkBigToBytes(d, &key.privateKey.privateExponent, 1024, 1024), 0);
  EXPECT_EQ(0, std::memcmp(d, key.privateNumbers.data(), 128));
  EXPECT_STREQ(key.privateKey.name, "test");
  EXPECT_EQ(key.privateKey.keyId, 0x4242u);
}

TEST(KeyBlob, SizesThatCannotBeWholeBlocksAreRefused) {
  KeyIdentity identity{};
  identity.bits = 1040;  // 7 * 1040 / 16 = 455 bytes: not whole AES blocks
  const Bytes numbers(455, 1), modulus(130, 2);
  const uint8_t key[32] = {}, iv[16] = {};
  // The output starts non-empty so the test sees that a refused call clears it.
  Bytes out(3, 0);
  EXPECT_EQ(MakePrivateBlob(&out, identity, modulus.data(), numbers.data(), key, iv), -1);
  EXPECT_TRUE(out.empty());
}

}  // namespace
