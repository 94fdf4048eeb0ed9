// The built tvx-bundle program, run as an operator would. Every run starts in
// a session of its own, without a controlling terminal, so that nothing can
// wait on a passphrase prompt.
#include <bzlib.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "integrity/rsa.h"
#include "testsupport/files.h"
#include "testsupport/scratch_folder.h"

// Read by the child in Run to copy the test's own environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// status is the exit code, or -1 when the child did not exit normally. out and err are its
// captured output.
struct Result {
  int status;
  std::string out, err;
};

using testsupport::ReadWholeFile;
using testsupport::ReadWholeFileBytes;
using testsupport::WriteWholeFile;

class ToolTest : public ::testing::Test {
 protected:
  // Builds one folder and one key pair for every test in the suite. Later tests rely on pass.txt,
  // pub.key, priv.key and core.exe.
  static void SetUpTestSuite() {
    dir_ = new testsupport::ScratchFolder("tvx-bundle-tool");
    WriteWholeFile(*dir_ / "pass.txt", "a long and secret phrase\n");
    const Result made = Run({"keygen", "--name", "ops", "--passphrase-file", "pass.txt",
                             "pub.key", "priv.key"});
    ASSERT_EQ(made.status, 0) << made.err;
    Bytes core(200000);
    // The byte is the low 8 bits of i * i >> 7. For example, i = 100 gives 10000 >> 7 = 78.
    for (size_t i = 0; i < core.size(); ++i) core[i] = static_cast<uint8_t>(i * i >> 7);
    WriteWholeFile(*dir_ / "core.exe", core);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Runs the tool in the test folder with the environment of the test less
  // any passphrase, plus extra ("NAME=value").
  static Result Run(const std::vector<std::string>& args,
                    const std::vector<std::string>& extra = {}) {
    // Both files are reused by every run; O_TRUNC clears what the last run left.
    const fs::path out = *dir_ / "stdout.txt", err = *dir_ / "stderr.txt";
    const pid_t pid = fork();
    if (pid == 0) {
      setsid();
      // Standard input reads from /dev/null, so any read hits end of file at once.
      const int in = open("/dev/null", O_RDONLY);
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(in, 0);
      dup2(o, 1);
      dup2(e, 2);
      // Exit codes 126 and 127 separate a failed chdir from a failed execve. Relative file names
      // in args resolve inside the test folder.
      if (chdir(dir_->path().c_str()) != 0) _exit(126);
      std::vector<std::string> env;
      for (char** v = environ; *v != nullptr; ++v) {
        // The 22 characters compared include the "=". Dropping an inherited passphrase means only
        // extra can supply one.
        if (std::strncmp(*v, "TVX_BUNDLE_PASSPHRASE=", 22) != 0) env.push_back(*v);
      }
      env.insert(env.end(), extra.begin(), extra.end());
      // argv[0] is the tool path taken from the TVX_BUNDLE_TOOL string macro.
      std::vector<char*> argv{const_cast<char*>(TVX_BUNDLE_TOOL)}, envp;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      // The pointers into env stay valid because env is not changed again before execve.
      for (auto& v : env) envp.push_back(v.data());
      argv.push_back(nullptr);
      envp.push_back(nullptr);
      execve(TVX_BUNDLE_TOOL, argv.data(), envp.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadWholeFile(out),
            ReadWholeFile(err)};
  }

  // Builds "sign <keySource...> --output-dir out <privateKey> core.exe 7A". It first removes any
  // earlier bundle, so a failed run is seen to leave no file.
  static Result Sign(const std::vector<std::string>& keySource,
                     const std::string& privateKey,
                     const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"sign"};
    args.insert(args.end(), keySource.begin(), keySource.end());
    args.insert(args.end(), {"--output-dir", "out", privateKey, "core.exe", "7A"});
    fs::create_directories(*dir_ / "out");
    fs::remove(*dir_ / "out" / "Core_7a.tvx");
    return Run(args, extra);
  }

  static fs::path Bundle() { return *dir_ / "out" / "Core_7a.tvx"; }

  static testsupport::ScratchFolder* dir_;
};

testsupport::ScratchFolder* ToolTest::dir_ = nullptr;

TEST_F(ToolTest, KeygenMakesBlobsOfTheRightFormAndModes) {
  const Bytes publicBlob = ReadWholeFileBytes(*dir_ / "pub.key");
  ASSERT_EQ(publicBlob.size(), 176u);
  EXPECT_EQ(ReadWholeFileBytes(*dir_ / "priv.key").size(), 644u);
  EXPECT_EQ(fs::status(*dir_ / "priv.key").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  RkRSAKey key{};
  uint64_t consumed = 0;
  ASSERT_EQ(RkLoadKey(&key, &consumed, publicBlob.data(), publicBlob.size(), nullptr), 0);
  EXPECT_EQ(key.bits, 1024u);
  EXPECT_STREQ(key.name, "ops");
  EXPECT_GT(key.validUntil, key.validFrom);
  RkFreeKey(&key);

  const Result again =
      Run({"keygen", "--passphrase-file", "pass.txt", "new.key", "priv.key"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("will not overwrite priv.key"), std::string::npos)
      << again.err;
  EXPECT_FALSE(fs::exists(*dir_ / "new.key"));
  EXPECT_EQ(ReadWholeFileBytes(*dir_ / "pub.key"), publicBlob);
}

TEST_F(ToolTest, SignedBundleVerifiesAndUnpacks) {
  const Result signedOut = Sign({"--passphrase-file", "pass.txt"}, "priv.key");
  ASSERT_EQ(signedOut.status, 0) << signedOut.err;
  // The passphrase text must never be echoed to standard output.
  EXPECT_EQ(signedOut.out.find("secret"), std::string::npos);
  const Result checked = Run({"verify", "pub.key", "out/Core_7a.tvx"});
  EXPECT_EQ(checked.status, 0);
  // rfind with position 0 checks that the output starts with the message.
  EXPECT_EQ(checked.out.rfind("Signature is VALID\n", 0), 0u) << checked.out;

  // libbz2 unpacks the data to the executable.
  Bytes bundle = ReadWholeFileBytes(Bundle());
  uint64_t dataLength = 0;
  // The data length is read big-endian from bytes 16 to 23. The compressed data is read from
  // offset 512.
  for (int i = 16; i < 24; ++i) dataLength = dataLength << 8 | bundle[i];
  const Bytes core = ReadWholeFileBytes(*dir_ / "core.exe");
  Bytes unpacked(core.size());
  // The buffer holds exactly the original size. length comes back as the number of bytes written.
  auto length = static_cast<unsigned>(unpacked.size());
  ASSERT_EQ(BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(unpacked.data()), &length,
                                       reinterpret_cast<char*>(bundle.data() + 512),
                                       static_cast<unsigned>(dataLength), 0, 0),
            BZ_OK);
  EXPECT_EQ(unpacked, core);
}

TEST_F(ToolTest, VerifyRefusesChangedBundlesAndKeys) {
  ASSERT_EQ(Sign({"--passphrase-file", "pass.txt"}, "priv.key").status, 0);
  Bytes changed = ReadWholeFileBytes(Bundle());
  // Byte 600 lies in the data after offset 512, so the signature must no longer match. Byte 100 of
  // the key lies inside the 176 public bytes.
  changed[600] ^= 0x01;
  WriteWholeFile(*dir_ / "changed.tvx", changed);
  Bytes damagedKey = ReadWholeFileBytes(*dir_ / "pub.key");
  damagedKey[100] ^= 0x01;
  WriteWholeFile(*dir_ / "damaged.key", damagedKey);
  struct Case {
    const char* key;
    const char* bundle;
    const char* message;
  };
  // verify writes these messages to standard output, not standard error, and exits with status 1
  // for each.
  const Case cases[] = {
      {"pub.key", "changed.tvx", "Signature is _NOT_ valid on given file.\n"},
      {"damaged.key", "out/Core_7a.tvx",
       "Unable to decode signature from downloaded core file.\n"},
      {"priv.key", "out/Core_7a.tvx", "Fatal: Could not load public key.\n"},
      {"pub.key", "core.exe", "Bad file format for downloaded core bundle.\n"},
      {"pub.key", "absent.tvx", "Error opening compressed core file\n"},
  };
  for (const auto& c : cases) {
    const Result r = Run({"verify", c.key, c.bundle});
    EXPECT_EQ(r.status, 1) << c.bundle;
    EXPECT_EQ(r.out, c.message) << c.key << " " << c.bundle;
  }
}

TEST_F(ToolTest, WrongPassphraseAndDamagedPrivateBlobs) {
  // Byte 300 lies in the encrypted numbers, which start at 176. type changes byte 1, the key type.
  // short stops at 600 of 644 bytes.
  Bytes blob = ReadWholeFileBytes(*dir_ / "priv.key");
  Bytes cipher = blob, type = blob;
  cipher[300] ^= 0x20;
  type[1] = 7;
  WriteWholeFile(*dir_ / "cipher.key", cipher);
  WriteWholeFile(*dir_ / "type.key", type);
  WriteWholeFile(*dir_ / "short.key", Bytes(blob.begin(), blob.begin() + 600));
  struct Case {
    const char* key;
    const char* passphrase;
    const char* message;
  };
  const Case cases[] = {
      {"priv.key", "not the phrase", "cannot unlock priv.key: wrong passphrase"},
      {"cipher.key", "a long and secret phrase", "cannot unlock cipher.key"},
      {"type.key", "a long and secret phrase", "type.key is not a private key blob"},
      {"short.key", "a long and secret phrase", "short.key is damaged"},
      {"pub.key", "a long and secret phrase", "pub.key is a public key"},
      {"absent.key", "a long and secret phrase", "cannot open absent.key"},
  };
  for (const auto& c : cases) {
    // No key source option is given, so the passphrase can only come from the environment variable
    // added here.
    const Result r =
        Sign({}, c.key, {std::string("TVX_BUNDLE_PASSPHRASE=") + c.passphrase});
    EXPECT_EQ(r.status, 1) << c.key;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(Bundle())) << c.key;
  }
  // The unchanged key with the same phrase signs, so the failures above come from the key files.
  const Result fine =
      Sign({}, "priv.key", {"TVX_BUNDLE_PASSPHRASE=a long and secret phrase"});
  EXPECT_EQ(fine.status, 0) << fine.err;
}

TEST_F(ToolTest, RawKeyFile) {
  // 64 hex digits make the 32-byte AES key.
  WriteWholeFile(*dir_ / "aes.hex",
                 "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n");
  const Result made = Run({"keygen", "--key-file", "aes.hex", "--key-id", "0xABCDEF",
                           "pub2.key", "priv2.key"});
  ASSERT_EQ(made.status, 0) << made.err;
  // The key id is printed as 16 zero-padded hex digits.
  EXPECT_NE(made.out.find("key id 0000000000abcdef"), std::string::npos) << made.out;
  EXPECT_EQ(Sign({"--key-file", "aes.hex"}, "priv2.key").status, 0);
  EXPECT_EQ(Run({"verify", "pub2.key", "out/Core_7a.tvx"}).status, 0);
  // A bundle signed with the second key must fail against the first public key.
  EXPECT_EQ(Run({"verify", "pub.key", "out/Core_7a.tvx"}).status, 1) << "other key";
  // The hex file read as a passphrase file must not unlock the raw-key blob.
  const Result wrongKind = Sign({"--passphrase-file", "aes.hex"}, "priv2.key");
  EXPECT_EQ(wrongKind.status, 1);
  EXPECT_NE(wrongKind.err.find("wrong passphrase or key file"), std::string::npos);
}

TEST_F(ToolTest, UsageAndInputErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  // Usage errors exit with 2 and input errors with 1. "a-name-of-sixteen" is 17 characters long.
  const Case cases[] = {
      {{}, 2, "no command"},
      {{"sign", "--passphrase", "x", "priv.key", "core.exe", "7a"}, 2, "unknown option"},
      {{"verify", "pub.key"}, 2, "verify takes 2 arguments"},
      {{"sign", "--passphrase-file", "pass.txt", "priv.key", "core.exe", "7g"},
       1,
       "core number in hexadecimal"},
      {{"sign", "--passphrase-file", "pass.txt", "priv.key", "absent.exe", "7a"},
       1,
       "cannot open absent.exe"},
      {{"sign", "priv.key", "core.exe", "7a"}, 1, "no passphrase"},
      {{"keygen", "--name", "a-name-of-sixteen", "x.key", "y.key"}, 1, "--name takes"},
      {{"keygen", "--days", "0", "x.key", "y.key"}, 1, "--days takes"},
  };
  for (const auto& c : cases) {
    const Result r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // The refused keygen runs must not leave a partial key file behind.
  EXPECT_FALSE(fs::exists(*dir_ / "x.key"));
  EXPECT_FALSE(fs::exists(*dir_ / "y.key"));
}

}  // namespace
