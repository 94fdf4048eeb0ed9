/*
 * Tests the private-file calls, each test in a fresh scratch folder. The tests cover the order of
 * the temporary-directory variables, creating and refusing directories, replacing and reading
 * contents with their modes, and refusing symbolic links, missing paths and non-files. EnvGuard
 * saves TEMP and TMPDIR and puts them back when the test ends.
 */
#include "platform/private_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "testsupport/files.h"
#include "testsupport/scratch_folder.h"

namespace fs = std::filesystem;

namespace {

using testsupport::ReadWholeFile;
using testsupport::WriteWholeFile;

// A scratch folder of its own for each test, removed afterwards.
class PrivateFiles : public ::testing::Test {
 protected:
  const testsupport::ScratchFolder scratch_{"tvx-private"};
  const fs::path root = scratch_.path();
};

// Restores an environment variable when it goes out of scope.
class EnvGuard {
 public:
  // Records whether the variable was set at all, so the destructor can unset it again instead of
  // setting it to empty.
  explicit EnvGuard(const char* name) : name_(name) {
    const char* v = std::getenv(name);
    if (v != nullptr) old_ = v;
  }
  ~EnvGuard() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  // A null value unsets the variable, which lets a case mean "not set" as distinct from "set to
  // empty".
  void Set(const char* value) {
    if (value == nullptr) {
      unsetenv(name_);
    } else {
      setenv(name_, value, 1);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(TempDirectory, TakesTempThenTmpdirThenSlashTmp) {
  EnvGuard temp("TEMP");
  EnvGuard tmpdir("TMPDIR");
  struct Case {
    const char* temp;
    const char* tmpdir;
    const char* expected;
  };
  // Empty strings must act like nullptr: the third and fifth cases give the same answers as the
  // second and fourth.
  const Case cases[] = {
      {"/a/temp", "/b/tmpdir", "/a/temp"},
      {nullptr, "/b/tmpdir", "/b/tmpdir"},
      {"", "/b/tmpdir", "/b/tmpdir"},
      {nullptr, nullptr, "/tmp"},
      {"", "", "/tmp"},
  };
  for (const Case& c : cases) {
    temp.Set(c.temp);
    tmpdir.Set(c.tmpdir);
    char out[64];
    ASSERT_EQ(TempDirectoryGet(out, sizeof out), 0);
    EXPECT_STREQ(out, c.expected);
  }
  temp.Set("/a/temp");
  // "/a/temp" is 7 characters and needs 8 bytes with its terminator, so 7 bytes must be refused.
  char small[7];
  EXPECT_EQ(TempDirectoryGet(small, sizeof small), -1);
  EXPECT_EQ(TempDirectoryGet(nullptr, 10), -1);
}

TEST_F(PrivateFiles, DirectoryIsCreatedWithParentsAndPrivate) {
  const fs::path dir = root / "a" / "b" / "tvx";
  ASSERT_EQ(PrivateDirectoryEnsure(dir.c_str()), 0);
  struct stat info;
  ASSERT_EQ(lstat(dir.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // Masking with 0777 drops the file-type bits, so only the permission bits are compared.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Ensuring an existing good directory succeeds again.
  EXPECT_EQ(PrivateDirectoryEnsure(dir.c_str()), 0);
}

TEST_F(PrivateFiles, DirectoryThatIsNotSafeIsRefused) {
  const fs::path real = root / "real";
  fs::create_directory(real);
  const fs::path link = root / "link";
  fs::create_directory_symlink(real, link);
  // The link itself is checked with lstat, so a link to a good directory still counts as not ours.
  EXPECT_EQ(PrivateDirectoryEnsure(link.c_str()), -3);

  const fs::path open = root / "open";
  fs::create_directory(open);
  chmod(open.c_str(), 0777);
  EXPECT_EQ(PrivateDirectoryEnsure(open.c_str()), -3);

  const fs::path file = root / "file";
  WriteWholeFile(file, "x");
  EXPECT_EQ(PrivateDirectoryEnsure(file.c_str()), -3);
}

TEST_F(PrivateFiles, WriteReplacesContentAndReadReturnsIt) {
  const fs::path file = root / "f1";
  ASSERT_EQ(PrivateFileWrite(file.c_str(), "first line\nsecond\n", 18), 0);
  // The second, shorter write must leave no trace of the first, which shows that the file is
  // truncated.
  ASSERT_EQ(PrivateFileWrite(file.c_str(), "42\n", 3), 0);
  EXPECT_EQ(ReadWholeFile(file), "42\n");
  struct stat info;
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  char buffer[16];
  // got starts at a junk value to show that the call resets it instead of adding to it.
  uint64_t got = 99;
  ASSERT_EQ(PrivateFileRead(file.c_str(), buffer, sizeof buffer, &got), 0);
  EXPECT_EQ(std::string(buffer, got), "42\n");
  // A 2-byte buffer stops the read early: only "42" arrives, and the status is still 0.
  ASSERT_EQ(PrivateFileRead(file.c_str(), buffer, 2, &got), 0);
  EXPECT_EQ(std::string(buffer, got), "42");
}

TEST_F(PrivateFiles, SymbolicLinksAreNeitherFollowedNorRead) {
  const fs::path victim = root / "victim";
  WriteWholeFile(victim, "precious");
  const fs::path link = root / "f1";
  fs::create_symlink(victim, link);

  EXPECT_EQ(PrivateFileWrite(link.c_str(), "1234\n", 5), -3);
  char buffer[16];
  uint64_t got = 0;
  EXPECT_EQ(PrivateFileRead(link.c_str(), buffer, sizeof buffer, &got), -3);
  // A refused read leaves got at zero.
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(PrivateFileRemove(link.c_str()), 0);
  // symlink_status looks at the link itself, so this checks that the entry is gone while the file
  // it pointed to stays intact.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(ReadWholeFile(victim), "precious");
}

TEST_F(PrivateFiles, MissingFilesAndNonFiles) {
  const fs::path missing = root / "none";
  char buffer[4];
  uint64_t got = 0;
  EXPECT_EQ(PrivateFileRead(missing.c_str(), buffer, sizeof buffer, &got), -2);
  EXPECT_EQ(PrivateFileRemove(missing.c_str()), 0);
  // The scratch root opens as a directory, so the -3 comes from the regular-file check, not from
  // open.
  EXPECT_EQ(PrivateFileRead(root.c_str(), buffer, sizeof buffer, &got), -3);
  EXPECT_EQ(PrivateFileWrite(nullptr, "x", 1), -1);
  EXPECT_EQ(PrivateFileRead(missing.c_str(), nullptr, 4, &got), -1);
}

}  // namespace
