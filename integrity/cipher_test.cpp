/*
 * Tests the AES codec against fixed FIPS-197 example vectors and against OpenSSL's EVP ciphers
 * used as a reference. Runs go through RunCodec with input split into random portions, so blocks
 * are cut at arbitrary points. Other tests cover the padding added to short encrypted endings, the
 * refusal of a short decryption, the start error codes, and whether the caller's key and vector
 * buffers are needed after the start. Fixed seeds keep every random case the same from run to run.
 */
#include "integrity/cipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

#include "integrity/aes.h"
#include "integrity/codec_test_support.h"

namespace {

using codec_test::Bytes;
using codec_test::RandomBytes;
using codec_test::RandomSplit;
using codec_test::RunCodec;

Bytes FromHex(const std::string& hex) {
  Bytes bytes;
  // Reads two hex digits at a time. A trailing odd digit is ignored.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

const EVP_CIPHER* OracleCipher(int32_t mode, uint32_t keyBits) {
  // Any mode other than ECB or CBC is taken as CFB8, and any key size other than 128 or 192 as
  // 256.
  switch (mode) {
    case RK_AES_ECB:
      return keyBits == 128   ? EVP_aes_128_ecb()
             : keyBits == 192 ? EVP_aes_192_ecb()
                              : EVP_aes_256_ecb();
    case RK_AES_CBC:
      return keyBits == 128   ? EVP_aes_128_cbc()
             : keyBits == 192 ? EVP_aes_192_cbc()
                              : EVP_aes_256_cbc();
    default:
      return keyBits == 128   ? EVP_aes_128_cfb8()
             : keyBits == 192 ? EVP_aes_192_cfb8()
                              : EVP_aes_256_cfb8();
  }
}

// OpenSSL's libcrypto, without padding, as the reference.
Bytes Oracle(int32_t direction, int32_t mode, const Bytes& key, const Bytes& iv,
             const Bytes& input) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(context, OracleCipher(mode, static_cast<uint32_t>(key.size() * 8)),
                    nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                    direction == RK_COMPRESS ? 1 : 0);
  // Padding is turned off so that the reference output matches this codec's, which adds padding
  // only to a short encrypted ending. With padding off, the final call fails for block modes given
  // a partial block, so callers give those modes whole blocks.
  EVP_CIPHER_CTX_set_padding(context, 0);
  // The 32 spare bytes leave room for whatever the update and final calls write beyond the input
  // length.
  Bytes output(input.size() + 32);
  int written = 0;
  int last = 0;
  EXPECT_EQ(EVP_CipherUpdate(context, output.data(), &written, input.data(),
                             static_cast<int>(input.size())),
            1);
  EXPECT_EQ(EVP_CipherFinal_ex(context, output.data() + written, &last), 1);
  output.resize(static_cast<size_t>(written + last));
  EVP_CIPHER_CTX_free(context);
  return output;
}

codec_test::RunResult Cipher(int32_t direction, int32_t mode, const Bytes& key,
                             const Bytes& iv, const Bytes& input,
                             const std::vector<uint64_t>& portions) {
  // An empty vector is passed as nullptr, so ECB runs give Start no vector at all.
  const RkCipherKey cipherKey = {key.data(), static_cast<uint32_t>(key.size() * 8),
                                 iv.empty() ? nullptr : iv.data()};
  return RunCodec(&RkCodecAES, direction, mode, &cipherKey, input, portions);
}

codec_test::RunResult Cipher(int32_t direction, int32_t mode, const Bytes& key,
                             const Bytes& iv, const Bytes& input) {
  // The whole input as one portion.
  return Cipher(direction, mode, key, iv, input, {input.size()});
}

TEST(RkCodecAES, Fips197ExampleVectorsInBothDirections) {
  struct Case {
    const char* key;
    const char* ciphertext;
  };
  // There is one key of each size, all encrypting the same plaintext block. Each case is checked
  // in both directions.
  const Case cases[] = {
      {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617",
       "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "8ea2b7ca516745bfeafc49904b496089"},
  };
  const Bytes plaintext = FromHex("00112233445566778899aabbccddeeff");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const Bytes key = FromHex(c.key);
    const auto encrypted = Cipher(RK_COMPRESS, RK_AES_ECB, key, {}, plaintext);
    ASSERT_EQ(encrypted.init, 0);
    EXPECT_EQ(encrypted.end, 0);
    EXPECT_EQ(encrypted.output, FromHex(c.ciphertext));

    const auto decrypted =
        Cipher(RK_DECOMPRESS, RK_AES_ECB, key, {}, FromHex(c.ciphertext));
    EXPECT_EQ(decrypted.end, 0);
    EXPECT_EQ(decrypted.output, plaintext);
  }
}

TEST(RkCodecAES, MatchesLibcryptoOnRandomDataFedInRandomSteps) {
  // Seed 197 makes the random lengths, keys and splits the same on every run.
  std::mt19937 rng(197);
  std::uniform_int_distribution<int> blocks(0, 40);
  std::uniform_int_distribution<int> bytes(0, 700);
  for (int32_t mode : {RK_AES_ECB, RK_AES_CBC, RK_AES_CFB8}) {
    for (uint32_t keyBits : {128u, 192u, 256u}) {
      for (int32_t direction : {RK_COMPRESS, RK_DECOMPRESS}) {
        for (int trial = 0; trial < 8; ++trial) {
          SCOPED_TRACE(testing::Message()
                       << "mode " << mode << " bits " << keyBits << " direction "
                       << direction << " trial " << trial);
          const Bytes key = RandomBytes(keyBits / 8, rng);
          // Random data passes as ciphertext because decryption removes no padding, so the
          // reference decrypts it the same way.
          const Bytes iv = mode == RK_AES_ECB ? Bytes{} : RandomBytes(16, rng);
          // Whole blocks for the block modes; any length for the byte-wise one.
          const size_t length = mode == RK_AES_CFB8
                                    ? static_cast<size_t>(bytes(rng))
                                    : 16 * static_cast<size_t>(blocks(rng));
          // Block modes get 0 to 40 whole blocks (up to 640 bytes), so no padding is added and the
          // reference agrees. CFB8 gets 0 to 700 bytes.
          const Bytes input = RandomBytes(length, rng);
          const auto result = Cipher(direction, mode, key, iv, input,
                                     RandomSplit(input.size(), rng, 100));
          ASSERT_EQ(result.init, 0);
          ASSERT_EQ(result.step, 0);
          ASSERT_EQ(result.end, 0);
          // The four nested loops cover 3 modes, 3 key sizes, 2 directions and 8 trials: 144 runs.
          EXPECT_EQ(result.output, Oracle(direction, mode, key, iv, input));
        }
      }
    }
  }
}

TEST(RkCodecAES, ShortFinalBlockIsCompletedWithZerosAndItsMissingCount) {
  std::mt19937 rng(3);
  const Bytes key = RandomBytes(32, rng);
  const Bytes iv = RandomBytes(16, rng);
  for (int32_t mode : {RK_AES_ECB, RK_AES_CBC}) {
    for (size_t wholeBlocks : {0u, 2u}) {
      for (size_t waiting = 0; waiting < 16; ++waiting) {
        SCOPED_TRACE(testing::Message() << "mode " << mode << " blocks " << wholeBlocks
                                        << " waiting " << waiting);
        // Example: 2 whole blocks and 5 waiting give 37 input bytes, which should encrypt to 3
        // blocks.
        const Bytes input = RandomBytes(16 * wholeBlocks + waiting, rng);
        const auto encrypted =
            Cipher(RK_COMPRESS, mode, key, mode == RK_AES_ECB ? Bytes{} : iv, input,
                   RandomSplit(input.size(), rng, 7));
        ASSERT_EQ(encrypted.end, 0);
        const size_t emittedBlocks = wholeBlocks + (waiting > 0 ? 1 : 0);
        ASSERT_EQ(encrypted.output.size(), 16 * emittedBlocks);

        Bytes expected = input;
        if (waiting > 0) {
          // Continuing the example: the expected bytes are resized from 37 to 47 with zeros, then
          // 11 is appended, making 48. The reference decrypts without removing padding, so these
          // bytes show up as they are.
          expected.resize(16 * emittedBlocks - 1, 0);
          expected.push_back(static_cast<uint8_t>(16 - waiting));
        }
        EXPECT_EQ(Oracle(RK_DECOMPRESS, mode, key, mode == RK_AES_ECB ? Bytes{} : iv,
                         encrypted.output),
                  expected);
      }
    }
  }
}

TEST(RkCodecAES, CbcOfFiveSpareBytesEndsInTenZerosAndEleven) {
  std::mt19937 rng(11);
  const Bytes key = RandomBytes(16, rng);
  const Bytes iv = RandomBytes(16, rng);
  // 53 bytes leave 5 waiting, so 11 are missing: ten zeros and then 11, for 64 bytes in all.
  const Bytes input = RandomBytes(16 * 3 + 5, rng);
  const auto encrypted = Cipher(RK_COMPRESS, RK_AES_CBC, key, iv, input);
  ASSERT_EQ(encrypted.output.size(), 16u * 4);
  const auto decrypted = Cipher(RK_DECOMPRESS, RK_AES_CBC, key, iv, encrypted.output);
  ASSERT_EQ(decrypted.end, 0);
  const Bytes tail(decrypted.output.end() - 11, decrypted.output.end());
  EXPECT_EQ(tail, Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 11}));
  // Only the first 53 bytes of the decryption are compared with the input; the rest is the padding
  // checked above.
  EXPECT_TRUE(std::equal(input.begin(), input.end(), decrypted.output.begin()));
}

