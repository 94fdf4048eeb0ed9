/*
 * Tests the Base64 codec through RunCodec, whose result carries the status of the steps, the
 * status of the end and the output. Encoding is checked against the RFC 4648 vectors and against
 * OpenSSL's EVP_EncodeBlock, both as one step and split into steps. Decoding is checked by round
 * trips, by every split of one encoded group, and by a table of malformed texts whose expected
 * status and bytes follow the lenient rules of the codec's header.
 */
#include "integrity/base64_codec.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>

#include "integrity/codec_test_support.h"

namespace {

using codec_test::Bytes;
using codec_test::RandomBytes;
using codec_test::RandomSplit;
using codec_test::RunCodec;
using codec_test::ToBytes;

std::string Text(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// OpenSSL's one-shot encoder writes no line breaks, as ours.
std::string OracleEncode(const Bytes& input) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes plus a
  // terminating NUL, so the buffer needs 4 * ceil(n / 3) + 1; for n = 4 that is 4 * 2 + 1 = 9. The
  // returned length leaves out the NUL, and the resize drops it.
  std::string text(4 * ((input.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                     input.data(), static_cast<int>(input.size()));
  text.resize(static_cast<size_t>(length));
  return text;
}

TEST(RkCodecBase64, Rfc4648TestVectorsBothWays) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    SCOPED_TRACE(plain);
    // Each vector runs both ways, so the empty pair checks that encoding and decoding nothing end
    // with status 0 and no output.
    const auto encodedRun =
        RunCodec(&RkCodecBase64, RK_COMPRESS, 0, nullptr, ToBytes(plain));
    EXPECT_EQ(encodedRun.end, 0);
    EXPECT_EQ(Text(encodedRun.output), encoded);

    const auto decodedRun =
        RunCodec(&RkCodecBase64, RK_DECOMPRESS, 0, nullptr, ToBytes(encoded));
    EXPECT_EQ(decodedRun.end, 0);
    EXPECT_EQ(Text(decodedRun.output), plain);
  }
}

TEST(RkCodecBase64, CredentialsEncodedInThreeStepsEqualOneStep) {
  const Bytes credentials = ToBytes("volunteer:s3cr3t pass\xC3\xA9");
  // The split sizes 9, 1 and the rest put step boundaries after the user part and after the
  // separator, at 9 and 10 bytes. Neither is a multiple of three, so the encoder must carry a
  // partial group from one step into the next.
  const uint64_t user = 9;  // "volunteer"
  const auto oneStep = RunCodec(&RkCodecBase64, RK_COMPRESS, 0, nullptr, credentials);
  const auto threeSteps = RunCodec(&RkCodecBase64, RK_COMPRESS, 0, nullptr, credentials,
                                   {user, 1, credentials.size() - user - 1});
  EXPECT_EQ(threeSteps.end, 0);
  EXPECT_EQ(Text(threeSteps.output), Text(oneStep.output));
  EXPECT_EQ(Text(oneStep.output), OracleEncode(credentials));
}

TEST(RkCodecBase64, LineSizedInputsHaveNoBreaks) {
  std::mt19937 rng(57);
  const auto fiftySeven =
      RunCodec(&RkCodecBase64, RK_COMPRESS, 0, nullptr, RandomBytes(57, rng));
  // 57 bytes are exactly 19 groups, so there are 76 characters and no padding, and no line break
  // appears at that size.
  EXPECT_EQ(fiftySeven.output.size(), 76u);
  EXPECT_EQ(Text(fiftySeven.output).find_first_of("=\r\n"), std::string::npos);

  const auto fiftyEight =
      RunCodec(&RkCodecBase64, RK_COMPRESS, 0, nullptr, RandomBytes(58, rng));
  // 58 bytes are 19 whole groups plus one byte: 76 + 4 = 80 characters, the last two of them
  // padding, still with no break after the 76th.
  ASSERT_EQ(fiftyEight.output.size(), 80u);
  EXPECT_EQ(Text(fiftyEight.output).substr(78), "==");
  EXPECT_EQ(Text(fiftyEight.output).find_first_of("\r\n"), std::string::npos);
}

TEST(RkCodecBase64, RandomInputsInRandomStepsMatchLibcryptoAndRoundTrip) {
  std::mt19937 rng(4648);
  std::uniform_int_distribution<size_t> length(0, 2000);
  for (int trial = 0; trial < 200; ++trial) {
    // Every tenth input is long and fed in large steps, so that one step
    // holds many whole lines.
    const bool large = trial % 10 == 0;
    // Long inputs have 20000 to 22000 bytes; the others have 0 to 2000, so the empty input can
    // occur.
    const Bytes input = RandomBytes(large ? 20000 + length(rng) : length(rng), rng);
    const auto encoded = RunCodec(&RkCodecBase64, RK_COMPRESS, 0, nullptr, input,
                                  RandomSplit(input.size(), rng, large ? 15000 : 130));
    ASSERT_EQ(encoded.step, 0);
    ASSERT_EQ(encoded.end, 0);
    ASSERT_EQ(Text(encoded.output), OracleEncode(input)) << "length " << input.size();

    // The text is split independently of the encoding steps, so group boundaries fall at arbitrary
    // places inside the decode steps.
    const auto decoded =
        RunCodec(&RkCodecBase64, RK_DECOMPRESS, 0, nullptr, encoded.output,
                 RandomSplit(encoded.output.size(), rng, 130));
    ASSERT_EQ(decoded.step, 0);
    ASSERT_EQ(decoded.end, 0);
    ASSERT_EQ(decoded.output, input) << "length " << input.size();
  }
}

TEST(RkCodecBase64, MalformedInputsAreSkippedCountedOrRefused) {
  struct Case {
    const char* what;
    std::string text;
    int end;
    std::string bytes;
  };
  // "QQ==QUJD" yields one byte for the padded group, because two "=" drop two of its three bytes,
  // then three more. "QQ=Q" drops only one byte, so it yields "A" and a zero byte. "====" drops
  // all three. "QUJDRA" keeps the three bytes of its whole group while its end fails with -4.
  const Case cases[] = {
      {"too short: two characters", "QQ", -4, ""},
      {"too short: three characters", "QUJ", -4, ""},
      {"too short after a whole group", "QUJDRA", -4, "ABC"},
      {"a padding group in the middle", "QQ==QUJD", 0, "AABC"},
      {"a padding character inside a group", "QQ=Q", 0, std::string("A\0", 2)},
      {"four padding characters", "====", 0, ""},
      {"an illegal character", "QU*JD", 0, "ABC"},
      {"line breaks and spaces", "QU\r\nJ D\n", 0, "ABC"},
      {"bytes with the high bit set", "Q\xC3\xA9UJD\xFF", 0, "ABC"},
      {"nothing but illegal characters", "*-_.", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result =
        RunCodec(&RkCodecBase64, RK_DECOMPRESS, 0, nullptr, ToBytes(c.text));
    EXPECT_EQ(result.step, 0);
    EXPECT_EQ(result.end, c.end);
    EXPECT_EQ(Text(result.output), c.bytes);
  }
}

TEST(RkCodecBase64, DecodingCarriesAGroupAcrossSteps) {
  const Bytes text = ToBytes("Zm9vYmFy");
  // Every split point from 0 to 8 is tried, including an empty first or second step, so a group of
  // four is cut after each of its characters.
  for (uint64_t first = 0; first <= text.size(); ++first) {
    const auto result = RunCodec(&RkCodecBase64, RK_DECOMPRESS, 0, nullptr, text,
                                 {first, text.size() - first});
    EXPECT_EQ(result.end, 0);
    EXPECT_EQ(Text(result.output), "foobar") << "split at " << first;
  }
}

}  // namespace
