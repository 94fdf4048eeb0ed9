// Pushing a file and a folder to the disk: what reaches fsync, seen through
// the test program's own fsync in front of the C library's.
#include <gtest/gtest.h>
#include <limits.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/file.h"
#include "runtime/file_test_support.h"
#include "testsupport/sync_record.h"

namespace {

namespace fs = std::filesystem;
using testsupport::SyncRecord;

class FileSyncTest : public testsupport::ScratchFolderTest {
 protected:
  void TearDown() override { SyncRecord::Stop(); }
  std::string Here() const { return fs::current_path().string(); }
};

TEST_F(FileSyncTest, AnOpenFileIsPushedThroughItsOwnDescriptor) {
  fs::create_directory("sub");
  FileHandle file{};
  ASSERT_EQ(FileOpen(&file, "sub/data", FILE_WRITE | FILE_CREATE, FILE_LOCK_NONE), 0);
  SyncRecord::Start();
  EXPECT_EQ(FileSync(&file), 0);
  EXPECT_EQ(SyncRecord::Stop(), std::vector<std::string>{"fsync " + Here() + "/sub/data"});
  ASSERT_EQ(FileClose(&file), 0);

  EXPECT_EQ(FileSync(&file), -10);
  EXPECT_EQ(FileSync(nullptr), -2);
}

TEST_F(FileSyncTest, TheFolderHoldingAPathIsPushed) {
  fs::create_directories("a/b");
  const struct {
    const char* path;
    std::string folder;  // what fsync sees; empty: nothing is pushed
    int status;
  } cases[] = {
      {"a/b/name", Here() + "/a/b", 0},
      {"a/b|/name", Here() + "/a/b", 0},
      {"name", Here(), 0},
      {"/name", "/", 0},
      {"missing/name", "", -2},
      {"a/b/name/deeper", "", -2},
  };
  testsupport::WriteWholeFile("a/b/name", "x");
  for (const auto& c : cases) {
    SyncRecord::Start();
    EXPECT_EQ(FileSyncFolder(c.path), c.status) << c.path;
    const std::vector<std::string> expected =
        c.folder.empty() ? std::vector<std::string>{}
                         : std::vector<std::string>{"fsync " + c.folder};
    EXPECT_EQ(SyncRecord::Stop(), expected) << c.path;
  }
}

// A file placed by a path longer than the other file calls take (a backup
// written deep in a lab's folders) has its folder pushed too, up to the
// system's own limit.
TEST_F(FileSyncTest, APathAsLongAsTheSystemAllowsHasItsFolderPushed) {
  const std::string deep = std::string(200, 'a') + "/" + std::string(200, 'b') + "/" +
                           std::string(200, 'c');
  fs::create_directories(deep);
  SyncRecord::Start();
  EXPECT_EQ(FileSyncFolder((deep + "/name").c_str()), 0);
  EXPECT_EQ(SyncRecord::Stop(), std::vector<std::string>{"fsync " + Here() + "/" + deep});
  EXPECT_EQ(FileSyncFolder(std::string(PATH_MAX - 1, 'n').c_str()), 0)
      << "a name in the current directory";
  EXPECT_EQ(FileSyncFolder(std::string(PATH_MAX, 'n').c_str()), -12);
}

}  // namespace
