/*
 * Tests the bzip2 codec in both directions against independent code. Streams made by the bzip2
 * command-line tool must decompress through the codec fed in many steps. Streams made by the codec
 * must decompress with the library's one-call BZ2_bzBuffToBuffDecompress. Further cases check that
 * bytes after a stream's end are ignored however the steps fall, and that a step delivers all the
 * output its input allows. They also check that bad block sizes, damaged, truncated or empty input
 * and a step after the end are refused.
 */
#include "integrity/bzip2_codec.h"

#include <bzlib.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <string_view>

#include "integrity/codec_test_support.h"
#include "testsupport/files.h"
#include "testsupport/scratch_folder.h"

// POSIX offers the process environment through this declaration; posix_spawnp hands it on to the
// tool.
extern char** environ;

namespace {

using codec_test::Bytes;
using codec_test::RandomBytes;
using codec_test::RandomSplit;
using codec_test::RunCodec;

// Text-like data that compresses well but not trivially: words drawn at
// random from a small vocabulary, with a run of zeros now and then.
Bytes Compressible(size_t size, std::mt19937& rng) {
  // Eight fixed pieces, each ending in a space or a newline, so that the text repeats often enough
  // to compress.
  static const char* const kWords[] = {"volunteer ", "core ",      "unit ",
                                       "queue ",     "result ",    "server ",
                                       "tarvex\n",   "0x7A3C91E5 "};
  std::uniform_int_distribution<int> word(0, 7);
  std::uniform_int_distribution<int> zeros(0, 50);
  Bytes data;
  data.reserve(size);
  while (data.size() < size) {
    // About one draw in 51 adds a run of 300 zeros before the word.
    if (zeros(rng) == 0) data.insert(data.end(), 300, 0);
    const char* w = kWords[word(rng)];
    data.insert(data.end(), w, w + std::char_traits<char>::length(w));
  }
  // The last word may overshoot, so the data is cut back to exactly size bytes.
  data.resize(size);
  return data;
}

// Compresses with the bzip2 command-line tool, reading and writing files in a
// private temporary folder (the tool is started directly, no shell).
class Bzip2Tool : public testing::Test {
 protected:
  Bytes Compress(const Bytes& data, const char* blockSizeOption = "-9") {
    const std::string plainPath = folder / "plain";
    const std::string packedPath = folder / "packed.bz2";
    testsupport::WriteWholeFile(
        plainPath,
        std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The plain file becomes the tool's standard input and the packed file its standard output,
    // which "-c" makes it write to.
    posix_spawn_file_actions_addopen(&actions, 0, plainPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, packedPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char program[] = "bzip2";
    char compress[] = "-c";
    std::string level = blockSizeOption;
    char* argv[] = {program, compress, level.data(), nullptr};
    pid_t pid = 0;
    // posix_spawnp looks the program up along PATH; a non-zero result means it could not be
    // started.
    const int spawned = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0) << "the bzip2 tool is needed (Debian package bzip2)";
    // Without the tool there is nothing to compare, so the failure is recorded and an empty result
    // is returned.
    if (spawned != 0) return {};
    int status = 0;
    // Waiting for the child before reading makes sure the packed file is complete.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const std::string packed = testsupport::ReadWholeFile(packedPath);
    return Bytes(packed.begin(), packed.end());
  }

  const testsupport::ScratchFolder folder{"tvx-bzip2-test"};
};

TEST_F(Bzip2Tool, StreamsFromTheToolDecompressInManySteps) {
  std::mt19937 rng(2);
  // Size 0 still yields a stream with a header and trailer, so packed is never empty.
  for (size_t size : {size_t{0}, size_t{1}, size_t{5000}, size_t{2500000}}) {
    SCOPED_TRACE(size);
    const Bytes data = Compressible(size, rng);
    const Bytes packed = Compress(data);
    ASSERT_FALSE(packed.empty());
    // The packed stream goes to the codec in steps of random size, so step boundaries fall
    // anywhere inside the stream.
    const auto result = RunCodec(&RkCodecBzip2, RK_DECOMPRESS, 0, nullptr, packed,
                                 RandomSplit(packed.size(), rng, 3000));
    EXPECT_EQ(result.step, 0);
    EXPECT_EQ(result.end, 0);
    EXPECT_TRUE(result.output == data);
  }
}

TEST_F(Bzip2Tool, WhateverFollowsTheStreamIsIgnored) {
  std::mt19937 rng(3);
  const Bytes data = Compressible(300000, rng);
  const Bytes packed = Compress(data, "-1");
  const Bytes junk = RandomBytes(5000, rng);
  Bytes bundle = packed;
  bundle.insert(bundle.end(), junk.begin(), junk.end());

  struct Case {
    const char* what;
    std::vector<uint64_t> portions;
  };
  // The third case sends the whole stream, then steps of 1, 0 and 2000 bytes and a last one whose
  // sizes add up to junk.size(). Once the stream has ended, DecompressStep feeds none of these
  // steps to the library.
  const Case cases[] = {
      {"one step", {bundle.size()}},
      {"the stream ends exactly at a step's end",
       {packed.size() / 2, packed.size() - packed.size() / 2, junk.size()}},
      {"junk in several later steps", {packed.size(), 1, 0, 2000, junk.size() - 2001}},
      {"random steps", RandomSplit(bundle.size(), rng, 700)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result =
        RunCodec(&RkCodecBzip2, RK_DECOMPRESS, 0, nullptr, bundle, c.portions);
    EXPECT_EQ(result.step, 0);
    EXPECT_EQ(result.end, 0);
    EXPECT_TRUE(result.output == data);
  }
}

TEST_F(Bzip2Tool, AStepYieldsAllTheOutputItsInputAllows) {
  // A few bytes of compressed zeros expand to far more than one output area.
  // Once a step has brought the whole of the only block, its output must be
  // complete, even when the step's input was used up before the output was
  // all out. The stream's trailer (end marker and checksum) takes the last 10
  // bytes and at most 7 bits of padding, so feeding all but 1 to 10 bytes
  // always brings the whole block.
  const Bytes zeros(2 << 20, 0);
  // Here 2 << 20 is 2097152 zeros, which is 32 output areas of 64 KiB, yet the stream stays under
  // 1000 bytes.
  const Bytes packed = Compress(zeros);
  ASSERT_LT(packed.size(), 1000u);
  for (uint64_t withheld = 1; withheld <= 10; ++withheld) {
    SCOPED_TRACE(withheld);
    RkBuffer output{};
    RkCodecStream stream{};
    ASSERT_EQ(RkDecompressInit(&output, &stream, &RkCodecBzip2, 0, nullptr), 0);
    const uint64_t first = packed.size() - withheld;
    ASSERT_EQ(RkDecompress(&output, &stream, packed.data(), first), 0);
    // The whole output must already be out after the first step, because DecompressPortion keeps
    // calling the library until its input is used up and an output area comes back not full.
    EXPECT_EQ(RkBufferLength(&output), zeros.size());
    // The withheld bytes complete the trailer; they end the stream and add no output.
    ASSERT_EQ(RkDecompress(&output, &stream, packed.data() + first, withheld), 0);
    // The end succeeds only because the second step reached the stream's end and set streamEnded.
    EXPECT_EQ(RkDecompressEnd(&output, &stream), 0);
    ASSERT_EQ(RkBufferLength(&output), zeros.size());
    EXPECT_TRUE(std::equal(zeros.begin(), zeros.end(), RkBufferData(&output)));
    RkBufferFree(&output);
  }
}

TEST(RkCodecBzip2, CompressedOutputDecompressesWithTheLibraryDirectly) {
  std::mt19937 rng(4);
  for (int32_t blockSize : {1, 5, 9}) {
    for (size_t size : {size_t{0}, size_t{100}, size_t{1500000}}) {
      SCOPED_TRACE(testing::Message() << "block size " << blockSize << " size " << size);
      // The 100-byte case uses random bytes, which do not compress, unlike the text-like data of
      // the other sizes.
      const Bytes data = size == 100 ? RandomBytes(size, rng) : Compressible(size, rng);
      const auto packed = RunCodec(&RkCodecBzip2, RK_COMPRESS, blockSize, nullptr, data,
                                   RandomSplit(data.size(), rng, 200000));
      ASSERT_EQ(packed.step, 0);
      ASSERT_EQ(packed.end, 0);
      ASSERT_GE(packed.output.size(), 4u);
      EXPECT_EQ(packed.output[3], '0' + blockSize);  // "BZh" and the block size

      // The spare byte lets one extra output byte reach the comparison and fail it, while any more
      // makes the call itself fail.
      Bytes unpacked(data.size() + 1);
      unsigned unpackedSize = static_cast<unsigned>(unpacked.size());
      ASSERT_EQ(BZ2_bzBuffToBuffDecompress(
                    reinterpret_cast<char*>(unpacked.data()), &unpackedSize,
                    reinterpret_cast<char*>(const_cast<uint8_t*>(packed.output.data())),
                    static_cast<unsigned>(packed.output.size()), 0, 0),
                BZ_OK);
      unpacked.resize(unpackedSize);
      EXPECT_TRUE(unpacked == data);
    }
  }
}

TEST(RkCodecBzip2, CompressRefusesBlockSizesOutsideOneToNine) {
  for (int32_t blockSize : {0, 10, -1}) {
    RkBuffer output{};
    RkCodecStream stream{};
    EXPECT_EQ(RkCompressInit(&output, &stream, &RkCodecBzip2, blockSize, nullptr), -5)
        << blockSize;
    // A refused block size leaves the stream without state and the output buffer unopened.
    EXPECT_EQ(stream.state, nullptr);
    EXPECT_EQ(output.kind, 0u);
  }
}

TEST(RkCodecBzip2, DamagedAndTruncatedStreamsFail) {
  std::mt19937 rng(5);
  const Bytes data = Compressible(200000, rng);
  const auto packed = RunCodec(&RkCodecBzip2, RK_COMPRESS, 9, nullptr, data);
  ASSERT_EQ(packed.end, 0);

  Bytes damaged = packed.output;
  // Flipping bits in a middle byte corrupts the compressed data, so a step gets a library error,
  // which CodeOf turns into -4.
  damaged[damaged.size() / 2] ^= 0x55;
  const auto fromDamaged = RunCodec(&RkCodecBzip2, RK_DECOMPRESS, 0, nullptr, damaged);
  EXPECT_EQ(fromDamaged.step, -4);
  EXPECT_EQ(fromDamaged.end, 0);  // an end after a failed step only releases

  const Bytes notBzip2 = codec_test::ToBytes("BZh9 is not enough to make a stream");
  // A bare header followed by text is not a valid stream, so the library rejects it during the
  // step.
  EXPECT_EQ(RunCodec(&RkCodecBzip2, RK_DECOMPRESS, 0, nullptr, notBzip2).step, -4);

  // A stream cut short decompresses what it can but does not end in success.
  const Bytes truncated(packed.output.begin(), packed.output.end() - 20);
  const auto fromTruncated =
      RunCodec(&RkCodecBzip2, RK_DECOMPRESS, 0, nullptr, truncated);
  EXPECT_EQ(fromTruncated.step, 0);
  EXPECT_EQ(fromTruncated.end, -4);
  // With no input, nothing reaches a stream's end, so the end fails in the same way.
  EXPECT_EQ(RunCodec(&RkCodecBzip2, RK_DECOMPRESS, 0, nullptr, Bytes{}).end, -4);
}

TEST(RkCodecBzip2, AStepAfterTheEndIsRefused) {
  std::mt19937 rng(6);
  const Bytes data = Compressible(1000, rng);
  RkBuffer output{};
  RkCodecStream stream{};
  ASSERT_EQ(RkCompressInit(&output, &stream, &RkCodecBzip2, 9, nullptr), 0);
  ASSERT_EQ(RkCompress(&output, &stream, data.data(), data.size()), 0);
  ASSERT_EQ(RkCompressEnd(&output, &stream), 0);
  const uint64_t length = RkBufferLength(&output);
  // Compressing after the end is refused with -2, and the unchanged length shows that nothing was
  // written.
  EXPECT_EQ(RkCompress(&output, &stream, data.data(), data.size()), -2);
  EXPECT_EQ(RkBufferLength(&output), length);
  RkBufferFree(&output);
}

}  // namespace
