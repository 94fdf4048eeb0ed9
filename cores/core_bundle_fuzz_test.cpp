// Random and cut bundles through the readers of UnzipCore, under the
// sanitizers: nothing may crash, leak or read out of bounds, and nothing
// but a genuine bundle may be unpacked.
#include <filesystem>

#include "cores/core_bundle_test_support.h"
#include "cores/core_unzip.h"

namespace {

using bundletest::Bytes;

constexpr const char* kBundle = "Core_d1.tvx";
constexpr const char* kCore = "TvxCore_d1.exe";

class BundleFuzzTest : public ptest::ScratchTest {
 protected:
  static void SetUpTestSuite() { key_ = new bundletest::DevKey; }
  static void TearDownTestSuite() { delete key_; }

  void SetUp() override {
    ScratchTest::SetUp();
    LogVerbosity = 0;  // thousands of runs; their messages are tested elsewhere
    core_ = bundletest::SampleCore(3000, 41);
    stream_ = bundletest::Bzip2(core_);
    genuine_ = key_->Bundle(stream_);
  }

  // Unpacks file in mode from a clean start: the result and whether a core
  // file with anything in it was written.
  static int Unpack(const Bytes& file, int mode, bool* unpacked) {
    std::filesystem::remove(kCore);
    ptest::WriteWholeFile(kBundle, file);
    const int result = UnzipCore(kBundle, kCore, mode);
    *unpacked = std::filesystem::exists(kCore) && std::filesystem::file_size(kCore) > 0;
    return result;
  }

  // Offsets the signature check examines: the magic, L and S, the data and
  // the signature block except the bytes a verifier may leave alone (its
  // unexamined field, and kind and flag of its header, which the signed
  // block repeats).
  std::vector<size_t> ExaminedOffsets() const {
    std::vector<size_t> offsets;
    const size_t signatureAt = 512 + stream_.size();
    for (size_t at = 0; at < genuine_.size(); ++at) {
      const bool header = at < 4 || (at >= 16 && at < 32);
      const bool data = at >= 512 && at < signatureAt;
      const bool signature =
          at >= signatureAt && (at - signatureAt < 24 || at - signatureAt >= 34);
      if (header || data || signature) offsets.push_back(at);
    }
    return offsets;
  }

  static bundletest::DevKey* key_;
  Bytes core_, stream_, genuine_;
};

bundletest::DevKey* BundleFuzzTest::key_ = nullptr;

TEST_F(BundleFuzzTest, TheGenuineBundleUnpacks) {
  bool unpacked = false;
  EXPECT_EQ(Unpack(genuine_, CORE_CHECK_SIGNATURE, &unpacked), 0);
  EXPECT_TRUE(unpacked);
  EXPECT_TRUE(ptest::ReadWholeFile(kCore) == core_);
}

TEST_F(BundleFuzzTest, EveryCutBundleIsRefused) {
  for (size_t length = 0; length < genuine_.size(); ++length) {
    bool unpacked = true;
    ASSERT_EQ(Unpack(genuine_.substr(0, length), CORE_CHECK_SIGNATURE, &unpacked), -1)
        << length;
    ASSERT_FALSE(unpacked) << length;
  }
}

TEST_F(BundleFuzzTest, ChangedBytesAreRefused) {
  const std::vector<size_t> offsets = ExaminedOffsets();
  std::mt19937 random(42);
  for (int round = 0; round < 400; ++round) {
    Bytes bundle = genuine_;
    const int changes = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < changes; ++i) {
      bundle[offsets[random() % offsets.size()]] ^= static_cast<char>(1 + random() % 255);
    }
    bool unpacked = true;
    ASSERT_EQ(Unpack(bundle, CORE_CHECK_SIGNATURE, &unpacked), -1) << round;
    ASSERT_FALSE(unpacked) << round;
  }
}

TEST_F(BundleFuzzTest, RandomLengthsAndRandomFilesAreRefused) {
  std::mt19937_64 random(43);
  for (int round = 0; round < 600; ++round) {
    Bytes bundle;
    switch (round % 3) {
      case 0:  // lengths anywhere, or just around the file's own
        bundle = genuine_;
        bundletest::PutBE64(&bundle, 16,
                            round % 2 ? random() : random() % genuine_.size());
        bundletest::PutBE64(&bundle, 24, round % 4 ? random() % 400 : random());
        break;
      case 1:  // noise behind a good magic
        bundle = bundletest::RandomBytes(random() % 4096, static_cast<uint32_t>(round));
        if (bundle.size() >= 4) bundle.replace(0, 4, genuine_.substr(0, 4));
        break;
      default:  // the genuine header in front of noise
        bundle = genuine_.substr(0, 512) +
                 bundletest::RandomBytes(random() % 4096, static_cast<uint32_t>(round));
        break;
    }
    bool unpacked = true;
    ASSERT_EQ(Unpack(bundle, CORE_CHECK_SIGNATURE, &unpacked), -1) << round;
    ASSERT_FALSE(unpacked) << round;
  }
}

TEST_F(BundleFuzzTest, UncheckedAndChecksummedReadersSurviveDamage) {
  const Bytes checksummed = stream_ + bundletest::KeyedChecksum(stream_) + "free";
  std::mt19937 random(44);
  for (size_t length = 0; length < stream_.size(); ++length) {
    bool unpacked = true;
    // A stream cut short is never a core, checked or not.
    ASSERT_EQ(Unpack(stream_.substr(0, length), CORE_CHECK_NONE, &unpacked), -1)
        << length;
    ASSERT_FALSE(unpacked) << length;
    ASSERT_EQ(Unpack(checksummed.substr(0, length), CORE_CHECK_CHECKSUM, &unpacked), -1)
        << length;
    ASSERT_FALSE(unpacked) << length;
  }
  for (int round = 0; round < 300; ++round) {
    Bytes file = checksummed;
    file[random() % (file.size() - 4)] ^= static_cast<char>(1 + random() % 255);
    bool unpacked = true;
    ASSERT_EQ(Unpack(file, CORE_CHECK_CHECKSUM, &unpacked), -1) << round;
    ASSERT_FALSE(unpacked) << round;
    // Unchecked, a damaged stream may still decompress to something; it
    // must only never crash and never claim success without a core.
    const int result = Unpack(file, CORE_CHECK_NONE, &unpacked);
    ASSERT_TRUE(result == -1 || unpacked) << round;
  }
}

}  // namespace
