#include "runtime/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/file_test_support.h"

// The library's calls to fsync and rename land here first: the tests record
// their order (and what was flushed), or make the rename fail as a crash or a
// full disk at that moment would leave things.
namespace {

bool recording = false;
bool failRename = false;
std::vector<std::string> calls;

std::string PathOfDescriptor(int fd) {
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).string();
}

}  // namespace

extern "C" int fsync(int fd) {
  if (recording) calls.push_back("fsync " + PathOfDescriptor(fd));
  static const auto next = NextDefinition<int (*)(int)>("fsync");
  return next(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  if (recording) calls.push_back(std::string("rename ") + from + " " + to);
  if (failRename) {
    errno = EIO;
    return -1;
  }
  static const auto next = NextDefinition<int (*)(const char*, const char*)>("rename");
  return next(from, to);
}

namespace {

using testsupport::FolderNames;
using testsupport::ModeBits;
using testsupport::ReadWholeFile;
using testsupport::WriteWholeFile;

class FileReplaceTest : public testsupport::ScratchFolderTest {
 protected:
  void TearDown() override {
    recording = false;
    failRename = false;
    calls.clear();
  }

  // Begins a replacement of path and writes content to the temporary.
  void BeginAndWrite(FileReplace* r, const char* path, const std::string& content,
                     uint32_t mode = 0600) {
    ASSERT_EQ(FileReplaceBegin(r, path, mode), 0);
    ASSERT_EQ(r->file.open, 1u);
    uint64_t done = 0;
    ASSERT_EQ(FileWrite(&r->file, &done, content.data(), content.size()), 0);
    ASSERT_EQ(done, content.size());
  }

  // Nothing but the named files is left in the scratch directory.
  void ExpectOnly(std::set<std::string> names) { EXPECT_EQ(FolderNames("."), names); }
};

TEST_F(FileReplaceTest, NewFileGetsExactlyTheGivenMode) {
  struct Case {
    mode_t umaskValue;
    uint32_t mode;
  };
  for (const Case c : {Case{077, 0644}, Case{022, 0600}, Case{0, 0640}}) {
    std::filesystem::remove("target");
    const mode_t previous = umask(c.umaskValue);
    FileReplace r{};
    BeginAndWrite(&r, "target", "new content", c.mode);
    umask(previous);
    EXPECT_EQ(FileReplaceCommit(&r, 11), 0);
    EXPECT_EQ(ReadWholeFile("target"), "new content");
    EXPECT_EQ(ModeBits("target"), c.mode);
    ExpectOnly({"target"});
  }
}

TEST_F(FileReplaceTest, ExistingFileKeepsItsMode) {
  WriteWholeFile("target", "old");
  ASSERT_EQ(chmod("target", 0640), 0);
  FileReplace r{};
  BeginAndWrite(&r, "target", "replaced", 0600);
  EXPECT_EQ(ReadWholeFile("target"), "old");  // untouched until the commit
  EXPECT_EQ(FileReplaceCommit(&r, 8), 0);
  EXPECT_EQ(ReadWholeFile("target"), "replaced");
  EXPECT_EQ(ModeBits("target"), 0640u);
  ExpectOnly({"target"});
  EXPECT_EQ(r.file.open, 0u);
  EXPECT_STREQ(r.target, "");
}

// The temporary reaches the disk before it takes the target's name, and the
// folder after, so that the rename itself survives a crash.
TEST_F(FileReplaceTest, FlushesFileThenRenamesThenFlushesFolder) {
  std::filesystem::create_directory("sub");
  WriteWholeFile("sub/queue.dat", "old");
  FileReplace r{};
  BeginAndWrite(&r, "sub/queue.dat", "new");
  const std::string temporary = r.file.path;
  EXPECT_EQ(temporary.rfind("sub/queue.dat.", 0), 0u) << temporary;
  recording = true;
  EXPECT_EQ(FileReplaceCommit(&r, 3), 0);
  recording = false;

  const std::string folder = std::filesystem::canonical("sub").string();
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "fsync " + folder + "/" + temporary.substr(4),
                       "rename " + temporary + " sub/queue.dat",
                       "fsync " + folder,
                   }));
  EXPECT_EQ(ReadWholeFile("sub/queue.dat"), "new");
}

TEST_F(FileReplaceTest, FailedRenameKeepsTheOldFile) {
  WriteWholeFile("client.cfg", "[settings]\nusername=A\n\n");
  FileReplace r{};
  BeginAndWrite(&r, "client.cfg", "[settings]\n");
  failRename = true;
  EXPECT_EQ(FileReplaceCommit(&r, 11), -1);
  EXPECT_EQ(ReadWholeFile("client.cfg"), "[settings]\nusername=A\n\n");
  ExpectOnly({"client.cfg"});
}

