/*
 * Tests UnzipCore and CoreTemporariesRemove in a scratch folder. Each test writes a bundle to
 * kBundle, runs UnzipCore into kCore while capturing the log, then checks the result, the exact
 * log text, the core's bytes and, where it matters, the signing record and every name left in the
 * folder. Bundles come from the bundletest helpers, signed with one key made per suite, so each
 * case differs from a genuine bundle only in the bytes it changes. Refusal cases write an old core
 * first and require it unchanged afterwards, which is how the tests show that an install is all or
 * nothing.
 */
#include "cores/core_unzip.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <set>

#include "cores/core_bundle_test_support.h"
#include "cores/core_install.h"
#include "tools/bundle/test_key.h"

namespace {

using bundletest::Bytes;
using bundletest::DevKey;

// The expected logs spell these names out literally, so renaming either file means rewriting those
// texts as well.
constexpr const char* kBundle = "Core_d1.tvx";
constexpr const char* kCore = "TvxCore_d1.exe";

class UnzipCoreTest : public ptest::ScratchTest {
 protected:
  // One key is made for the whole suite and shared by every test, because each bundle needs only
  // some genuine signature; TearDownTestSuite frees it.
  static void SetUpTestSuite() { key_ = new DevKey; }
  static void TearDownTestSuite() { delete key_; }

  void SetUp() override {
    ScratchTest::SetUp();
    // Reset before every test, because the expected logs are compared whole and depend on which
    // lines the verbosity lets through.
    LogVerbosity = 3;
  }

  // Writes bundle to kBundle, unpacks it into kCore and returns the log.
  static std::string Unzip(const Bytes& bundle, int mode, int* result) {
    // The bundle file is rewritten on each call, so a loop of cases can reuse kBundle. The result
    // is set inside the capture, so the log holds only UnzipCore's own lines.
    ptest::WriteWholeFile(kBundle, bundle);
    return ptest::CaptureLog([&] { *result = UnzipCore(kBundle, kCore, mode); });
  }

  // The last line of a successful unpack. For example, the first test's 400000 + 150000 bytes give
  // "(550000 bytes)".
  static std::string Decompressed(size_t size) {
    return "Decompressed " + std::string(kCore) + " (" + std::to_string(size) +
           " bytes) successfully\n";
  }

  // A genuine bundle of stream signed at stamp.
  static Bytes SignedAt(const Bytes& stream, int64_t stamp) {
    // Only the stamp is chosen here; the record tests use it to place a genuine bundle before, at
    // or after the installed core's signing time.
    return bundletest::LayBundle(
        stream, bundletest::SignatureBlock(key_->key(), bundletest::BundleDigest(stream),
                                           {stamp}));
  }

  static DevKey* key_;
};

// The names in the current folder: what an install left behind.
std::set<std::string> FolderNames() {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("."))
    names.insert(entry.path().filename().string());
  // The scratch fixture's own "work" entry is dropped, so the set holds only what the tests and
  // UnzipCore made.
  names.erase("work");
  return names;
}

DevKey* UnzipCoreTest::key_ = nullptr;

