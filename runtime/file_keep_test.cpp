#include "runtime/file_keep.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>

#include "testsupport/files.h"
#include "testsupport/scratch_folder.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadWholeFile;
using testsupport::WriteWholeFile;

class FileKeepTest : public testsupport::ScratchFolderTest {};

struct LoadCase {
  const char* what;
  std::function<void()> make;  // makes "f" in the current folder
  int expected;
  const char* reason;  // "" for none
  bool needsOrdinaryUser;
};

void PrintTo(const LoadCase& c, std::ostream* out) {
  *out << c.what;
}

class FileLoadCheckTest : public FileKeepTest,
                          public testing::WithParamInterface<LoadCase> {};

TEST_P(FileLoadCheckTest, TellsWhatIsThere) {
  const LoadCase& c = GetParam();
  if (c.needsOrdinaryUser && geteuid() == 0) GTEST_SKIP() << "root reads every file";
  c.make();
  char buffer[16] = {};
  uint64_t size = 99;
  char reason[128] = "stale";
  EXPECT_EQ(FileLoadCheck("f", buffer, sizeof buffer, &size, reason, sizeof reason),
            c.expected);
  EXPECT_STREQ(reason, c.reason);
  if (c.expected == FILE_LOAD_READABLE) {
    EXPECT_EQ(std::string(buffer, size), "0123456789abcdef");
  } else {
    EXPECT_EQ(size, 0u);
  }
}

const LoadCase kLoadCases[] = {
    {"Missing", [] {}, FILE_LOAD_MISSING, "No such file or directory", false},
    {"Regular", [] { WriteWholeFile("f", "0123456789abcdef and more"); },
     FILE_LOAD_READABLE, "", false},
    {"LinkToRegular",
     [] {
       WriteWholeFile("g", "0123456789abcdef");
       fs::create_symlink("g", "f");
     },
     FILE_LOAD_READABLE, "", false},
    {"Folder", [] { fs::create_directory("f"); }, FILE_LOAD_REFUSED, "not a regular file",
     false},
    // Opened without waiting for a writer that never comes.
    {"Pipe", [] { ASSERT_EQ(mkfifo("f", 0600), 0); }, FILE_LOAD_REFUSED,
     "not a regular file", false},
    {"Socket",
     [] {
       const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
       sockaddr_un address{};
       address.sun_family = AF_UNIX;
       std::snprintf(address.sun_path, sizeof address.sun_path, "f");
       ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
       close(fd);
     },
     FILE_LOAD_REFUSED, "No such device or address", false},
    {"LinkLoop",
     [] {
       fs::create_symlink("g", "f");
       fs::create_symlink("f", "g");
     },
     FILE_LOAD_REFUSED, "Too many levels of symbolic links", false},
    {"NoReadRight",
     [] {
       WriteWholeFile("f", "0123456789abcdef");
       fs::permissions("f", fs::perms::none);
     },
     FILE_LOAD_REFUSED, "Permission denied", true},
};

INSTANTIATE_TEST_SUITE_P(Cases, FileLoadCheckTest, testing::ValuesIn(kLoadCases),
                         [](const testing::TestParamInfo<LoadCase>& param) {
                           return param.param.what;
                         });

// Running out of descriptors is no fault of the file.
TEST_F(FileKeepTest, OutOfDescriptorsIsAPassingFailure) {
  WriteWholeFile("f", "content");
  rlimit usual{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &usual), 0);
  const rlimit none{0, usual.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  uint64_t size = 0;
  char reason[128];
  const int found = FileLoadCheck("f", nullptr, 0, &size, reason, sizeof reason);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &usual), 0);
  EXPECT_EQ(found, FILE_LOAD_FAILED);
  EXPECT_STREQ(reason, "Too many open files");
}

// The UTC stamp of t as the kept names carry it, from the C library's own
// calendar.
std::string Stamp(time_t t) {
  tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  strftime(text, sizeof text, "%Y%m%d-%H%M%S", &utc);
  return text;
}

TEST_F(FileKeepTest, KeepsTheFileUnderItsNameTheLabelAndTheTime) {
  WriteWholeFile("queue.dat", "units");
  const time_t before = time(nullptr);
  char kept[256];
  char reason[128];
  ASSERT_EQ(
      FileKeepAside("queue.dat", "damaged", kept, sizeof kept, reason, sizeof reason), 0)
      << reason;
  const time_t after = time(nullptr);
  const std::string name = kept;
  EXPECT_TRUE(name == "queue.dat.damaged-" + Stamp(before) ||
              name == "queue.dat.damaged-" + Stamp(after))
      << name;
  EXPECT_FALSE(fs::exists("queue.dat"));
  EXPECT_EQ(ReadWholeFile(name), "units");
}

// Every name the next few seconds could give is taken already: none of
// them is written over, and the file gets a numbered name of its own.
TEST_F(FileKeepTest, NeverWritesOverAnEarlierKeptFile) {
  const time_t now = time(nullptr);
  for (time_t t = now; t < now + 5; ++t) WriteWholeFile("f.old-" + Stamp(t), "earlier");
  WriteWholeFile("f", "newer");
  char kept[256];
  char reason[128];
  ASSERT_EQ(FileKeepAside("f", "old", kept, sizeof kept, reason, sizeof reason), 0)
      << reason;
  const std::string name = kept;
  EXPECT_TRUE(name.ends_with("-2")) << name;
  EXPECT_EQ(ReadWholeFile(name), "newer");
  for (time_t t = now; t < now + 5; ++t)
    EXPECT_EQ(ReadWholeFile("f.old-" + Stamp(t)), "earlier");
}

TEST_F(FileKeepTest, AMissingFileIsNotKept) {
  char kept[256] = "stale";
  char reason[128];
  EXPECT_EQ(FileKeepAside("f", "old", kept, sizeof kept, reason, sizeof reason), -1);
  EXPECT_STREQ(kept, "");
  EXPECT_STREQ(reason, "No such file or directory");
}

TEST_F(FileKeepTest, UndoPutsTheFileBackOnlyWhileItsNameIsFree) {
  WriteWholeFile("f", "units");
  char kept[256];
  char reason[128];
  ASSERT_EQ(FileKeepAside("f", "old", kept, sizeof kept, reason, sizeof reason), 0);
  WriteWholeFile("f", "new");
  EXPECT_EQ(FileKeepUndo(kept, "f"), -1);
  EXPECT_EQ(ReadWholeFile("f"), "new");
  EXPECT_EQ(ReadWholeFile(kept), "units");

  fs::remove("f");
  EXPECT_EQ(FileKeepUndo(kept, "f"), 0);
  EXPECT_EQ(ReadWholeFile("f"), "units");
  EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