TEST(RkCodecAES, DecryptionRefusesToEndWithAPartialBlock) {
  std::mt19937 rng(5);
  const Bytes key = RandomBytes(32, rng);
  // 20 bytes give one whole block, emitted during the step, with 4 bytes still waiting at the end.
  const Bytes ciphertext = RandomBytes(20, rng);
  const auto result = Cipher(RK_DECOMPRESS, RK_AES_ECB, key, {}, ciphertext);
  EXPECT_EQ(result.step, 0);
  EXPECT_EQ(result.end, -4);
  const Bytes whole(ciphertext.begin(), ciphertext.begin() + 16);
  // The 4 waiting bytes produce nothing, so the output holds only the first block's plaintext.
  EXPECT_EQ(result.output, Oracle(RK_DECOMPRESS, RK_AES_ECB, key, {}, whole));
}

TEST(RkCodecAES, StartRefusesBadKeysModesAndMissingVectors) {
  const Bytes key(32, 7);
  const Bytes iv(16, 9);
  struct Case {
    const char* what;
    const uint8_t* key;
    uint32_t keyBits;
    int32_t mode;
    const uint8_t* iv;
    int expected;
  };
  const Case cases[] = {
      {"160-bit key", key.data(), 160, RK_AES_ECB, nullptr, -5},
      {"0-bit key", key.data(), 0, RK_AES_ECB, nullptr, -5},
      {"missing key", nullptr, 128, RK_AES_ECB, nullptr, -5},
      {"unknown mode", key.data(), 128, 42, iv.data(), -5},
      {"CBC without vector", key.data(), 128, RK_AES_CBC, nullptr, -5},
      {"CFB8 without vector", key.data(), 256, RK_AES_CFB8, nullptr, -5},
      {"ECB without vector", key.data(), 192, RK_AES_ECB, nullptr, 0},
  };
  for (const Case& c : cases) {
    for (int32_t direction : {RK_COMPRESS, RK_DECOMPRESS}) {
      SCOPED_TRACE(testing::Message() << c.what << " direction " << direction);
      RkBuffer output{};
      RkCodecStream stream{};
      EXPECT_EQ(RkCipherInit(&output, &stream, &RkCodecAES, direction, c.mode, c.key,
                             c.keyBits, c.iv),
                c.expected);
      // Start stores a state only when it succeeds.
      EXPECT_EQ(stream.state != nullptr, c.expected == 0);
      if (c.expected == 0) {
        // A successful start still needs an end to release the state and the lock.
        EXPECT_EQ(RkCodecEnd(&output, &stream), 0);
      }
      RkBufferFree(&output);
    }
  }

  RkBuffer output{};
  RkCodecStream stream{};
  // A missing context fails Start's key check with -5.
  EXPECT_EQ(RkCodecInit(&output, &stream, &RkCodecAES, RK_COMPRESS, RK_AES_ECB, nullptr),
            -5);
}

