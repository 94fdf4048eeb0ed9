// Keeping cores current, end to end: the client built to trust the
// development key (tvx4-devkey-test) fetches a unit from tvx-devserver,
// finds its core missing, downloads the bundle that tvx-bundle signed,
// checks it and unpacks it, and runs it; bundles that are not genuine are
// refused and never become a core.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>

#include "cores/core_bundle_test_support.h"
#include "tests/core_e2e_support.h"

namespace {

namespace fs = std::filesystem;
using core_e2e::kDevCoreFile;

const fs::path kKeys = TVX_DEV_KEY_DIR;
constexpr const char* kBundleName = "Core_d1.tvx";

// The console without its time stamps.
std::string Plain(const std::string& console) {
  return std::regex_replace(console, std::regex(R"(\[\d\d:\d\d:\d\d\] )"), "");
}

int Count(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// The development core as the bundle tool signs it with the given private
// key (and the file of the key that unlocks it), laid in folder.
std::string SignDevCore(const fs::path& folder, const fs::path& privateKey,
                        const fs::path& secret) {
  fs::create_directories(folder);
  EXPECT_EQ(
      core_e2e::RunProgram(TVX_BUNDLE_PATH,
                           {"sign", "--key-file", secret.string(), "--output-dir",
                            folder.string(), privateKey.string(), TVX_DEVCORE_PATH, "d1"},
                           folder),
      0);
  return testsupport::ReadWholeFile(folder / kBundleName);
}

// A scratch client with the development key's client, a development server
// serving the bundles of its cores folder, and no core installed.
class CoreDownload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { key_ = new bundletest::DevKey; }
  static void TearDownTestSuite() { delete key_; }

  void SetUp() override {
    scratch_.program = TVX4_DEVKEY_TEST_PATH;
    cores_ = scratch_.root / "cores";
    genuine_ = SignDevCore(cores_, kKeys / "dev_private.key", kKeys / "dev_secret.key");
    devCore_ = testsupport::ReadWholeFile(TVX_DEVCORE_PATH);
  }

  // Starts the server with settings; false when it did not come up.
  bool StartServer(const std::vector<std::string>& settings = {}) {
    std::vector<std::string> words = {"--cores", cores_.string(), "--control",
                                      (scratch_.root / "control").string()};
    words.insert(words.end(), settings.begin(), settings.end());
    server_ = std::make_unique<core_e2e::DevServer>(scratch_.root / "server", words);
    if (!server_->ready()) return false;
    core_e2e::InstallClient(scratch_, server_->Servers());
    fs::remove(scratch_.work / kDevCoreFile);
    return true;
  }

  // The primary assignment port the server chose.
  std::string ServerPort() const {
    std::istringstream ready(
        testsupport::ReadWholeFile(scratch_.root / "server" / "ready"));
    for (std::string line; std::getline(ready, line);) {
      if (line.rfind("assign1=", 0) == 0) return line.substr(8);
    }
    return "";
  }

  // The paths of the bundles the server was asked for.
  std::vector<std::string> CoreRequests() const {
    std::vector<std::string> paths;
    std::istringstream log(
        testsupport::ReadWholeFile(scratch_.root / "server" / "state" / "packets.log"));
    const std::regex core(R"(role=core path=\S*?127\.0\.0\.1:\d+(\S+))");
    for (std::string line; std::getline(log, line);) {
      std::smatch match;
      if (std::regex_search(line, match, core)) paths.push_back(match[1].str());
    }
    return paths;
  }

  void ServeBundle(const std::string& bundle) {
    testsupport::WriteWholeFile(cores_ / kBundleName, bundle);
  }

  // Runs the client until its console holds every one of marks in turn,
  // then stops it; the console without time stamps.
  std::string RunUntil(const std::vector<std::string>& marks) {
    auto client = scratch_.Start({});
    for (const std::string& mark : marks) {
      EXPECT_TRUE(client->WaitForOutput(mark)) << mark << "\n" << client->Output();
    }
    client->Signal(SIGTERM);
    const e2e::ClientResult result = client->Wait();
    EXPECT_EQ(result.status, 0) << result.errors;
    return Plain(result.console);
  }

  fs::path CorePath() const { return scratch_.work / kDevCoreFile; }

  static bundletest::DevKey* key_;
  e2e::Scratch scratch_;
  fs::path cores_;
  std::string genuine_, devCore_;
  std::unique_ptr<core_e2e::DevServer> server_;
};

bundletest::DevKey* CoreDownload::key_ = nullptr;

struct Location {
  const char* what;
  const char* location;  // behind "127.0.0.1:<port>"; empty: the server's own
  int flags;
  const char* path;  // asked for
};

class CoreLocation : public CoreDownload, public testing::WithParamInterface<Location> {};

TEST_P(CoreLocation, MissingCoreIsDownloadedCheckedUnpackedAndRun) {
  const Location& where = GetParam();
  ASSERT_TRUE(StartServer());
  if (where.location[0] != '\0') {
    testsupport::WriteWholeFile(
        scratch_.root / "control",
        "core-location=127.0.0.1:" + ServerPort() + where.location +
            "\nlocation-flags=" + std::to_string(where.flags) + "\n");
  }
  const e2e::ClientResult result = scratch_.Run({"-oneunit"});
  ASSERT_EQ(result.status, 0) << result.errors;
  const std::string console = Plain(result.console);

  const std::string unpacked =
      "Verifying core Core_d1.tvx...\nSignature is VALID\n\n"
      "Trying to unzip core TvxCore_d1.exe\nDecompressed TvxCore_d1.exe (" +
      std::to_string(devCore_.size()) +
      " bytes) successfully\n+ Core successfully engaged\n";
  const std::vector<std::string> steps = {
      "Core required: TvxCore_d1.exe\nCore not found.\n",
      "- Attempting to download new core...\n+ Downloading new core: TvxCore_d1.exe\n",
      unpacked,
      "Core required: TvxCore_d1.exe\nCore found.\n",
      "CoreStatus = 64 (100)\n",
      "+ Results successfully sent\n"};
  size_t at = 0;
  for (const std::string& step : steps) {
    at = console.find(step, at);
    ASSERT_NE(at, std::string::npos) << step << "\n" << console;
  }
  EXPECT_EQ(CoreRequests(), std::vector<std::string>{where.path});
  EXPECT_TRUE(testsupport::ReadWholeFile(CorePath()) == devCore_);
  struct stat facts {};
  ASSERT_EQ(stat(CorePath().c_str(), &facts), 0);
  EXPECT_NE(facts.st_mode & S_IXUSR, 0u);
  EXPECT_FALSE(fs::exists(scratch_.work / kBundleName))
      << "the bundle stays after success";
}

INSTANTIATE_TEST_SUITE_P(
    Locations, CoreLocation,
    testing::Values(Location{"a folder", "", 0, "/cores/Core_d1.tvx"},
                    Location{"a bundle name replaced", "/pub/Core_65.tvx", 0x10,
                             "/pub/Core_d1.tvx"}),
    [](const testing::TestParamInfo<Location>& location) {
      return location.param.flags != 0 ? std::string("Flag0x10") : std::string("Folder");
    });

struct Refusal {
  const char* name;
  const char* message;
};

class RefusedBundle : public CoreDownload, public testing::WithParamInterface<Refusal> {
 protected:
  // The bundle the case serves.
  std::string Make(const std::string& name) {
    std::string bundle = genuine_;
    const uint64_t dataLength = ptest::GetBE(bundle, 16, 8);
    if (name == "ChangedDataByte") {
      bundle[512 + dataLength / 2] ^= 0x01;
    } else if (name == "WrongMagic") {
      bundle[0] ^= 0x80;
    } else if (name == "ShortSignatureBlock") {
      bundle.resize(512 + dataLength + 100);
      bundletest::PutBE64(&bundle, 24, 100);
    } else if (name == "AnotherKeysSignature") {
      const fs::path other = scratch_.root / "other-key";
      fs::create_directories(other);
      testsupport::WriteWholeFile(other / "secret", std::string(64, '7') + "\n");
      EXPECT_EQ(
          core_e2e::RunProgram(
              TVX_BUNDLE_PATH,
              {"keygen", "--key-file", "secret", "public.key", "private.key"}, other),
          0);
      bundle = SignDevCore(other / "cores", other / "private.key", other / "secret");
    } else if (name == "StampBeforeTheKeysWindow" || name == "StampAfterTheKeysWindow") {
      const RkRSAKey& key = key_->key();
      const std::string data = bundle.substr(512, dataLength);
      const int64_t stamp =
          name == "StampBeforeTheKeysWindow" ? key.validFrom - 1 : key.validUntil + 1;
      bundle = bundletest::LayBundle(
          data, bundletest::SignatureBlock(key, bundletest::BundleDigest(data), {stamp}));
    }
    return bundle;
  }
};

TEST_P(RefusedBundle, IsRefusedWithItsMessageAndNoCoreIsWritten) {
  ASSERT_TRUE(StartServer());
  ServeBundle(Make(GetParam().name));
  const std::string console =
      RunUntil({"+ Core download error (#2), waiting before retry...\n"});
  const std::string refusal = std::string("Verifying core Core_d1.tvx...\n") +
                              GetParam().message +
                              "Failed to verify core\n+ Error: Could not extract core\n";
  EXPECT_NE(console.find(refusal), std::string::npos) << console;
  EXPECT_EQ(console.find("Trying to unzip core"), std::string::npos) << console;
  EXPECT_FALSE(fs::exists(CorePath()));
  // The refused bundle stays for the next attempt to overwrite.
  EXPECT_TRUE(fs::exists(scratch_.work / kBundleName));
}

INSTANTIATE_TEST_SUITE_P(
    Bundles, RefusedBundle,
    testing::Values(
        Refusal{"ChangedDataByte", "Signature is _NOT_ valid on given file.\n"},
        Refusal{"WrongMagic", "Bad file format for downloaded core bundle.\n"},
        Refusal{"ShortSignatureBlock", "Invalid signature in downloaded core file.\n"},
        Refusal{"AnotherKeysSignature",
                "Unable to decode signature from downloaded core file.\n"},
        Refusal{"StampBeforeTheKeysWindow",
                "Unable to decode signature from downloaded core file.\n"},
        Refusal{"StampAfterTheKeysWindow",
                "Unable to decode signature from downloaded core file.\n"}),
    [](const testing::TestParamInfo<Refusal>& refusal) { return refusal.param.name; });

// The client every normal build makes trusts the project's key only.
TEST_F(CoreDownload, TheProjectsClientRefusesTheDevelopmentKeysBundle) {
  ASSERT_TRUE(StartServer());
  scratch_.program = TVX4_PATH;
  const std::string console =
      RunUntil({"+ Core download error (#2), waiting before retry...\n"});
  EXPECT_NE(console.find("Verifying core Core_d1.tvx...\n"
                         "Unable to decode signature from downloaded core file.\n"
                         "Failed to verify core\n"),
            std::string::npos)
      << console;
  EXPECT_FALSE(fs::exists(CorePath()));
}

TEST_F(CoreDownload, SignedButDamagedStreamLeavesTheCoreMissing) {
  ASSERT_TRUE(StartServer());
  std::string stream = bundletest::Bzip2(devCore_);
  stream[stream.size() / 2] ^= 0x5A;
  ServeBundle(key_->Bundle(stream));
  std::string console = RunUntil({"+ Error: Could not extract core\n"});
  EXPECT_NE(console.find("Signature is VALID\n\nTrying to unzip core TvxCore_d1.exe\n"
                         "UnzipCore: Couldn't RkDecompress\n"),
            std::string::npos)
      << console;
  EXPECT_FALSE(fs::exists(CorePath()));

  // Started again, the client still finds no core, and downloads it.
  ServeBundle(genuine_);
  console = RunUntil({"+ Core successfully engaged\n", "Core found.\n"});
  EXPECT_NE(console.find("Core required: TvxCore_d1.exe\nCore not found.\n"),
            std::string::npos)
      << console;
  EXPECT_TRUE(testsupport::ReadWholeFile(CorePath()) == devCore_);
}

// A genuine bundle signed before the installed core is refused: serving an
// old core's bundle cannot bring the old core back.
TEST_F(CoreDownload, ABundleSignedBeforeTheInstalledCoreIsRefused) {
  ASSERT_TRUE(StartServer({"--unit-exit=110*1"}));
  fs::copy_file(TVX_DEVCORE_PATH, CorePath());
  const int64_t later = key_->Now() + 86400;
  testsupport::WriteWholeFile(scratch_.work / "TvxCore_d1.exe.signed",
                              std::to_string(later) + "\n");
  // The installed core says it is out of date, which the client answers
  // with a download; the bundle the server has was signed before it.
  const std::string console =
      RunUntil({"+ Core download error (#2), waiting before retry...\n"});
  EXPECT_NE(console.find("Signature is VALID\n- Refusing core signed "),
            std::string::npos)
      << console;
  EXPECT_NE(console.find(", older than the installed core ("), std::string::npos);
  EXPECT_NE(console.find("+ Error: Could not extract core\n"), std::string::npos);
  EXPECT_EQ(console.find("Trying to unzip core"), std::string::npos) << console;
  EXPECT_TRUE(testsupport::ReadWholeFile(CorePath()) == devCore_);
  EXPECT_EQ(testsupport::ReadWholeFile(scratch_.work / "TvxCore_d1.exe.signed"),
            std::to_string(later) + "\n");
}

// What a killed install leaves, its temporaries, goes at the next start; the
// core and its signing record stay.
TEST_F(CoreDownload, StartUpRemovesWhatAnInterruptedInstallLeft) {
  core_e2e::InstallClient(scratch_);
  const fs::path temporaries[] = {scratch_.work / "TvxCore_d1.exe.Ab12Cd",
                                  scratch_.work / "TvxCore_d1.exe.signed.x1Y2z3"};
  for (const fs::path& file : temporaries)
    testsupport::WriteWholeFile(file, devCore_.substr(0, 1000));
  testsupport::WriteWholeFile(scratch_.work / "TvxCore_d1.exe.signed", "1\n");
  const e2e::ClientResult result = scratch_.Run({"-queueinfo"});
  EXPECT_EQ(result.status, 0) << result.errors;
  for (const fs::path& file : temporaries) {
    EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_NE(result.console.find("- Removed " + file.filename().string() +
                                  ", left by an interrupted core install\n"),
              std::string::npos)
        << result.console;
  }
  EXPECT_TRUE(testsupport::ReadWholeFile(CorePath()) == devCore_);
  EXPECT_EQ(testsupport::ReadWholeFile(scratch_.work / "TvxCore_d1.exe.signed"), "1\n");
}

TEST_F(CoreDownload, OutOfDateAfterAFreshDownloadDeletesTheUnit) {
  ASSERT_TRUE(StartServer({"--unit-exit=110*1"}));
  const std::string console = RunUntil({"Deleting current work unit & continuing...\n"});
  const std::vector<std::string> steps = {
      "Core not found.\n", "+ Core successfully engaged\n", "Core found.\n",
      "+ Core out of date. Auto updating...\n"
      "New core downloaded for this work unit, but still out of date.\n",
      // The 110 still brings its points: one more series before the deletion.
      "- Attempting to download new core...\n", "+ Core successfully engaged\n",
      "Deleting current work unit & continuing...\n"};
  size_t at = 0;
  for (const std::string& step : steps) {
    at = console.find(step, at);
    ASSERT_NE(at, std::string::npos) << step << "\n" << console;
  }
  EXPECT_EQ(CoreRequests().size(), 2u);
}

// A core server that sends the bundle a byte now and then, each well within
// the stall limit, has every attempt cut off by the download's deadline
// (this client's waits are a thousandth of the real ones), on both
// transports ("usereg"); the attempt fails as any failed download does.
class DrippingServer : public CoreDownload,
                       public testing::WithParamInterface<const char*> {};

TEST_P(DrippingServer, FailsTheDownloadByItsDeadline) {
  ASSERT_TRUE(StartServer({"--drip=core:100"}));
  std::string cfg = testsupport::ReadWholeFile(scratch_.work / "client.cfg");
  cfg.replace(cfg.find("usereg=no"), 9, std::string("usereg=") + GetParam());
  testsupport::WriteWholeFile(scratch_.work / "client.cfg", cfg);
  const std::string console =
      RunUntil({"+ Core download error (#2), waiting before retry...\n"});
  const std::regex cutOff(
      R"(- Error: Core download too slow \((\d+) bytes in \d+ s\), stopped\n)");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(console, match, cutOff)) << console;
  EXPECT_LT(std::stoull(match[1].str()), genuine_.size());
  EXPECT_NE(console.find("+ Error: Could not download core\n", match.position(0)),
            std::string::npos)
      << console;
  EXPECT_FALSE(fs::exists(CorePath()));
}

