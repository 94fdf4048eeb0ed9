/*
 * Tests the digests against published values and against OpenSSL, feeding input in portions cut at
 * chosen or random offsets so that partial blocks and padding boundaries are exercised. Digest
 * runs the generic calls over the portions, and Reference lays OpenSSL's results out in the same
 * 32 bytes. Further tests hold the accelerated SHA-1 block function against the portable one and
 * check the call-order and missing-argument status codes.
 */
#include "integrity/hash.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "integrity/hash_internal.h"

namespace {

// Lowercase hexadecimal, two digits per byte, high nibble first.
std::string Hex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

// Runs the algorithm over data cut at the given offsets (ascending, within
// the data); the digest's hexadecimal form.
std::string Digest(const RkHashAlgorithm& algorithm, const std::vector<uint8_t>& data,
                   const std::vector<size_t>& cuts = {}) {
  // The cuts become portion ends with the data size appended, so the portions cover the data
  // exactly and in order.
  RkHash hash{};
  EXPECT_EQ(RkHashBegin(&hash, algorithm), 0);
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(data.size());
  static const uint8_t kNothing = 0;
  for (size_t end : ends) {
    // Empty portions pass &kNothing because RkHashUpdate refuses null data with -4 even at length
    // 0, and data.data() may be null for empty data.
    const uint8_t* p = end > from ? data.data() + from : &kNothing;
    EXPECT_EQ(RkHashUpdate(&hash, p, end - from), 0);
    from = end;
  }
  RkDigest digest;
  // Prefilled with 0xAA, so an end that leaves the padding bytes unwritten makes the comparison
  // fail.
  std::memset(&digest, 0xAA, sizeof digest);
  EXPECT_EQ(RkHashEnd(&digest, &hash), 0);
  return Hex(digest.bytes, 32);
}

// The reference digest from OpenSSL, laid out in 32 bytes as RkDigest is.
std::string Reference(const RkHashAlgorithm& algorithm,
                      const std::vector<uint8_t>& data) {
  uint8_t out[32] = {};
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // Chooses by the algorithm's address; for the combined digest, MD5 fills bytes 0-15 and the
  // first 16 SHA-1 bytes fill 16-31. CRC-32 has no branch and would come back all zero.
  if (&algorithm == &RkHashMD5 || &algorithm == &RkHashMD5SHA1) {
    EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
    std::memcpy(out, md, 16);
  }
  if (&algorithm == &RkHashSHA1) {
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
    std::memcpy(out, md, 20);
  }
  if (&algorithm == &RkHashMD5SHA1) {
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
    std::memcpy(out + 16, md, 16);
  }
  return Hex(out, 32);
}

std::vector<uint8_t> Bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

std::vector<uint8_t> RandomBytes(std::mt19937_64& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

struct KnownAnswer {
  const RkHashAlgorithm* algorithm;
  const char* input;
  const char* digest;  // all 32 bytes
};

// Expected strings hold all 64 hex digits, so the zero padding is checked too.
TEST(HashKnownAnswer, PublishedValuesPaddedToThirtyTwoBytes) {
  const KnownAnswer cases[] = {
      {&RkHashCRC32, "abc",
       "352441c200000000000000000000000000000000000000000000000000000000"},
      {&RkHashCRC32, "123456789",
       "cbf4392600000000000000000000000000000000000000000000000000000000"},
      {&RkHashCRC32, "",
       "0000000000000000000000000000000000000000000000000000000000000000"},
      {&RkHashMD5, "",
       "d41d8cd98f00b204e9800998ecf8427e00000000000000000000000000000000"},
      {&RkHashMD5, "abc",
       "900150983cd24fb0d6963f7d28e17f7200000000000000000000000000000000"},
      {&RkHashSHA1, "abc",
       "a9993e364706816aba3e25717850c26c9cd0d89d000000000000000000000000"},
      {&RkHashSHA1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1000000000000000000000000"},
      {&RkHashMD5SHA1, "abc",
       "900150983cd24fb0d6963f7d28e17f72a9993e364706816aba3e25717850c26c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Digest(*c.algorithm, Bytes(c.input)), c.digest) << c.input;
  }
}

// Cuts at 1, 4100, 8199 and so on are unaligned with any block; the whole-input value is also
// pinned by its first four bytes.
TEST(HashKnownAnswer, CrcOfLongInputMatchesBytewise) {
  // A million 'a' bytes: the CRC register must carry across many updates.
  std::vector<uint8_t> data(1000000, 'a');
  std::vector<size_t> cuts;
  for (size_t at = 1; at < data.size(); at += 4099) cuts.push_back(at);
  EXPECT_EQ(Digest(RkHashCRC32, data), Digest(RkHashCRC32, data, cuts));
  EXPECT_EQ(Digest(RkHashCRC32, data).substr(0, 8), "dc25bfbc");
}

// CRC-32 is left out because Reference has no CRC branch.
const RkHashAlgorithm* const kOracled[] = {&RkHashMD5, &RkHashSHA1, &RkHashMD5SHA1};

TEST(HashAgainstOpenSSL, ShortInputsSplitAtEveryOffset) {
  std::mt19937_64 rng(1);
  // Sizes straddle the padding limit: at n=55 the 0x80 makes used 56, so the length fits the same
  // block, while at n=56 used becomes 57 > 56 and padding needs an extra block.
  for (size_t n : {0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 200}) {
    auto data = RandomBytes(rng, n);
    for (const auto* algorithm : kOracled) {
      const std::string expected = Reference(*algorithm, data);
      ASSERT_EQ(Digest(*algorithm, data), expected) << "whole, n=" << n;
      std::vector<size_t> every;
      // Cuts 0 through n give an empty first and last update and one-byte portions between them.
      for (size_t at = 0; at <= n; ++at) every.push_back(at);  // includes empty updates
      ASSERT_EQ(Digest(*algorithm, data, every), expected) << "byte by byte, n=" << n;
      for (size_t at = 0; at <= n; ++at) {
        ASSERT_EQ(Digest(*algorithm, data, {at}), expected) << "split at " << at;
      }
    }
  }
}

TEST(HashAgainstOpenSSL, LongInputsAtRandomSplitPoints) {
  std::mt19937_64 rng(2);
  for (int round = 0; round < 40; ++round) {
    auto data = RandomBytes(rng, rng() % 300000);
    std::vector<size_t> cuts;
    size_t at = 0;
    while (true) {
      // Odd rounds step 0-69 bytes, so many cuts land inside a block and a zero step repeats a cut
      // as an empty update; even rounds step up to 8999 bytes.
      at += rng() % (round % 2 ? 70 : 9000);
      if (at >= data.size()) break;
      cuts.push_back(at);
    }
    for (const auto* algorithm : kOracled) {
      ASSERT_EQ(Digest(*algorithm, data, cuts), Reference(*algorithm, data))
          << "round " << round << " size " << data.size();
    }
  }
}

TEST(HashSha1Blocks, AcceleratedMatchesPortable) {
  if (!Sha1HasAcceleration()) GTEST_SKIP() << "no SHA instructions on this processor";
  std::mt19937_64 rng(3);
  for (uint64_t blocks : {1, 2, 3, 7, 64}) {
    auto data = RandomBytes(rng, 64 * blocks);
    uint32_t portable[5], accelerated[5];
    // Random chain values rather than SHA-1's initial ones compare the two block functions as
    // plain transforms of any state.
    for (int i = 0; i < 5; ++i)
      portable[i] = accelerated[i] = static_cast<uint32_t>(rng());
    Sha1CompressPortable(portable, data.data(), blocks);
    Sha1CompressAccelerated(accelerated, data.data(), blocks);
    EXPECT_EQ(0, std::memcmp(portable, accelerated, sizeof portable)) << blocks;
  }
}

// Calls on a zero record return -1 and leave the digest untouched; the mark moves from begun to
// fed, and after end the record is all zero bytes again.
TEST(HashCallOrder, RecordNotBegunIsRefusedAndUnchanged) {
  uint8_t byte = 1;
  RkDigest digest;
  std::memset(&digest, 0x5C, sizeof digest);
  RkHash hash{};
  EXPECT_EQ(RkHashUpdate(&hash, &byte, 1), -1);
  EXPECT_EQ(RkHashEnd(&digest, &hash), -1);
  EXPECT_EQ(digest.bytes[0], 0x5C);

  ASSERT_EQ(RkHashBegin(&hash, RkHashSHA1), 0);
  EXPECT_EQ(hash.mark, RK_HASH_BEGUN);
  ASSERT_EQ(RkHashUpdate(&hash, &byte, 1), 0);
  EXPECT_EQ(hash.mark, RK_HASH_FED);
  ASSERT_EQ(RkHashEnd(&digest, &hash), 0);
  const RkHash zero{};
  EXPECT_EQ(0, std::memcmp(&hash, &zero, sizeof hash));
  EXPECT_EQ(RkHashUpdate(&hash, &byte, 1), -1);
  EXPECT_EQ(RkHashEnd(&digest, &hash), -1);

  // An ended record begins anew.
  EXPECT_EQ(Hex(digest.bytes, 20), Reference(RkHashSHA1, {1}).substr(0, 40));
  // A begin followed directly by an end, with no update, gives the MD5 of empty input.
  ASSERT_EQ(RkHashBegin(&hash, RkHashMD5), 0);
  ASSERT_EQ(RkHashEnd(&digest, &hash), 0);
  EXPECT_EQ(Hex(digest.bytes, 32), Reference(RkHashMD5, {}));
}

// Each missing argument gives -4; the failed begins leave the mark at 0, and refused calls on a
// begun record leave it begun.
TEST(HashCallOrder, MissingArguments) {
  RkHash hash{};
  RkDigest digest;
  uint8_t byte = 0;
  EXPECT_EQ(RkHashBegin(nullptr, RkHashMD5), -4);
  EXPECT_EQ(RkHashBegin(&hash, nullptr, RkHashMD5.update, RkHashMD5.end), -4);
  EXPECT_EQ(RkHashBegin(&hash, RkHashMD5.begin, nullptr, RkHashMD5.end), -4);
  EXPECT_EQ(RkHashBegin(&hash, RkHashMD5.begin, RkHashMD5.update, nullptr), -4);
  EXPECT_EQ(hash.mark, 0u);
  ASSERT_EQ(RkHashBegin(&hash, RkHashMD5), 0);
  EXPECT_EQ(RkHashUpdate(nullptr, &byte, 1), -4);
  EXPECT_EQ(RkHashUpdate(&hash, nullptr, 1), -4);
  EXPECT_EQ(RkHashEnd(nullptr, &hash), -4);
  EXPECT_EQ(RkHashEnd(&digest, nullptr), -4);
  EXPECT_EQ(hash.mark, RK_HASH_BEGUN);
  EXPECT_EQ(RkHashEnd(&digest, &hash), 0);
}

}  // namespace