TEST_F(UnzipCoreTest, GenuineBundleIsUnpackedIntoAnExecutableCore) {
  // Big enough that the stream takes more than one 128 KiB portion.
  const Bytes core = bundletest::SampleCore(400000) + bundletest::RandomBytes(150000, 3);
  const Bytes stream = bundletest::Bzip2(core);
  // Guards the premise: a stream of at most 0x20000 bytes would fit one portion and prove nothing
  // about reading across portions.
  ASSERT_GT(stream.size(), 0x20000u);
  int result = -1;
  const std::string log = Unzip(key_->Bundle(stream), CORE_CHECK_SIGNATURE, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(log,
            "Verifying core Core_d1.tvx...\nSignature is VALID\n\n"
            "Trying to unzip core TvxCore_d1.exe\n" +
                Decompressed(core.size()));
  EXPECT_EQ(ptest::ReadWholeFile(kCore), core);
  // Installing must also leave the core executable by its owner, not just holding the right bytes.
  struct stat facts {};
  ASSERT_EQ(stat(kCore, &facts), 0);
  EXPECT_NE(facts.st_mode & S_IXUSR, 0u);
}

TEST_F(UnzipCoreTest, RefusedBundlesLeaveTheCoreAsItWas) {
  const Bytes stream = bundletest::Bzip2(bundletest::SampleCore(20000));
  const RkRSAKey& key = key_->key();
  const RkDigest digest = bundletest::BundleDigest(stream);
  const Bytes genuine = key_->Bundle(stream);
  // The data starts 512 bytes into the bundle and the signature block follows the stream.
  const size_t signatureAt = 512 + stream.size();
  auto signedAt = [&](int64_t stamp, uint8_t kind = 5, uint8_t flag = 0xCC) {
    return bundletest::LayBundle(
        stream, bundletest::SignatureBlock(key, digest, {stamp, kind, flag}));
  };
  Bytes changedData = genuine;
  // Flips one bit in the middle of the compressed data, which the signature covers.
  changedData[512 + stream.size() / 2] ^= 1;
  Bytes badMagic = genuine;
  badMagic[2] ^= 0x40;
  // Keeps only the first 100 bytes of the signature block and writes 100 as its length at offset
  // 24, so the length agrees with the file but is shorter than the key's signature.
  Bytes shortSignature = genuine.substr(0, signatureAt + 100);
  bundletest::PutBE64(&shortSignature, 24, 100);
  // A second key signs the same digest at a current time, which the trusted key cannot decode.
  TestKey other(0x2222);
  const Bytes otherKeys = bundletest::LayBundle(
      stream, bundletest::SignatureBlock(other.privateKey, digest, {key_->Now()}));
  Bytes dataBeyondFile = genuine;
  // A data length near 2^64 at offset 16 must fail as a read error.
  bundletest::PutBE64(&dataBeyondFile, 16, 0xFFFFFFFFFFFFFF00);
  Bytes signatureBeyondFile = genuine;
  // A signature length equal to the whole file cannot fit after the header and the data.
  bundletest::PutBE64(&signatureBeyondFile, 24, genuine.size());

  struct Case {
    const char* what;
    Bytes bundle;
    const char* message;
  };
  // Stamps outside the key's window fail as an undecodable signature. A kind or flag other than 5
  // and 0xCC fails as an invalid one, even though the RSA signature itself is genuine.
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
    // The old core is rewritten each round, so a case that installed something would not be hidden
    // by an earlier one.
    ptest::WriteWholeFile(kCore, "the old core");
    int result = 0;
    const std::string log = Unzip(c.bundle, CORE_CHECK_SIGNATURE, &result);
    EXPECT_EQ(result, -1) << c.what;
    EXPECT_EQ(log, std::string("Verifying core Core_d1.tvx...\n") + c.message +
                       "Failed to verify core\n")
        << c.what;
    EXPECT_EQ(ptest::ReadWholeFile(kCore), "the old core") << c.what;
  }

  // With no bundle at all, the failure comes from opening it, still logged under the verify
  // heading.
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
  // The window includes both ends: a bundle signed in the first second or the last second of the
  // key's validity both install.
  for (int64_t stamp : {key.validFrom, key.validUntil}) {
    // Removed so that the read below proves this round wrote the core.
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

TEST_F(UnzipCoreTest, SignedButDamagedStreamLeavesTheCoreAsItWas) {
  const Bytes stream = bundletest::Bzip2(bundletest::SampleCore(200000));
  Bytes damaged = stream;
  // The signature is made over the damaged stream, so verification passes and only decompression
  // fails.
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
  // Runs with and without an installed core: a failed unpack must neither change an existing core
  // nor create a new one.
  for (const bool installed : {true, false}) {
    for (const Case& c : cases) {
      std::filesystem::remove(kCore);
      if (installed) ptest::WriteWholeFile(kCore, "the old core");
      int result = 0;
      const std::string log = Unzip(key_->Bundle(c.data), CORE_CHECK_SIGNATURE, &result);
      EXPECT_EQ(result, -1) << c.what;
      EXPECT_EQ(log, std::string("Verifying core Core_d1.tvx...\nSignature is VALID\n\n"
                                 "Trying to unzip core TvxCore_d1.exe\n") +
                         c.message)
          << c.what;
      EXPECT_EQ(std::filesystem::exists(kCore), installed) << c.what;
      if (installed) {
        EXPECT_EQ(ptest::ReadWholeFile(kCore), "the old core") << c.what;
      }
      const std::set<std::string> left = installed ? std::set<std::string>{kBundle, kCore}
                                                   : std::set<std::string>{kBundle};
      // Only the bundle and any old core may remain; no partial output is left under any name.
      EXPECT_EQ(FolderNames(), left) << c.what;
    }
  }
}

// Input of which libbz2 makes a stream of exactly size bytes: noise that
// packs into about a hundred bytes less (noise grows by nearly 1% when
// packed), then as much of a four-letter tail as brings it to size. Each letter moves the
// packed size by a few bytes either way, so some length lands on size.
Bytes InputForStreamOf(size_t size) {
  // For a size of 0x20000 this is 129972 bytes of noise.
  const Bytes noise = bundletest::RandomBytes(size - 1100, 11);
  // A fixed seed makes the search choose the same letters and stop at the same length on every
  // run.
  std::mt19937 random(1);
  // Adds one letter per try and gives up 2000 letters past the noise; each try compresses the
  // whole input again.
  for (Bytes input = noise; input.size() < noise.size() + 2000;
       input += "acgt"[random() % 4]) {
    if (bundletest::Bzip2(input).size() == size) return input;
  }
  // ADD_FAILURE is used because the function returns a value; the caller's ASSERT_EQ on the stream
  // size then stops the test.
  ADD_FAILURE() << "no input packs into exactly " << size << " bytes";
  return {};
}

TEST_F(UnzipCoreTest, StreamEndingWhereAPortionEndsStillUnpacks) {
  const Bytes core = InputForStreamOf(0x20000);
  const Bytes stream = bundletest::Bzip2(core);
  // A stream exactly one 128 KiB portion long, so the end of the stream and the end of a portion
  // coincide.
  ASSERT_EQ(stream.size(), 0x20000u);
  int result = -1;
  Unzip(key_->Bundle(stream), CORE_CHECK_SIGNATURE, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ptest::ReadWholeFile(kCore), core);

  // Unchecked, the next portion holds only what follows the stream.
  std::filesystem::remove(kCore);
  // Unchecked mode has no signature block, so the 5000 random bytes after the stream make up the
  // next portion and must be ignored.
  Unzip(stream + bundletest::RandomBytes(5000, 4), CORE_CHECK_NONE, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ptest::ReadWholeFile(kCore), core);
}

TEST_F(UnzipCoreTest, UncheckedAndChecksummedFiles) {
  const Bytes core = bundletest::SampleCore(70000);
  const Bytes stream = bundletest::Bzip2(core);
  // The keyed digest is followed by four bytes ("free") that are not examined, which together make
  // the 36-byte trailer.
  const Bytes checksummed = stream + bundletest::KeyedChecksum(stream) + "free";
  Bytes wrongTrailer = checksummed;
  // Flips a bit five bytes into the digest, inside the checked part of the trailer.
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
  // Checksum mode logs an extra blank line after the heading. Mode 3 matches no known check and
  // fails before any unzip is tried.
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
    // The core changes only on success; every failure keeps the old bytes.
    EXPECT_EQ(ptest::ReadWholeFile(kCore), c.result == 0 ? core : "the old core")
        << c.what;
  }
}

TEST_F(UnzipCoreTest, ExistingCoreWithoutExecutePermissionBecomesExecutable) {
  ptest::WriteWholeFile(kCore, "the old core");
  // Mode 0600 has no execute bit; the new core must come out as exactly 0700 rather than keeping
  // the old file's mode.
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
              // A core path inside a missing folder fails when the output is opened, logged with a
              // trailing space before the newline.
              result = UnzipCore(kBundle, "no/such/folder/core.exe", CORE_CHECK_NONE);
            }),
            "Verifying core Core_d1.tvx...\n"
            "Trying to unzip core no/such/folder/core.exe\n"
            "- Couldn't open file no/such/folder/core.exe \n");
  EXPECT_EQ(result, -1);
  // A missing bundle in unchecked mode fails at the same point under the bundle's name, and no
  // core is created.
  EXPECT_EQ(ptest::CaptureLog(
                [&] { result = UnzipCore("absent.tvx", kCore, CORE_CHECK_NONE); }),
            "Verifying core absent.tvx...\nTrying to unzip core TvxCore_d1.exe\n"
            "- Couldn't open file absent.tvx \n");
  EXPECT_EQ(result, -1);
  EXPECT_FALSE(std::filesystem::exists(kCore));
}

