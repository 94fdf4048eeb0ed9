/*
 * Tests the registry store against real directories. Each test points both roots at its own
 * scratch folder through the environment, opens a key into the fixture's record, and checks both
 * return codes and the files left on disk. The cases cover key creation, string and binary round
 * trips, values written by hand, small buffers, kind replacement, leftover temporaries, the HOME
 * default, refused paths and names, symbolic links, unusable roots and closed records. One case
 * forks a child without root's rights so that write permission is really enforced.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "testsupport/files.h"
#include "testsupport/scratch_folder.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarvexKey = "Software\\Quellwerk\\Tarvex";

using testsupport::ReadWholeFile;
using testsupport::WriteWholeFile;

// Each test gets its own two roots in a scratch folder, named through the
// environment as an installation would name them.
class RegistryTest : public ::testing::Test {
 protected:
  // setenv with overwrite 1 replaces whatever the surrounding environment set, so no test touches
  // the default roots.
  void SetUp() override {
    setenv("TVX_REGISTRY_MACHINE", machine_.c_str(), 1);
    setenv("TVX_REGISTRY_USER", user_.c_str(), 1);
  }
  // Closes the fixture's key in case a test left it open. Gives the owner full rights again on
  // scratch_ and, if it exists, machine_, which the unwritable-root case makes read-only.
  void TearDown() override {
    RegistryClose(&key_);
    fs::permissions(scratch_, fs::perms::owner_all, fs::perm_options::add);
    if (fs::exists(machine_)) {
      fs::permissions(machine_, fs::perms::owner_all, fs::perm_options::add);
    }
  }

  const testsupport::ScratchFolder folder_{"tvx-registry"};
  const fs::path scratch_ = folder_.path();
  const fs::path machine_ = scratch_ / "machine";
  const fs::path user_ = scratch_ / "user";
  // Value-initialised, so the record starts closed, as the header requires.
  RegistryKey key_{};
};

TEST_F(RegistryTest, CreatingAKeyMakesItsDirectoriesUnderTheRoot) {
  ASSERT_EQ(RegistryOpen(&key_, REGISTRY_MACHINE, kTarvexKey, true), 0);
  EXPECT_EQ(key_.isOpen, 1);
  EXPECT_TRUE(fs::is_directory(machine_ / "Software" / "Quellwerk" / "Tarvex"));
  // Opening under the machine root must not create the user root.
  EXPECT_FALSE(fs::exists(user_));
}

TEST_F(RegistryTest, OpeningWithoutCreateNeedsAnExistingKey) {
  EXPECT_EQ(RegistryOpen(&key_, REGISTRY_USER, kTarvexKey, false), REGISTRY_MISSING);
  // A failed open leaves the record closed, and opening without create makes no directories.
  EXPECT_EQ(key_.isOpen, 0);
  EXPECT_FALSE(fs::exists(user_));
  fs::create_directories(user_ / "Software" / "Quellwerk" / "Tarvex");
  EXPECT_EQ(RegistryOpen(&key_, REGISTRY_USER, kTarvexKey, false), 0);
}

TEST_F(RegistryTest, StringValueIsItsTextWithoutTerminator) {
  ASSERT_EQ(RegistryOpen(&key_, REGISTRY_USER, kTarvexKey, true), 0);
  // Size 12 covers the 11 characters and the terminator; the file holds only the 11 characters.
  ASSERT_EQ(RegistryWrite(&key_, "DirName", REGISTRY_STRING, "/srv/tarvex", 12), 0);
  const fs::path file = user_ / "Software" / "Quellwerk" / "Tarvex" / "DirName.sz";
  EXPECT_EQ(ReadWholeFile(file), "/srv/tarvex");

  char text[32];
  // Filling with 'x' first shows that RegistryRead writes the terminator itself.
  memset(text, 'x', sizeof text);
  uint64_t size = sizeof text;
  int kind = 0;
  ASSERT_EQ(RegistryRead(&key_, "DirName", &kind, text, &size), 0);
  EXPECT_EQ(kind, REGISTRY_STRING);
  EXPECT_EQ(size, 12u);  // the text and its terminator, as the registry counts
  EXPECT_STREQ(text, "/srv/tarvex");
}

TEST_F(RegistryTest, StringWriteStopsAtTheSizeOrTheFirstZero) {
  ASSERT_EQ(RegistryOpen(&key_, REGISTRY_USER, kTarvexKey, true), 0);
  const fs::path dir = user_ / "Software" / "Quellwerk" / "Tarvex";
  ASSERT_EQ(RegistryWrite(&key_, "Name", REGISTRY_STRING, "Volunteer", 4), 0);
  EXPECT_EQ(ReadWholeFile(dir / "Name.sz"), "Volu");
  // The literal holds an embedded zero, so only "Ab" is stored even though size is 5.
  ASSERT_EQ(RegistryWrite(&key_, "Name", REGISTRY_STRING, "Ab\0cd", 5), 0);
  EXPECT_EQ(ReadWholeFile(dir / "Name.sz"), "Ab");
}

TEST_F(RegistryTest, BinaryValueIsItsRawBytes) {
  ASSERT_EQ(RegistryOpen(&key_, REGISTRY_MACHINE, kTarvexKey, true), 0);
  // The bytes include a zero and a newline, which a binary value must keep unchanged.
  const unsigned char id[8] = {0xEF, 0xCD, 0xAB, 0x89, 0x00, 0x0A, 0x34, 0x12};
  ASSERT_EQ(RegistryWrite(&key_, "UserID", REGISTRY_BINARY, id, sizeof id), 0);
  const fs::path file = machine_ / "Software" / "Quellwerk" / "Tarvex" / "UserID.bin";
  EXPECT_EQ(ReadWholeFile(file),
            std::string(reinterpret_cast<const char*>(id), sizeof id));

  unsigned char back[8] = {};
  uint64_t size = sizeof back;
  int kind = 0;
  ASSERT_EQ(RegistryRead(&key_, "UserID", &kind, back, &size), 0);
  EXPECT_EQ(kind, REGISTRY_BINARY);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(memcmp(back, id, sizeof id), 0);
}

TEST_F(RegistryTest, ValuesWrittenByHandAreRead) {
  // Values placed directly as files must read back, with the kind taken from the file suffix.
  const fs::path dir = user_ / "Software" / "Vantor" / "DeRudezo";
  WriteWholeFile(dir / "UserName.sz", "Partner User");
  WriteWholeFile(dir / "Blob.bin", std::string("\x01\x00\x02", 3));
  ASSERT_EQ(RegistryOpen(&key_, REGISTRY_USER, "Software\\Vantor\\DeRudezo", false), 0);

  char text[100];
  uint64_t size = sizeof text;
  int kind = 0;
  ASSERT_EQ(RegistryRead(&key_, "UserName", &kind, text, &size), 0);
  EXPECT_EQ(kind, REGISTRY_STRING);
  EXPECT_STREQ(text, "Partner User");

  unsigned char blob[3] = {};
  size = sizeof blob;
  ASSERT_EQ(RegistryRead(&key_, "Blob", &kind, blob, &size), 0);
  EXPECT_EQ(kind, REGISTRY_BINARY);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(blob[0], 1);
  EXPECT_EQ(blob[1], 0);
  EXPECT_EQ(blob[2], 2);
}

TEST_F(RegistryTest, TooSmallBufferReportsTheSizeAndLeavesDataAlone) {
  ASSERT_EQ(RegistryOpen(&key_, REGISTRY_USER, kTarvexKey, true), 0);
  // "abcd" with size 5 stores 4 bytes; reading it back needs 5 because of the terminator.
  ASSERT_EQ(RegistryWrite(&key_, "DirName", REGISTRY_STRING, "abcd", 5), 0);
  char text[4] = {'x', 'x', 'x', 'x'};  // room for "abcd" but not its terminator
  uint64_t size = sizeof text;
  int kind = 0;
  EXPECT_EQ(RegistryRead(&key_, "DirName", &kind, text, &size), REGISTRY_TOO_LARGE);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(kind, REGISTRY_STRING);
  EXPECT_EQ(std::string(text, 4), "xxxx");
}

TEST_F(RegistryTest, MissingValueIsReportedAsMissing) {
  ASSERT_EQ(RegistryOpen(&key_, REGISTRY_USER, kTarvexKey, true), 0);
  char text[8];
  uint64_t size = sizeof text;
  int kind = 0;
  EXPECT_EQ(RegistryRead(&key_, "DirName", &kind, text, &size), REGISTRY_MISSING);
}

TEST_F(RegistryTest, WritingOneKindReplacesTheOther) {
  ASSERT_EQ(RegistryOpen(&key_, REGISTRY_USER, kTarvexKey, true), 0);
  const fs::path dir = user_ / "Software" / "Quellwerk" / "Tarvex";
  ASSERT_EQ(RegistryWrite(&key_, "UserID", REGISTRY_STRING, "text", 5), 0);
  const unsigned char bytes[2] = {7, 9};
  ASSERT_EQ(RegistryWrite(&key_, "UserID", REGISTRY_BINARY, bytes, 2), 0);
  // Only UserID.bin may remain, and the read confirms that the kind follows the latest write.
  EXPECT_FALSE(fs::exists(dir / "UserID.sz"));

  unsigned char back[8] = {};
  uint64_t size = sizeof back;
  int kind = 0;
  ASSERT_EQ(RegistryRead(&key_, "UserID", &kind, back, &size), 0);
  EXPECT_EQ(kind, REGISTRY_BINARY);
  EXPECT_EQ(size, 2u);
}

TEST_F(RegistryTest, RewritingLeavesNoTemporaryBehind) {
  ASSERT_EQ(RegistryOpen(&key_, REGISTRY_USER, kTarvexKey, true), 0);
  ASSERT_EQ(RegistryWrite(&key_, "TeamNum", REGISTRY_STRING, "12345", 6), 0);
  ASSERT_EQ(RegistryWrite(&key_, "TeamNum", REGISTRY_STRING, "7", 2), 0);
  const fs::path dir = user_ / "Software" / "Quellwerk" / "Tarvex";
  EXPECT_EQ(ReadWholeFile(dir / "TeamNum.sz"), "7");
  int files = 0;
  // Any leftover ".TeamNum.sz.<pid>.tmp" would show up here as a second entry.
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename(), "TeamNum.sz");
    ++files;
  }
  EXPECT_EQ(files, 1);
}

TEST_F(RegistryTest, UserRootDefaultsToTheHomeDirectory) {
  unsetenv("TVX_REGISTRY_USER");
  // Results are stored first and checked only at the end, after HOME has been set back.
  const std::string savedHome = getenv("HOME") != nullptr ? getenv("HOME") : "";
  setenv("HOME", scratch_.c_str(), 1);
  const int opened = RegistryOpen(&key_, REGISTRY_USER, kTarvexKey, true);
  const bool created = fs::is_directory(scratch_ / ".tarvex" / "registry" / "Software" /
                                        "Quellwerk" / "Tarvex");
  RegistryClose(&key_);
  unsetenv("HOME");
  // With TVX_REGISTRY_USER and HOME both unset, the user root has no path at all, which gives -1,
  // not -2.
  const int withoutHome = RegistryOpen(&key_, REGISTRY_USER, kTarvexKey, true);
  setenv("HOME", savedHome.c_str(), 1);
  EXPECT_EQ(opened, 0);
  EXPECT_TRUE(created);
  EXPECT_EQ(withoutHome, REGISTRY_REFUSED);
}

TEST_F(RegistryTest, KeyPathsThatCouldLeaveTheRootAreRefused) {
  fs::create_directories(machine_);
  // Each entry breaks one rule of KeyPathValid: empty, a leading, trailing or doubled separator, a
  // "." or ".." step, or a '/'.
  const char* const refused[] = {
      "",    "\\Software", "Software\\",     "Software\\\\Tarvex",
      ".",   "..",         "a\\..\\..\\etc", "a\\.\\b",
      "a/b", "/etc",       "Software\\..",   "../escape",
  };
  for (const char* path : refused) {
    EXPECT_EQ(RegistryOpen(&key_, REGISTRY_MACHINE, path, true), REGISTRY_REFUSED)
        << "key path \"" << path << "\"";
    EXPECT_EQ(key_.isOpen, 0);
  }
  // machine_ staying empty shows that a refused path creates no step, and no "escape" directory
  // appears beside the roots.
  EXPECT_TRUE(fs::is_empty(machine_));
  EXPECT_FALSE(fs::exists(scratch_ / "escape"));
  EXPECT_EQ(RegistryOpen(&key_, REGISTRY_MACHINE, nullptr, true), REGISTRY_REFUSED);
  EXPECT_EQ(RegistryOpen(&key_, 7, kTarvexKey, true), REGISTRY_REFUSED);
  EXPECT_EQ(RegistryOpen(nullptr, REGISTRY_MACHINE, kTarvexKey, true), REGISTRY_REFUSED);
}

TEST_F(RegistryTest, ValueNamesThatCouldLeaveTheKeyAreRefused) {
  ASSERT_EQ(RegistryOpen(&key_, REGISTRY_USER, kTarvexKey, true), 0);
  // Reads and writes must both refuse each name.
  const char* const refused[] = {"", ".", "..", "../../x", "a/b", "a\\b", "/etc/passwd"};
  for (const char* name : refused) {
    EXPECT_EQ(RegistryWrite(&key_, name, REGISTRY_STRING, "v", 2), REGISTRY_REFUSED)
        << "value name \"" << name << "\"";
    char text[8];
    uint64_t size = sizeof text;
    int kind = 0;
    EXPECT_EQ(RegistryRead(&key_, name, &kind, text, &size), REGISTRY_REFUSED)
        << "value name \"" << name << "\"";
  }
  EXPECT_EQ(RegistryWrite(&key_, nullptr, REGISTRY_STRING, "v", 2), REGISTRY_REFUSED);
  EXPECT_EQ(RegistryWrite(&key_, "Name", 2, "v", 2), REGISTRY_REFUSED);
  const fs::path dir = user_ / "Software" / "Quellwerk" / "Tarvex";
  // The key directory stays empty, so no refused write left a temporary file behind.
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_FALSE(fs::exists(user_ / "x.sz"));
}

TEST_F(RegistryTest, SymbolicLinkInsideTheStoreIsNotFollowed) {
  fs::create_directories(scratch_ / "elsewhere");
  fs::create_directories(machine_ / "Software" / "Quellwerk");
  // The key's last step is a link to a directory outside the root.
  fs::create_directory_symlink(scratch_ / "elsewhere",
                               machine_ / "Software" / "Quellwerk" / "Tarvex");
  // Both modes refuse: with create, mkdirat finds the name taken, and openat with O_NOFOLLOW then
  // fails on the link.
  EXPECT_EQ(RegistryOpen(&key_, REGISTRY_MACHINE, kTarvexKey, true), REGISTRY_REFUSED);
  EXPECT_EQ(RegistryOpen(&key_, REGISTRY_MACHINE, kTarvexKey, false), REGISTRY_REFUSED);
  EXPECT_TRUE(fs::is_empty(scratch_ / "elsewhere"));
}

TEST_F(RegistryTest, RootThatCannotBeCreatedRefusesTheKey) {
  WriteWholeFile(scratch_ / "plainfile", "not a directory");
  // The root's parent is a regular file, so creating the root fails before any key step is tried.
  setenv("TVX_REGISTRY_MACHINE", (scratch_ / "plainfile" / "registry").c_str(), 1);
  EXPECT_EQ(RegistryOpen(&key_, REGISTRY_MACHINE, kTarvexKey, true), REGISTRY_REFUSED);
  EXPECT_EQ(key_.isOpen, 0);
}

// Runs check in a child process without root's rights (root writes anywhere)
// and returns its exit status.
int StatusAsUnprivileged(const std::function<bool()>& check) {
  const pid_t child = fork();
  if (child == 0) {
    // Only a process running as root switches ids. The exit codes mean: 3 a failed switch, 1 a
    // failed check, 2 (below) a child that did not exit normally.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    _exit(check() ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

TEST_F(RegistryTest, RootThatCannotBeWrittenRefusesCreationButAllowsReading) {
  fs::create_directories(machine_ / "Software" / "Quellwerk" / "Tarvex");
  WriteWholeFile(machine_ / "Software" / "Quellwerk" / "Tarvex" / "Name.sz", "Owner");
  // Every directory from the key up to, but not including, scratch_ becomes read and search only,
  // for owner, group and others alike.
  for (fs::path dir = machine_ / "Software" / "Quellwerk" / "Tarvex"; dir != scratch_;
       dir = dir.parent_path()) {
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec |
                             fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  }
  // scratch_ keeps its owner rights and gains read and search for others, so the child can reach
  // the root.
  fs::permissions(scratch_, fs::perms::others_exec | fs::perms::others_read,
                  fs::perm_options::add);
  fs::permissions(machine_ / "Software" / "Quellwerk" / "Tarvex" / "Name.sz",
                  fs::perms::others_read, fs::perm_options::add);

  const int status = StatusAsUnprivileged([] {
    RegistryKey key{};
    // With create the child is refused although the key exists, because it cannot write there;
    // without create the same key opens.
    if (RegistryOpen(&key, REGISTRY_MACHINE, kTarvexKey, true) != REGISTRY_REFUSED)
      return false;
    if (RegistryOpen(&key, REGISTRY_MACHINE, kTarvexKey, false) != 0) return false;
    char text[16];
    uint64_t size = sizeof text;
    int kind = 0;
    const bool read =
        RegistryRead(&key, "Name", &kind, text, &size) == 0 && strcmp(text, "Owner") == 0;
    // The child cannot create the temporary file in the read-only key directory, so the write is
    // refused and the value is kept.
    const bool writeRefused =
        RegistryWrite(&key, "Name", REGISTRY_STRING, "Intruder", 9) == REGISTRY_REFUSED;
    RegistryClose(&key);
    return read && writeRefused;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(RegistryTest, ClosedRecordsAreRefusedAndCloseZeroFills) {
  char text[8];
  uint64_t size = sizeof text;
  int kind = 0;
  // The fixture's record is zero-filled and never opened, so both calls refuse it.
  EXPECT_EQ(RegistryRead(&key_, "Name", &kind, text, &size), REGISTRY_REFUSED);
  EXPECT_EQ(RegistryWrite(&key_, "Name", REGISTRY_STRING, "v", 2), REGISTRY_REFUSED);
  ASSERT_EQ(RegistryOpen(&key_, REGISTRY_USER, kTarvexKey, true), 0);
  EXPECT_EQ(RegistryOpen(&key_, REGISTRY_USER, kTarvexKey, true), REGISTRY_REFUSED);
  RegistryClose(&key_);
  EXPECT_EQ(key_.isOpen, 0);
  EXPECT_EQ(key_.descriptor, 0);
  // Closing an already closed record or a null pointer must do nothing.
  RegistryClose(&key_);
  RegistryClose(nullptr);
}

}  // namespace