INSTANTIATE_TEST_SUITE_P(Transports, DrippingServer, testing::Values("no", "yes"),
                         [](const testing::TestParamInfo<const char*>& usereg) {
                           return std::string(usereg.param[0] == 'y' ? "System"
                                                                     : "Library");
                         });

TEST_F(CoreDownload, SeriesGivesUpAfterTwentyOneAttemptsAndDeletesTheUnit) {
  fs::remove(cores_ / kBundleName);  // every GET is a 404
  ASSERT_TRUE(StartServer());
  const std::string console = RunUntil({"Deleting current work unit & continuing...\n"});
  const std::string series =
      console.substr(0, console.find("Deleting current work unit"));
  EXPECT_EQ(Count(series, "+ Downloading new core: TvxCore_d1.exe\n"), 21) << console;
  EXPECT_EQ(Count(series,
                  "- Error: HTTP GET returned error code 404\n"
                  "+ Error: Could not download core\n"),
            21);
  for (int attempt = 2; attempt <= 21; ++attempt) {
    EXPECT_NE(series.find("+ Core download error (#" + std::to_string(attempt) +
                          "), waiting before retry...\n"),
              std::string::npos)
        << attempt;
  }
  EXPECT_EQ(series.find("(#22)"), std::string::npos);
  EXPECT_TRUE(
      series.ends_with("- Giving up on downloading core, trying new work unit "
                       "instead\n"))
      << series.substr(series.size() > 400 ? series.size() - 400 : 0);
  EXPECT_EQ(CoreRequests().size(), 21u);
}

}  // namespace