TEST(RkCipherInit, TheKeyNeedNotOutliveTheStart) {
  std::mt19937 rng(8);
  Bytes key = RandomBytes(32, rng);
  Bytes iv = RandomBytes(16, rng);
  const Bytes keyCopy = key;
  const Bytes ivCopy = iv;
  const Bytes input = RandomBytes(64, rng);

  RkBuffer output{};
  RkCodecStream stream{};
  ASSERT_EQ(RkCipherInit(&output, &stream, &RkCodecAES, RK_COMPRESS, RK_AES_CBC,
                         key.data(), 256, iv.data()),
            0);
  // The key and vector are zeroed after the start. The output still matches the reference run with
  // the copies, because Start expanded the round keys and copied the vector into the state.
  std::fill(key.begin(), key.end(), 0);
  std::fill(iv.begin(), iv.end(), 0);
  ASSERT_EQ(RkCodecStep(&output, &stream, input.data(), input.size()), 0);
  ASSERT_EQ(RkCodecEnd(&output, &stream), 0);
  const Bytes produced(RkBufferData(&output),
                       RkBufferData(&output) + RkBufferLength(&output));
  EXPECT_EQ(produced, Oracle(RK_COMPRESS, RK_AES_CBC, keyCopy, ivCopy, input));
  RkBufferFree(&output);
}

TEST(RkAesExpandKey, RefusesOtherKeySizes) {
  uint8_t roundKeys[RK_AES_ROUND_KEY_BYTES];
  const uint8_t key[32] = {};
  // The returned round counts are the same as Rounds gives. For 160 bits it returns 0, and Start
  // refuses that size before ever calling it.
  EXPECT_EQ(RkAesExpandKey(roundKeys, key, 128), 10);
  EXPECT_EQ(RkAesExpandKey(roundKeys, key, 192), 12);
  EXPECT_EQ(RkAesExpandKey(roundKeys, key, 256), 14);
  EXPECT_EQ(RkAesExpandKey(roundKeys, key, 160), 0);
}

}  // namespace
