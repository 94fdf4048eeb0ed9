#include "cores/core_unzip.h"

#include <sys/stat.h>

#include <filesystem>

#include "cores/core_bundle_test_support.h"
#include "tools/bundle/test_key.h"

namespace {

using bundletest::Bytes;
using bundletest::DevKey;

constexpr const char* kBundle = "Core_d1.tvx";
constexpr const char* kCore = "TvxCore_d1.exe";

class UnzipCoreTest : public ptest::ScratchTest {
 protected:
  static void SetUpTestSuite() { key_ = new DevKey; }
  static void TearDownTestSuite() { delete key_; }

  void SetUp() override {
    ScratchTest::SetUp();
    LogVerbosity = 3;
  }

  // Writes bundle to kBundle, unpacks it into kCore and returns the log.
  static std::string Unzip(const Bytes& bundle, int mode, int* result) {
    ptest::WriteWholeFile(kBundle, bundle);
    return ptest::CaptureLog([&] { *result = UnzipCore(kBundle, kCore, mode); });
  }

  static std::string Decompressed(size_t size) {
    return "Decompressed " + std::string(kCore) + " (" + std::to_string(size) +
           " bytes) successfully\n";
  }

  static DevKey* key_;
};

DevKey* UnzipCoreTest::key_ = nullptr;

TEST_F(UnzipCoreTest, GenuineBundleIsUnpackedIntoAnExecutableCore) {
  // Big enough that the stream takes more than one 128 KiB portion.
  const Bytes core = bundletest::SampleCore(400000) + bundletest::RandomBytes(150000, 3);
  const Bytes stream = bundletest::Bzip2(core);
  ASSERT_GT(stream.size(), 0x20000u);
  int result = -1;
  const std::string log = Unzip(key_->Bundle(stream), CORE_CHECK_SIGNATURE, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(log,
            "Verifying core Core_d1.tvx...\nSignature is VALID\n\n"
            "Trying to unzip core TvxCore_d1.exe\n" +
                Decompressed(core.size()));
  EXPECT_EQ(ptest::ReadWholeFile(kCore), core);
  struct stat facts {};
  ASSERT_EQ(stat(kCore, &facts), 0);
  EXPECT_NE(facts.st_mode & S_IXUSR, 0u);
}

TEST_F(UnzipCoreTest, RefusedBundlesLeaveTheCoreAsItWas) {
  const Bytes stream = bundletest::Bzip2(bundletest::SampleCore(20000));
  const RkRSAKey& key = key_->key();
  const RkDigest digest = bundletest::BundleDigest(stream);
  const Bytes genuine = key_->Bundle(stream);
  const size_t signatureAt = 512 + stream.size();
  auto signedAt = [&](int64_t stamp, uint8_t kind = 5, uint8_t flag = 0xCC) {
    return bundletest::LayBundle(
        stream, bundletest::SignatureBlock(key, digest, {stamp, kind, flag}));
  };
  Bytes changedData = genuine;
  changedData[512 + stream.size() / 2] ^= 1;
  Bytes badMagic = genuine;
  badMagic[2] ^= 0x40;
  Bytes shortSignature = genuine.substr(0, signatureAt + 100);
  bundletest::PutBE64(&shortSignature, 24, 100);
  TestKey other(0x2222);
  const Bytes otherKeys = bundletest::LayBundle(
      stream, bundletest::SignatureBlock(other.privateKey, digest, {key_->Now()}));
  Bytes dataBeyondFile = genuine;
  bundletest::PutBE64(&dataBeyondFile, 16, 0xFFFFFFFFFFFFFF00);
  Bytes signatureBeyondFile = genuine;
  bundletest::PutBE64(&signatureBeyondFile, 24, genuine.size());

  struct Case {
    const char* what;
    Bytes bundle;
    const char* message;
  };
  const Case cases[] = {
      {"one data byte changed", changedData, "Signature is _NOT_ valid on given file.\n"},
      {"wrong magic", badMagic, "Bad file format for downloaded core bundle.\n"},
      {"header cut short", genuine.substr(0, 300),
       "Could not read compressed core for verification.\n"},
      {"signature block shorter than the key", shortSignature,
       "Invalid signature in downloaded core file.\n"},
      {"another key's signature", otherKeys,
       "Unable to decode signature from downloaded core file.\n"},
      {"stamp before the key's window", signedAt(key.validFrom - 1),
       "Unable to decode signature from downloaded core file.\n"},
      {"stamp after the key's window", signedAt(key.validUntil + 1),
       "Unable to decode signature from downloaded core file.\n"},
      {"kind 6", signedAt(key_->Now(), 6), "Signature is _NOT_ valid on given file.\n"},
      {"flag 0x33", signedAt(key_->Now(), 5, 0x33),
       "Signature is _NOT_ valid on given file.\n"},
      {"data length beyond the file", dataBeyondFile,
       "Error reading signature from downloaded core file.\n"},
      {"signature length beyond the file", signatureBeyondFile,
       "Error reading signature from downloaded core file.\n"},
  };
  for (const Case& c : cases) {
    ptest::WriteWholeFile(kCore, "the old core");
    int result = 0;
    const std::string log = Unzip(c.bundle, CORE_CHECK_SIGNATURE, &result);
    EXPECT_EQ(result, -1) << c.what;
    EXPECT_EQ(log, std::string("Verifying core Core_d1.tvx...\n") + c.message +
                       "Failed to verify core\n")
        << c.what;
    EXPECT_EQ(ptest::ReadWholeFile(kCore), "the old core") << c.what;
  }

  std::filesystem::remove(kBundle);
  int result = 0;
  EXPECT_EQ(ptest::CaptureLog(
                [&] { result = UnzipCore(kBundle, kCore, CORE_CHECK_SIGNATURE); }),
            "Verifying core Core_d1.tvx...\nError opening compressed core file\n"
            "Failed to verify core\n");
  EXPECT_EQ(result, -1);
}

TEST_F(UnzipCoreTest, StampsOnTheEdgesOfTheKeysWindowAreAccepted) {
  const Bytes core = bundletest::SampleCore(5000);
  const Bytes stream = bundletest::Bzip2(core);
  const RkRSAKey& key = key_->key();
  for (int64_t stamp : {key.validFrom, key.validUntil}) {
    std::filesystem::remove(kCore);
    int result = -1;
    Unzip(bundletest::LayBundle(
              stream,
              bundletest::SignatureBlock(key, bundletest::BundleDigest(stream), {stamp})),
          CORE_CHECK_SIGNATURE, &result);
    EXPECT_EQ(result, 0) << stamp;
    EXPECT_EQ(ptest::ReadWholeFile(kCore), core) << stamp;
  }
}

TEST_F(UnzipCoreTest, SignedButDamagedStreamLeavesAnEmptyCore) {
  const Bytes stream = bundletest::Bzip2(bundletest::SampleCore(200000));
  Bytes damaged = stream;
  damaged[damaged.size() / 2] ^= 0x5A;
  struct Case {
    const char* what;
    Bytes data;
    const char* message;
  };
  const Case cases[] = {
      {"a changed byte", damaged, "UnzipCore: Couldn't RkDecompress\n"},
      // The stream must end within the signed bytes: the signature block
      // behind them is never taken for the rest of it.
      {"cut in the middle", stream.substr(0, stream.size() / 2),
       "UnzipCore: Couldn't RkDecompressEnd\n"},
  };
  for (const Case& c : cases) {
    ptest::WriteWholeFile(kCore, "the old core");
    int result = 0;
    const std::string log = Unzip(key_->Bundle(c.data), CORE_CHECK_SIGNATURE, &result);
    EXPECT_EQ(result, -1) << c.what;
    EXPECT_EQ(log, std::string("Verifying core Core_d1.tvx...\nSignature is VALID\n\n"
                               "Trying to unzip core TvxCore_d1.exe\n") +
                       c.message)
        << c.what;
    ASSERT_TRUE(std::filesystem::exists(kCore)) << c.what;
    EXPECT_EQ(std::filesystem::file_size(kCore), 0u) << c.what;
  }
}

// Input of which libbz2 makes a stream of exactly size bytes: noise that
// packs into about a hundred bytes less (noise grows by nearly 1% when
// packed), then as much of a four-letter tail as brings it to size. Each letter moves the
// packed size by a few bytes either way, so some length lands on size.
Bytes InputForStreamOf(size_t size) {
  const Bytes noise = bundletest::RandomBytes(size - 1100, 11);
  std::mt19937 random(1);
  for (Bytes input = noise; input.size() < noise.size() + 2000;
       input += "acgt"[random() % 4]) {
    if (bundletest::Bzip2(input).size() == size) return input;
  }
  ADD_FAILURE() << "no input packs into exactly " << size << " bytes";
  return {};
}

TEST_F(UnzipCoreTest, StreamEndingWhereAPortionEndsStillUnpacks) {
  const Bytes core = InputForStreamOf(0x20000);
  const Bytes stream = bundletest::Bzip2(core);
  ASSERT_EQ(stream.size(), 0x20000u);
  int result = -1;
  Unzip(key_->Bundle(stream), CORE_CHECK_SIGNATURE, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ptest::ReadWholeFile(kCore), core);

  // Unchecked, the next portion holds only what follows the stream.
  std::filesystem::remove(kCore);
  Unzip(stream + bundletest::RandomBytes(5000, 4), CORE_CHECK_NONE, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ptest::ReadWholeFile(kCore), core);
}

TEST_F(UnzipCoreTest, UncheckedAndChecksummedFiles) {
  const Bytes core = bundletest::SampleCore(70000);
  const Bytes stream = bundletest::Bzip2(core);
  const Bytes checksummed = stream + bundletest::KeyedChecksum(stream) + "free";
  Bytes wrongTrailer = checksummed;
  wrongTrailer[stream.size() + 5] ^= 1;
  const std::string unzipped =
      "Trying to unzip core TvxCore_d1.exe\n" + Decompressed(core.size());
  struct Case {
    const char* what;
    Bytes file;
    int mode;
    int result;
    std::string log;
  };
  const Case cases[] = {
      {"no check", stream + "anything after the stream", CORE_CHECK_NONE, 0,
       "Verifying core Core_d1.tvx...\n" + unzipped},
      {"checksum", checksummed, CORE_CHECK_CHECKSUM, 0,
       "Verifying core Core_d1.tvx...\n\n" + unzipped},
      {"checksum, free bytes changed",
       stream + bundletest::KeyedChecksum(stream) + "FREE", CORE_CHECK_CHECKSUM, 0,
       "Verifying core Core_d1.tvx...\n\n" + unzipped},
      {"checksum, trailer changed", wrongTrailer, CORE_CHECK_CHECKSUM, -1,
       "Verifying core Core_d1.tvx...\nFailed to verify core checksum\n\n"},
      {"a mode that checks nothing known", checksummed, 3, -1,
       "Verifying core Core_d1.tvx...\nFailed to verify core\n"},
  };
  for (const Case& c : cases) {
    ptest::WriteWholeFile(kCore, "the old core");
    int result = 0;
    EXPECT_EQ(Unzip(c.file, c.mode, &result), c.log) << c.what;
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(ptest::ReadWholeFile(kCore), c.result == 0 ? core : "the old core")
        << c.what;
  }
}

TEST_F(UnzipCoreTest, ExistingCoreWithoutExecutePermissionBecomesExecutable) {
  ptest::WriteWholeFile(kCore, "the old core");
  ASSERT_EQ(chmod(kCore, 0600), 0);
  int result = -1;
  Unzip(key_->Bundle(bundletest::Bzip2("a core")), CORE_CHECK_SIGNATURE, &result);
  ASSERT_EQ(result, 0);
  EXPECT_EQ(ptest::ReadWholeFile(kCore), "a core");
  struct stat facts {};
  ASSERT_EQ(stat(kCore, &facts), 0);
  EXPECT_EQ(facts.st_mode & 0777, 0700u);
}

TEST_F(UnzipCoreTest, FilesThatCannotBeOpened) {
  ptest::WriteWholeFile(kBundle, bundletest::Bzip2("a core"));
  int result = 0;
  EXPECT_EQ(ptest::CaptureLog([&] {
              result = UnzipCore(kBundle, "no/such/folder/core.exe", CORE_CHECK_NONE);
            }),
            "Verifying core Core_d1.tvx...\n"
            "Trying to unzip core no/such/folder/core.exe\n"
            "- Couldn't open file no/such/folder/core.exe \n");
  EXPECT_EQ(result, -1);
  EXPECT_EQ(ptest::CaptureLog(
                [&] { result = UnzipCore("absent.tvx", kCore, CORE_CHECK_NONE); }),
            "Verifying core absent.tvx...\nTrying to unzip core TvxCore_d1.exe\n"
            "- Couldn't open file absent.tvx \n");
  EXPECT_EQ(result, -1);
  EXPECT_FALSE(std::filesystem::exists(kCore));
}

}  // namespace