// The signing record keeps a core from being replaced by an older genuine
// one: a bundle signed earlier than the installed core is refused, one
// signed at the same time or later replaces it and moves the record on.
TEST_F(UnzipCoreTest, ABundleSignedBeforeTheInstalledCoreIsRefused) {
  const RkRSAKey& key = key_->key();
  // 400 days into the key's window, leaving room for the earlier and later stamps; the ASSERT
  // covers a window too short for that.
  const int64_t base = key.validFrom + 400 * 86400;
  ASSERT_LT(base, key.validUntil);
  const Bytes newCore = bundletest::SampleCore(30000, 9);
  const Bytes stream = bundletest::Bzip2(newCore);
  // The signing record sits beside the core, named as the core plus ".signed", and holds a decimal
  // time and a newline.
  const std::string record = std::string(kCore) + ".signed";
  struct Case {
    const char* what;
    const char* recorded;  // the record before; nullptr: none
    bool corePresent;
    int64_t signedAt;
    bool accepted;
  };
  const std::string at = std::to_string(base) + "\n";
  // A record that holds no number sets no limit, so even an earlier bundle installs and the record
  // is rewritten with its time. The "core removed" case shows that the record alone still refuses.
  const Case cases[] = {
      {"no record", nullptr, true, base, true},
      {"signed at the same time", at.c_str(), true, base, true},
      {"signed later", at.c_str(), true, base + 1, true},
      {"signed a second earlier", at.c_str(), true, base - 1, false},
      {"signed a year earlier", at.c_str(), true, base - 365 * 86400, false},
      // The record outlives a core that was removed.
      {"earlier, core removed", at.c_str(), false, base - 1, false},
      {"a record that holds no time", "soon\n", true, base - 1, true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(kCore);
    std::filesystem::remove(record);
    if (c.corePresent) ptest::WriteWholeFile(kCore, "the installed core");
    if (c.recorded != nullptr) ptest::WriteWholeFile(record, c.recorded);
    int result = 0;
    const std::string log =
        Unzip(SignedAt(stream, c.signedAt), CORE_CHECK_SIGNATURE, &result);
    if (c.accepted) {
      EXPECT_EQ(result, 0) << c.what << "\n" << log;
      EXPECT_EQ(ptest::ReadWholeFile(kCore), newCore) << c.what;
      EXPECT_EQ(ptest::ReadWholeFile(record), std::to_string(c.signedAt) + "\n")
          << c.what;
      continue;
    }
    EXPECT_EQ(result, -1) << c.what;
    EXPECT_EQ(std::filesystem::exists(kCore), c.corePresent) << c.what;
    if (c.corePresent) {
      EXPECT_EQ(ptest::ReadWholeFile(kCore), "the installed core") << c.what;
    }
    // A refused bundle leaves the record byte for byte as it was.
    EXPECT_EQ(ptest::ReadWholeFile(record), c.recorded) << c.what;
    // The times as the platform's own calendar gives them.
    const auto shown = [](int64_t seconds) {
      // Adding TIME_EPOCH_OFFSET turns the program's seconds into a time_t; the day of the month
      // is printed without padding.
      const time_t unix = static_cast<time_t>(seconds + TIME_EPOCH_OFFSET);
      tm parts{};
      gmtime_r(&unix, &parts);
      char month[16], rest[32];
      strftime(month, sizeof month, "%B", &parts);
      strftime(rest, sizeof rest, "%Y %H:%M:%S UTC", &parts);
      return std::string(month) + " " + std::to_string(parts.tm_mday) + ", " + rest;
    };
    EXPECT_EQ(log,
              "Verifying core Core_d1.tvx...\nSignature is VALID\n"
              "- Refusing core signed " +
                  shown(c.signedAt) + ", older than the installed core (" + shown(base) +
                  ")\n")
        << c.what;
  }
}

// A process killed in the middle of writing the core (here by the file size
// limit, whose signal ends it where it stands) leaves the installed core
// whole and its record unchanged; only the temporary is left, and the
// start-up clean-up takes it away.
TEST_F(UnzipCoreTest, AnInstallKilledWhileWritingLeavesTheOldCoreWhole) {
  // 600000 random bytes barely compress, so writing the core is sure to pass the 0x40000-byte
  // limit set in the child.
  const Bytes bigCore = bundletest::RandomBytes(600000, 17);
  const int64_t stamp = key_->key().validFrom + 500;
  ptest::WriteWholeFile(kBundle, SignedAt(bundletest::Bzip2(bigCore), stamp));
  ptest::WriteWholeFile(kCore, "the installed core");
  // The record holds 100, and the bundle's stamp is not earlier than that, as the final unhindered
  // install shows. So only the size limit stops the install.
  ptest::WriteWholeFile(std::string(kCore) + ".signed", "100\n");

  for (const bool killed : {true, false}) {
    // Forked so the size limit and the signal end only the child, while the parent inspects the
    // folder.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // A write that starts at 2 portions of 128 KiB raises SIGXFSZ: killed
      // where it stands, or, with the signal ignored, a write that fails.
      signal(SIGXFSZ, killed ? SIG_DFL : SIG_IGN);
      const rlimit limit{0x40000, 0x40000};
      const rlimit noDump{0, 0};
      setrlimit(RLIMIT_FSIZE, &limit);
      // No core dump, so a killed child leaves no dump file in the scratch folder for FolderNames
      // to find.
      setrlimit(RLIMIT_CORE, &noDump);
      LogConsoleEcho(false);
      // _exit ends the child without running the parent's exit handlers or test teardown.
      _exit(UnzipCore(kBundle, kCore, CORE_CHECK_SIGNATURE) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (killed) {
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << status;
      // With SIGXFSZ ignored, the write fails, UnzipCore returns -1 and the child exits with 1.
      EXPECT_EQ(WEXITSTATUS(status), 1);
    }
    EXPECT_EQ(ptest::ReadWholeFile(kCore), "the installed core") << killed;
    EXPECT_EQ(ptest::ReadWholeFile(std::string(kCore) + ".signed"), "100\n") << killed;
    const std::set<std::string> whole = {kBundle, kCore, "TvxCore_d1.exe.signed"};
    if (killed) {
      // The temporary, and nothing else.
      std::set<std::string> left = FolderNames();
      for (const std::string& name : whole) EXPECT_EQ(left.erase(name), 1u) << name;
      // Only the killed run leaves a temporary: the run whose write fails must end with just the
      // three whole files, as the check after the branch requires.
      ASSERT_EQ(left.size(), 1u);
      EXPECT_TRUE(
          std::regex_match(*left.begin(), std::regex(R"(TvxCore_d1\.exe\.\w{6})")))
          << *left.begin();
      // Start-up clean-up must remove exactly that temporary, bringing the folder back to the
      // three whole files.
      CoreTemporariesRemove();
    }
    EXPECT_EQ(FolderNames(), whole);
  }

  // Unhindered, the same bundle installs.
  int result = -1;
  // Run in the parent with no limits, the same bundle installs and the record takes its stamp.
  ptest::CaptureLog([&] { result = UnzipCore(kBundle, kCore, CORE_CHECK_SIGNATURE); });
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(ptest::ReadWholeFile(kCore) == bigCore);
  EXPECT_EQ(ptest::ReadWholeFile(std::string(kCore) + ".signed"),
            std::to_string(stamp) + "\n");
}

TEST_F(UnzipCoreTest, StartUpRemovesTheTemporariesOfInstallsOnly) {
  // Names to remove: under the prefix, an .exe or .exe.signed target followed by a dot and six
  // letters or digits, all-digit tails included.
  const char* removed[] = {"TvxCore_7a.exe.Ab12Cd", "TvxCore_7a.exe.signed.x1Y2z3",
                           "TvxCore_d1.exe.000000"};
  // Names to keep: the targets themselves, including the record whose ".signed" has a tail's
  // shape, another file's temporary, a short suffix, a tail containing "-", another prefix, a
  // non-.exe target and the bundle.
  const char* kept[] = {"TvxCore_7a.exe",        "TvxCore_7a.exe.signed",
                        "queue.dat.Ab12Cd",      "TvxCore_7a.exe.bak",
                        "Other_7a.exe.Ab12Cd",   "TvxCore_7a.exe.Ab-2Cd",
                        "TvxCore_7a.txt.Ab12Cd", "Core_7a.tvx"};
  for (const char* name : removed) ptest::WriteWholeFile(name, "x");
  for (const char* name : kept) ptest::WriteWholeFile(name, "x");
  // A directory shaped like a temporary must survive, because only regular files or entries of
  // unknown type are unlinked.
  std::filesystem::create_directory("TvxCore_7b.exe.dir123");
  const std::string log = ptest::CaptureLog(CoreTemporariesRemove);
  for (const char* name : removed) {
    EXPECT_FALSE(std::filesystem::exists(name)) << name;
    EXPECT_NE(log.find(std::string("- Removed ") + name +
                       ", left by an interrupted core install\n"),
              std::string::npos)
        << log;
  }
  for (const char* name : kept) EXPECT_TRUE(std::filesystem::exists(name)) << name;
  EXPECT_TRUE(std::filesystem::is_directory("TvxCore_7b.exe.dir123"));
}

}  // namespace