TEST_F(FileReplaceTest, IncompleteContentKeepsTheOldFile) {
  WriteWholeFile("target", "old");
  FileReplace r{};
  BeginAndWrite(&r, "target", "new");
  EXPECT_EQ(FileReplaceCommit(&r, 4), -1);  // one byte did not arrive
  EXPECT_EQ(ReadWholeFile("target"), "old");
  ExpectOnly({"target"});
  EXPECT_EQ(r.file.open, 0u);
}

TEST_F(FileReplaceTest, AbortKeepsTheOldFile) {
  WriteWholeFile("target", "old");
  FileReplace r{};
  BeginAndWrite(&r, "target", "new");
  EXPECT_EQ(FileReplaceAbort(&r), 0);
  EXPECT_EQ(ReadWholeFile("target"), "old");
  ExpectOnly({"target"});
  EXPECT_EQ(r.file.open, 0u);
  EXPECT_EQ(FileReplaceAbort(&r), 0);  // nothing begun: nothing to do
  EXPECT_EQ(FileReplaceAbort(nullptr), -1);
}

TEST_F(FileReplaceTest, TemporaryIsCloseOnExecAndPrivateUntilDone) {
  FileReplace r{};
  BeginAndWrite(&r, "target", "x", 0644);
  const int fd = static_cast<int>(r.file.descriptor);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(FileReplaceBegin(&r, "other", 0600), -10);
  EXPECT_EQ(FileReplaceCommit(&r, 1), 0);
}

TEST_F(FileReplaceTest, BeginFailures) {
  std::filesystem::create_directory("dir");
  FileReplace r{};
  EXPECT_EQ(FileReplaceBegin(nullptr, "x", 0600), -1);
  EXPECT_EQ(FileReplaceBegin(&r, nullptr, 0600), -1);
  EXPECT_EQ(FileReplaceBegin(&r, "dir", 0600), -1);  // not a regular file
  EXPECT_EQ(FileReplaceBegin(&r, "missing/x", 0600), -2);
  EXPECT_EQ(FileReplaceBegin(&r, std::string(249, 'n').c_str(), 0600), -12);
  EXPECT_EQ(FileReplaceBegin(&r, std::string(256, 'n').c_str(), 0600), -12);
  EXPECT_EQ(r.file.open, 0u);
  ExpectOnly({"dir"});
  EXPECT_EQ(FileReplaceCommit(&r, 0), -10);
  EXPECT_EQ(FileReplaceCommit(nullptr, 0), -1);

  const std::string longest(248, 'n');
  BeginAndWrite(&r, longest.c_str(), "");
  EXPECT_EQ(FileReplaceCommit(&r, 0), 0);
  EXPECT_TRUE(std::filesystem::exists(longest));
}

TEST_F(FileReplaceTest, LeftoversOfAKilledReplacementAreRemoved) {
  std::filesystem::create_directory("sub");
  WriteWholeFile("sub/target", "whole");
  // A replacement that never got to its commit, as a kill leaves it.
  FileReplace r{};
  BeginAndWrite(&r, "sub/target", "half");
  const std::string leftover = r.file.path;
  close(static_cast<int>(r.file.descriptor));
  WriteWholeFile("sub/target.zZ09aA", "older leftover");
  WriteWholeFile("sub/target.long123", "kept");
  WriteWholeFile("sub/other.abcdef", "kept");
  WriteWholeFile("sub/target.ab_def", "kept");
  WriteWholeFile("outside", "kept");
  std::filesystem::create_symlink("../outside", "sub/target.LiNk00");
  std::filesystem::create_directory("sub/target.dir000");

  EXPECT_EQ(FileReplaceRemoveLeftovers("sub/target"), 2);
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_EQ(FolderNames("sub"),
            (std::set<std::string>{"target", "target.long123", "other.abcdef",
                                   "target.ab_def", "target.LiNk00", "target.dir000"}));
  EXPECT_EQ(ReadWholeFile("sub/target"), "whole");
  EXPECT_EQ(ReadWholeFile("outside"), "kept");

  EXPECT_EQ(FileReplaceRemoveLeftovers("target"), 0);
  EXPECT_EQ(FileReplaceRemoveLeftovers("missing/target"), -2);
  EXPECT_EQ(FileReplaceRemoveLeftovers(nullptr), -1);
}

}  // namespace
