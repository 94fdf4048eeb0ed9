/*
 * Exercises the scratch-folder helpers on the real file system: tests make folders under the
 * temporary folder, change into them or build fixtures by hand, then check what is left once their
 * owners are gone. Probe makes the fixture directly, so one test can hold two at once.
 */
#include "testsupport/scratch_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <system_error>

namespace {

namespace fs = std::filesystem;
using testsupport::CurrentFolder;
using testsupport::ScratchFolder;

TEST(ScratchFolder, IsAFreshPrivateFolderThatGoesWithAllItHolds) {
  fs::path kept;
  {
    const ScratchFolder one("tvx-scratch");
    const ScratchFolder two("tvx-scratch");
    kept = one.path();
    EXPECT_NE(one.path(), two.path());
    EXPECT_EQ(one.path().parent_path(), fs::temp_directory_path());
    // rfind from position 0 matches only at the start, so 0 means the name begins with the prefix
    // and a dash.
    EXPECT_EQ(one.path().filename().string().rfind("tvx-scratch-", 0), 0u);
    ASSERT_TRUE(fs::is_directory(one.path()));
    EXPECT_TRUE(fs::is_empty(one.path()));
    struct stat facts {};
    ASSERT_EQ(stat(one.path().c_str(), &facts), 0);
    // Masking with 07777 drops the file-type bits and leaves the permission bits alone.
    EXPECT_EQ(facts.st_mode & 07777, 0700u);

    EXPECT_EQ(one / "a" / "b", one.path() / "a" / "b");
    fs::create_directories(one / "a" / "b");
    std::ofstream(one / "a" / "b" / "c") << "x";
    // A link to the root checks that removal deletes the link and does not walk into its target.
    fs::create_symlink("/", one / "a" / "root");  // removed, not followed
  }
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_TRUE(fs::exists("/"));
}

TEST(ScratchFolder, ThrowsWhereNoFolderCanBeMade) {
  const ScratchFolder base;
  const char* previous = getenv("TMPDIR");
  // setenv may invalidate getenv's pointer, so the old value is copied first.
  const std::string kept = previous != nullptr ? previous : "";
  setenv("TMPDIR", (base / "missing").c_str(), 1);
  // filesystem_error derives from system_error, so a failure in temp_directory_path or in mkdtemp
  // both satisfy this.
  EXPECT_THROW(ScratchFolder(), std::system_error);
  if (previous != nullptr) {
    setenv("TMPDIR", kept.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

TEST(CurrentFolder, ChangesForItsLifeAndGoesBack) {
  const ScratchFolder folder;
  const fs::path before = fs::current_path();
  {
    const CurrentFolder inside(folder.path());
    // canonical resolves links in the temporary folder's path, matching the resolved path
    // current_path reports.
    EXPECT_EQ(fs::current_path(), fs::canonical(folder.path()));
  }
  EXPECT_EQ(fs::current_path(), before);
  // The constructor throws, so no destructor runs and the current folder stays unchanged.
  EXPECT_THROW(CurrentFolder(folder / "missing"), fs::filesystem_error);
  EXPECT_EQ(fs::current_path(), before);
}

// The fixture as googletest makes one for each test.
class Probe : public testsupport::ScratchFolderTest {
 public:
  // TestBody is pure in ::testing::Test, so Probe needs a body before it can be made.
  void TestBody() override {}
  const fs::path& folder() const { return scratch_; }
};

TEST(ScratchFolderTest, RunsEachTestInAFolderOfItsOwn) {
  const fs::path before = fs::current_path();
  fs::path first;
  {
    Probe test;
    first = test.folder();
    EXPECT_EQ(fs::current_path(), fs::canonical(first));
    EXPECT_TRUE(fs::is_empty(first));
    std::ofstream("left-behind") << "x";
    // The second fixture moves into its own folder, hiding the file written by name in the first.
    Probe next;
    EXPECT_NE(next.folder(), first);
    EXPECT_FALSE(fs::exists("left-behind"));
  }
  // next goes first and returns to the first folder; test then returns to the original one.
  EXPECT_EQ(fs::current_path(), before);
  EXPECT_FALSE(fs::exists(first));
}

}  // namespace
