/*
 * Tests the keyed checksum against bundletest::KeyedChecksum for whole files and for ranges around
 * the read portion's size. They also check the failure messages and that those messages are silent
 * below level six. Further cases verify core files whose trailer holds the digest followed by four
 * unexamined bytes, and refuse files that leave no room for both data and trailer. Each test
 * writes its files into the scratch directory of ptest::ScratchTest.
 */
#include <filesystem>

#include "cores/core_bundle_test_support.h"
#include "cores/core_unzip.h"

namespace {

using bundletest::Bytes;

class ChecksumTest : public ptest::ScratchTest {};

Bytes DigestBytes(const RkDigest& digest) {
  return Bytes(reinterpret_cast<const char*>(digest.bytes), sizeof digest.bytes);
}

TEST_F(ChecksumTest, DigestMatchesOpenSSL) {
  // Longer than one 128 KiB portion, so that it is read in several.
  const Bytes file = bundletest::RandomBytes(300000, 5);
  ptest::WriteWholeFile("core.bin", file);
  struct Case {
    uint64_t offset;
    uint64_t count;  // 0: the whole file
    Bytes covered;
  };
  // Covers exactly one portion, one byte past a portion starting mid-file, and the last byte
  // alone.
  const Case cases[] = {
      {0, 0, file},
      {0, 1, file.substr(0, 1)},
      {0, 0x20000, file.substr(0, 0x20000)},
      {1000, 0x20001, file.substr(1000, 0x20001)},
      {299999, 1, file.substr(299999)},
  };
  for (const Case& c : cases) {
    RkDigest digest{};
    uint64_t count = c.count;
    ASSERT_EQ(ChecksumFile(&digest, "core.bin", c.offset, &count), 0) << c.offset;
    EXPECT_EQ(count, c.covered.size()) << c.offset;
    EXPECT_EQ(DigestBytes(digest), bundletest::KeyedChecksum(c.covered)) << c.offset;
  }
  // For an empty file the zero count stays zero and no bytes are read, so the digest covers only
  // the lead and trail constants.
  ptest::WriteWholeFile("empty.bin", "");
  RkDigest digest{};
  uint64_t count = 0;
  ASSERT_EQ(ChecksumFile(&digest, "empty.bin", 0, &count), 0);
  EXPECT_EQ(DigestBytes(digest), bundletest::KeyedChecksum(""));
}

TEST_F(ChecksumTest, FailuresAreReportedAtLevelSix) {
  ptest::WriteWholeFile("core.bin", bundletest::RandomBytes(1000, 6));
  struct Case {
    const char* path;
    uint64_t offset;
    uint64_t count;
    const char* log;
  };
  // A nonzero count skips the stat, so the second case fails at open instead. A count of 1001 on a
  // 1000-byte file leaves one byte unread.
  const Case cases[] = {
      {"absent.bin", 0, 0, "- Couldn't get info for file absent.bin\n"},
      {"absent.bin", 0, 10, "- Couldn't open file absent.bin for checksum\n"},
      {"core.bin", 0, 1001, "Premature end of file when checksumming (bytestodo = 1)\n"},
      {"core.bin", 900, 300,
       "Premature end of file when checksumming (bytestodo = 200)\n"},
  };
  for (const Case& c : cases) {
    RkDigest digest{};
    uint64_t count = c.count;
    int result = 0;
    EXPECT_EQ(ptest::CaptureLog(
                  [&] { result = ChecksumFile(&digest, c.path, c.offset, &count); }),
              c.log)
        << c.path << " " << c.count;
    EXPECT_EQ(result, -1) << c.path << " " << c.count;
    // At verbosity 5 the same failures log nothing, which shows the messages need level six.
    // Verbosity is set back to 9 for the next case.
    LogVerbosity = 5;
    EXPECT_EQ(ptest::CaptureLog(
                  [&] { result = ChecksumFile(&digest, c.path, c.offset, &count); }),
              "")
        << c.path << " " << c.count;
    LogVerbosity = 9;
  }
}

TEST_F(ChecksumTest, VerifyReadsTheTrailer) {
  const Bytes data = bundletest::RandomBytes(5000, 8);
  // The layout a verify expects: the data, then its keyed checksum, then four more bytes.
  const Bytes sound = data + bundletest::KeyedChecksum(data) + "free";
  Bytes changedData = sound;
  changedData[10] ^= 1;
  Bytes changedDigest = sound;
  changedDigest[data.size() + 31] ^= 1;
  struct Case {
    const char* what;
    Bytes file;
    int result;
  };
  // A leading extra byte shifts both the hashed range and the stored digest by one, so the verify
  // fails.
  const Case cases[] = {
      {"sound", sound, 0},
      {"the last four bytes are not examined",
       data + bundletest::KeyedChecksum(data) + "FREE", 0},
      {"one byte of one data byte",
       data.substr(0, 1) + bundletest::KeyedChecksum(data.substr(0, 1)) + "1234", 0},
      {"data changed", changedData, -1},
      {"digest changed", changedDigest, -1},
      {"trailer one byte too far", "x" + sound, -1},
  };
  for (const Case& c : cases) {
    ptest::WriteWholeFile("core.bin", c.file);
    EXPECT_EQ(VerifyCoreChecksum("core.bin"), c.result) << c.what;
  }
}

TEST_F(ChecksumTest, FilesWithoutRoomForDataAndTrailerAreRefused) {
  struct Case {
    const char* what;
    const char* path;
    Bytes file;
  };
  const Case cases[] = {
      {"missing", "absent.bin", ""},
      {"empty", "core.bin", ""},
      {"shorter than the trailer", "core.bin", Bytes(20, 'x')},
      // The checksum of nothing, laid as a trailer: no data to check.
      {"the trailer alone", "core.bin", bundletest::KeyedChecksum("") + "free"},
  };
  for (const Case& c : cases) {
    // The file is removed first so that the missing case finds nothing left over from an earlier
    // case.
    std::filesystem::remove("core.bin");
    if (std::string(c.path) == "core.bin") ptest::WriteWholeFile(c.path, c.file);
    int result = 0;
    // All four cases produce this one message, since a missing file, an unreadable size and a file
    // no longer than the trailer are refused by the same check.
    EXPECT_EQ(ptest::CaptureLog([&] { result = VerifyCoreChecksum(c.path); }),
              std::string("- Couldn't get size info for core file: ") + c.path + "\n")
        << c.what;
    EXPECT_EQ(result, -1) << c.what;
  }
}

}  // namespace
