// The client's kept copy of a finished unit's result, on real files in a
// scratch folder: what is kept for each thing a core may leave behind, that
// nothing left in the work folder reaches the copy afterwards, and the
// start-up preparation of the folder.
#include "cores/unit_result.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "cores/core_contract.h"
#include "testsupport/files.h"
#include "testsupport/scratch_folder.h"

namespace {

namespace fs = std::filesystem;
using testsupport::FileExists;
using testsupport::ModeBits;
using testsupport::ReadWholeFile;
using testsupport::WriteWholeFile;

constexpr const char* kCore = "work/wuresults_03.dat";
constexpr const char* kKept = "results/wuresults_03.dat";

class UnitResultTest : public testsupport::ScratchFolderTest {
 protected:
  void SetUp() override {
    fs::create_directory("work");
    ASSERT_EQ(ResultsFolderPrepare(), 0);
  }
};

TEST_F(UnitResultTest, PathsAndFolder) {
  char text[UNIT_PATH_SIZE];
  UnitResultsPath(text, 7);
  EXPECT_STREQ(text, "results/wuresults_07.dat");
  EXPECT_EQ(ModeBits("results"), 0700u);
}

// What UnitResultTake keeps for each thing the core left under its result's
// name, with or without a kept result from a run before a crash.
TEST_F(UnitResultTest, TakeKeepsOnlyWhatTheCoreWroteAsARegularFile) {
  const struct {
    const char* name;
    void (*leave)();      // what the core leaves in the work folder
    const char* before;   // the kept result already there, or nullptr
    std::string kept;     // the kept result afterwards
    bool coreFileRemains;
  } cases[] = {
      {"a result", [] { WriteWholeFile(kCore, "the result"); }, nullptr, "the result",
       false},
      {"a new result replaces the kept one",
       [] { WriteWholeFile(kCore, "run again"); }, "first run", "run again", false},
      {"none, after a crash that kept one", [] {}, "first run", "first run", false},
      {"none at all", [] {}, nullptr, "", false},
      {"a link to another file",
       [] {
         WriteWholeFile("secret", "not the unit's");
         fs::create_symlink("../secret", kCore);
       },
       nullptr, "", true},
      {"a FIFO", [] { ASSERT_EQ(mkfifo(kCore, 0600), 0); }, nullptr, "", true},
      {"a socket",
       [] {
         const int s = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strcpy(address.sun_path, kCore);
         EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         close(s);
       },
       nullptr, "", true},
      {"a folder", [] { fs::create_directory(kCore); }, "first run", "first run", true},
  };
  for (const auto& c : cases) {
    fs::remove_all(kCore);
    fs::remove(kKept);
    if (c.before != nullptr) WriteWholeFile(kKept, c.before);
    c.leave();
    EXPECT_EQ(UnitResultTake(3), 0) << c.name;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(kKept))) << c.name;
    EXPECT_EQ(ReadWholeFile(kKept), c.kept) << c.name;
    EXPECT_EQ(FileExists(kCore), c.coreFileRemains) << c.name;
  }
}

TEST_F(UnitResultTest, NoOtherNameOrOpenDescriptorReachesTheKeptResult) {
  // A core may give its result file a second name, or keep a process with
  // the file open, before the client takes it.
  WriteWholeFile(kCore, "the result");
  ASSERT_EQ(link(kCore, "work/alias"), 0);
  std::ofstream held(kCore, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(held.is_open());

  ASSERT_EQ(UnitResultTake(3), 0);
  WriteWholeFile("work/alias", "rewritten");
  held << "REWRITTEN";
  held.close();
  EXPECT_EQ(ReadWholeFile(kKept), "the result");
  EXPECT_EQ(ModeBits(kKept), 0600u);
}

TEST_F(UnitResultTest, AResultAboveTheLimitIsKeptCutToIt) {
  std::string big(CORE_RESULT_MAX + 100, 'r');
  big[CORE_RESULT_MAX - 1] = 'L';
  WriteWholeFile(kCore, big);
  ASSERT_EQ(UnitResultTake(3), 0);
  const std::string kept = ReadWholeFile(kKept);
  EXPECT_EQ(kept.size(), CORE_RESULT_MAX);
  EXPECT_TRUE(kept == big.substr(0, CORE_RESULT_MAX));
}

TEST_F(UnitResultTest, WithoutTheFolderTheCoreFileStaysAndIsSentFromThere) {
  fs::remove_all("results");
  WriteWholeFile(kCore, "the result");
  EXPECT_EQ(UnitResultTake(3), -1);
  EXPECT_EQ(ReadWholeFile(kCore), "the result");

  char path[UNIT_PATH_SIZE];
  UnitResultForSending(path, 3);
  EXPECT_STREQ(path, kCore);
}

TEST_F(UnitResultTest, SendingTakesOverAResultLeftInTheWorkFolderOnlyWhenNoneIsKept) {
  char path[UNIT_PATH_SIZE];
  // Left by an older client: taken over.
  WriteWholeFile(kCore, "older client's");
  UnitResultForSending(path, 3);
  EXPECT_STREQ(path, kKept);
  EXPECT_EQ(ReadWholeFile(kKept), "older client's");
  EXPECT_FALSE(FileExists(kCore));
  // Put there by a later core: ignored.
  WriteWholeFile(kCore, "a later core's");
  UnitResultForSending(path, 3);
  EXPECT_STREQ(path, kKept);
  EXPECT_EQ(ReadWholeFile(kKept), "older client's");
}

TEST_F(UnitResultTest, ForgetRemovesTheKeptResultOnly) {
  WriteWholeFile(kKept, "last unit's");
  WriteWholeFile("results/wuresults_04.dat", "another slot's");
  EXPECT_EQ(UnitResultForget(3), 0);
  EXPECT_FALSE(FileExists(kKept));
  EXPECT_EQ(ReadWholeFile("results/wuresults_04.dat"), "another slot's");
  EXPECT_EQ(UnitResultForget(3), 0);
}

TEST_F(UnitResultTest, PrepareRemovesCutCopiesAndRefusesANonFolder) {
  WriteWholeFile("results/wuresults_05.dat.a1B2c3", "cut short");
  WriteWholeFile("results/wuresults_05.dat", "kept");
  ASSERT_EQ(ResultsFolderPrepare(), 0);
  EXPECT_EQ(testsupport::FolderNames("results"),
            std::set<std::string>{"wuresults_05.dat"});

  fs::remove_all("results");
  WriteWholeFile("results", "a file");
  EXPECT_EQ(ResultsFolderPrepare(), -1);
  fs::remove("results");
  fs::create_directory_symlink("work", "results");
  EXPECT_EQ(ResultsFolderPrepare(), -1);
}

}  // namespace
