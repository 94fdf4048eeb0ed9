/*
 * Tests DirOpen's test, list and create modes, DirClose and DirCurrent on real folders inside the
 * scratch folder that ScratchFolderTest provides. FilePathConvert drops a "|" in a path before the
 * system sees it, and creation never makes a directory at or above that marker. Return codes are
 * checked case by case: -5 for failed creation, -2 for names that are not directories, -1 for
 * missing ones, -8 for a busy or idle handle and -9 for paths that do not fit.
 */
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "runtime/file.h"
#include "runtime/file_test_support.h"

namespace {

using testsupport::WriteWholeFile;

namespace fs = std::filesystem;

using DirTest = testsupport::ScratchFolderTest;

int TestDir(const char* path) {
  // Each call gets a fresh handle, so the -8 check for an open search never applies.
  DirHandle d{};
  return DirOpen(&d, path, DIR_TEST);
}

int Create(const char* path) {
  DirHandle d{};
  return DirOpen(&d, path, DIR_CREATE);
}

TEST_F(DirTest, WorkDirectoryIsTestedThenCreatedOnce) {
  EXPECT_EQ(TestDir("work/"), -1);
  EXPECT_EQ(Create("work/"), 0);
  EXPECT_TRUE(fs::is_directory("work"));
  EXPECT_EQ(TestDir("work/"), 0);
  EXPECT_EQ(TestDir("work"), 0);
  // mkdir fails with EEXIST, not ENOENT, so no parent is tried and -5 comes back.
  EXPECT_EQ(Create("work/"), -5);  // an existing directory cannot be made
}

TEST_F(DirTest, CreateMakesMissingParents) {
  fs::create_directory("a");
  EXPECT_EQ(Create("a/b/c"), 0);
  EXPECT_TRUE(fs::is_directory("a/b/c"));
  // The trailing slash is dropped. w, z and y fail with ENOENT and raise level to 4. Then x is
  // made, and the slashes are put back one at a time while y, z and w are made.
  EXPECT_EQ(Create("x/y/z/w/"), 0);
  EXPECT_TRUE(fs::is_directory("x/y/z/w"));
  const std::string absolute = (scratch_ / "abs/one/two").string();
  EXPECT_EQ(Create(absolute.c_str()), 0);
  EXPECT_TRUE(fs::is_directory(absolute));
}

// Nothing at or above the "|" marker is ever created.
TEST_F(DirTest, MarkerStopsCreationAboveIt) {
  fs::create_directory("base");
  struct Case {
    const char* path;
    int expected;
    const char* made;       // must exist afterwards, if given
    const char* neverMade;  // must not exist afterwards, if given
  };
  // For "missing/|new/leaf" the cut reaches the marker while "missing" is absent. For
  // "base/gap|/new/leaf" the cut would end on the marker. Both stop with -5 before anything is
  // made.
  const Case cases[] = {
      {"base/|new/leaf", 0, "base/new/leaf", nullptr},
      {"missing/|new/leaf", -5, nullptr, "missing"},
      {"base/gap|/new/leaf", -5, nullptr, "base/gap"},
      {"|top/leaf", 0, "top/leaf", nullptr},  // only "." is above the marker
      {"missing2/new/leaf", 0, "missing2/new/leaf", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Create(c.path), c.expected);
    if (c.made != nullptr) {
      EXPECT_TRUE(fs::is_directory(c.made));
    }
    if (c.neverMade != nullptr) {
      EXPECT_FALSE(fs::exists(c.neverMade));
    }
  }
}

TEST_F(DirTest, CreateFailures) {
  WriteWholeFile("file", "x");
  EXPECT_EQ(Create("file/sub"), -5);
  EXPECT_EQ(Create("file/sub/deeper"), -5);
  // An empty path, and "/" once its slash is dropped, fail mkdir with ENOENT and have no parent to
  // cut to.
  EXPECT_EQ(Create(""), -5);
  EXPECT_EQ(Create("/"), -5);
  EXPECT_EQ(Create("file"), -5);
}

TEST_F(DirTest, ModeAndHandleChecks) {
  for (const int mode : {0, 3, 5, 6, 7, 8, -1}) {
    DirHandle d{};
    EXPECT_EQ(DirOpen(&d, ".", mode), -7) << mode;
  }
  EXPECT_EQ(DirOpen(nullptr, ".", DIR_TEST), -2);
  EXPECT_EQ(DirClose(nullptr), -2);
  DirHandle idle{};
  EXPECT_EQ(DirClose(&idle), -8);
}

TEST_F(DirTest, PathLimits) {
  const std::string tooLong(256, 'd');
  for (const int mode : {DIR_TEST, DIR_LIST, DIR_CREATE}) {
    DirHandle d{};
    EXPECT_EQ(DirOpen(&d, tooLong.c_str(), mode), -9) << mode;
    EXPECT_EQ(DirOpen(&d, nullptr, mode), -9) << mode;
  }
  // A search needs room for a separator and a pattern behind the path.
  EXPECT_EQ(TestDir(std::string(254, 'd').c_str()), -9);
  EXPECT_EQ(TestDir(std::string(253, 'd').c_str()), -1);  // allowed, but missing
  std::string marked(255, 'd');                           // 253 once the markers go
  marked[3] = '|';
  marked[9] = '|';
  EXPECT_EQ(TestDir(marked.c_str()), -1);
}

TEST_F(DirTest, TestTellsDirectoriesFromOtherThings) {
  WriteWholeFile("file", "x");
  fs::create_directory("d|ir");
  fs::create_directory("dir");
  EXPECT_EQ(TestDir("file"), -2);  // not a directory name
  EXPECT_EQ(TestDir("file/x"), -2);
  EXPECT_EQ(TestDir("missing"), -1);
  EXPECT_EQ(TestDir("d|ir"), 0);  // "dir" after the marker goes
  fs::remove("dir");
  // Only the converted name is looked at, so once "dir" is gone the folder really named "d|ir"
  // does not count.
  EXPECT_EQ(TestDir("d|ir"), -1);
  EXPECT_EQ(TestDir("."), 0);
  EXPECT_EQ(TestDir("/"), 0);
}

TEST_F(DirTest, ListKeepsTheSearchOpenUntilClosed) {
  fs::create_directory("dir");
  WriteWholeFile("dir/one", "1");
  WriteWholeFile("dir/two", "2");
  DirHandle d{};
  ASSERT_EQ(DirOpen(&d, "dir", DIR_LIST), 0);
  EXPECT_EQ(d.searching, 1u);
  EXPECT_EQ(d.entries, 0u);
  EXPECT_STREQ(d.path, "dir");
  ASSERT_NE(d.search, nullptr);

  DIR* stream = static_cast<DIR*>(d.search);
  // The stream's descriptor was opened with O_CLOEXEC. readdir gives no fixed order, so the names
  // are compared as a set.
  EXPECT_TRUE(fcntl(dirfd(stream), F_GETFD) & FD_CLOEXEC);
  std::set<std::string> names;
  while (const dirent* entry = readdir(stream)) names.insert(entry->d_name);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "one", "two"}));

  // While the search is open, every DirOpen is refused with -8 whatever its mode.
  EXPECT_EQ(DirOpen(&d, "dir", DIR_LIST), -8);
  EXPECT_EQ(DirOpen(&d, "dir", DIR_TEST), -8);
  EXPECT_EQ(DirClose(&d), 0);
  EXPECT_EQ(d.searching, 0u);
  EXPECT_EQ(DirClose(&d), -8);

  DirHandle missing{};
  EXPECT_EQ(DirOpen(&missing, "absent", DIR_LIST), -1);
  EXPECT_EQ(missing.searching, 0u);
}

TEST_F(DirTest, CurrentDirectory) {
  char out[256];
  EXPECT_EQ(DirCurrent(nullptr), -10);
  ASSERT_EQ(DirCurrent(out), 0);
  EXPECT_EQ(fs::path(out), fs::current_path());
}

// A path that does not fit is refused whole: a cut one names another place.
TEST_F(DirTest, CurrentDirectoryTooLongToReport) {
  fs::path deep = fs::current_path();
  while (deep.string().size() <= 255) deep /= std::string(40, 'n');
  fs::create_directories(deep);
  fs::current_path(deep);
  char out[256];
  // The working directory is longer than 255 characters, so getcwd with a 256-byte buffer fails;
  // the 'x' filling shows that DirCurrent empties out rather than leaving it partly written.
  memset(out, 'x', sizeof out);
  EXPECT_EQ(DirCurrent(out), -1);
  EXPECT_STREQ(out, "");
}

}  // namespace
