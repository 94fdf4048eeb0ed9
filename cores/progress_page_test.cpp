// The progress page and the core's file name; dates against the platform's
// calendar.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <set>
#include <string>

#include "cores/cores_internal.h"
#include "facts/options.h"
#include "testsupport/files.h"
#include "testsupport/scratch_folder.h"

namespace {

namespace fs = std::filesystem;
using testsupport::FolderNames;
using testsupport::ReadWholeFile;
using testsupport::ScratchFolder;
using testsupport::WriteWholeFile;

// One case: the steps in total and done, the cut percentage ProgressPercent must give, and the
// marks expected between the page's brackets.
struct BarCase {
  uint32_t total;
  uint32_t done;
  int percent;
  std::string bar;
};

class ProgressBar : public testing::TestWithParam<BarCase> {};

// The page is written without a deadline, and only its last line is compared, since the earlier
// lines hold the name and download time.
TEST_P(ProgressBar, ShowsTheCutPercentageWithOneMarkForEachTen) {
  const BarCase& c = GetParam();
  EXPECT_EQ(ProgressPercent(c.total, c.done), c.percent);
  const ScratchFolder folder("tvx-page");
  const fs::path page = folder / "unitinfo.txt";
  ASSERT_EQ(ProgressPageWrite(page.c_str(), "u", TimeFromUnixSeconds(0), nullptr, c.total,
                              c.done),
            0);
  const std::string content = ReadWholeFile(page);
  const std::string last = content.substr(content.rfind("Progress: "));
  EXPECT_EQ(last, "Progress: " + std::to_string(c.percent) + "%  [" + c.bar + "]\n");
}

// The bar gets percent/10 marks, at most 200, then '_' up to ten; a negative count adds nothing.
// For example, {3, 2} gives 200/3 = 66.67, cut to 66, so six marks and four '_'. {100, 150} gives
// fifteen marks and no '_'. {1, 4294967295} gives a percentage past INT_MAX, held at INT_MAX,
// whose 214748364 marks are cut to 200.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressBar,
    testing::Values(BarCase{0, 0, 0, "__________"}, BarCase{100, 100, 100, "||||||||||"},
                    BarCase{100, 5, 5, "__________"},
                    BarCase{100, 150, 150, "|||||||||||||||"},
                    BarCase{100, 47, 47, "||||______"}, BarCase{3, 1, 33, "|||_______"},
                    BarCase{3, 2, 66, "||||||____"},
                    BarCase{4294967295u, 4294967294u, 99, "|||||||||_"},
                    // Far more done than in total: the bar stops growing at 200 marks.
                    BarCase{1, 4294967295u, 2147483647, std::string(200, '|')}));

// "Month d hh:mm:ss" from the platform's calendar.
std::string Calendar(int64_t unixSeconds) {
  // The expected text is built with gmtime_r, so the page's calendar is checked against the
  // platform's UTC one. The day is not padded, as the page's %u prints it.
  const time_t t = static_cast<time_t>(unixSeconds);
  tm fields = {};
  gmtime_r(&t, &fields);
  char month[32];
  char clock[32];
  std::strftime(month, sizeof month, "%B", &fields);
  std::strftime(clock, sizeof clock, "%H:%M:%S", &fields);
  return std::string(month) + " " + std::to_string(fields.tm_mday) + " " + clock;
}

TEST(ProgressPage, IsLaidOutWholeWithTheDueTimeOnlyWhenThereIsADeadline) {
  const ScratchFolder folder("tvx-page");
  const fs::path page = folder / "unitinfo.txt";
  // Three receive times far apart, each checked against the platform's calendar rather than
  // against fixed text.
  for (const int64_t received :
       {int64_t{946684800}, int64_t{1709251199}, int64_t{4102444800}}) {
    // Three days plus 3661 s (1 h 1 min 1 s) later, so the day, hour, minute and second all differ
    // from the download time.
    const TimeValue deadline = TimeFromUnixSeconds(received + 86400 * 3 + 3661);
    ASSERT_EQ(ProgressPageWrite(page.c_str(), "p53 dimer", TimeFromUnixSeconds(received),
                                &deadline, 200, 50),
              0);
    EXPECT_EQ(ReadWholeFile(page),
              "Current Work Unit\n-----------------\nName: p53 dimer\n"
              "Download time: " +
                  Calendar(received) +
                  "\nDue time: " + Calendar(received + 86400 * 3 + 3661) +
                  "\nProgress: 25%  [||________]\n");

    // The same page is rewritten with no deadline, which must drop the Due time line.
    ASSERT_EQ(ProgressPageWrite(page.c_str(), "p53 dimer", TimeFromUnixSeconds(received),
                                nullptr, 200, 50),
              0);
    EXPECT_EQ(ReadWholeFile(page).find("Due time"), std::string::npos);
  }
}

TEST(ProgressPage, ReplacesThePageWholeAndLeavesNothingElseBehind) {
  const ScratchFolder dir("tvx-pages");
  const fs::path page = dir / "unitinfo.txt";
  // The second write (2 of 2) must wholly replace the first, so the page reads 100%.
  for (uint32_t done : {1u, 2u}) {
    ASSERT_EQ(
        ProgressPageWrite(page.c_str(), "u", TimeFromUnixSeconds(0), nullptr, 2, done),
        0);
  }
  EXPECT_NE(ReadWholeFile(page).find("Progress: 100%"), std::string::npos);
  // Only the page is left: the mkostemp temporary was renamed onto it, not left beside it.
  EXPECT_EQ(FolderNames(dir.path()), std::set<std::string>{"unitinfo.txt"});
  // 0644 comes from the fchmod in ReplacePage, not from the temporary file's own mode.
  EXPECT_EQ(fs::status(page).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

// mkostemp fails in a missing folder, so -1 is returned and no file is made.
TEST(ProgressPage, ThatCannotBeWrittenIsReportedNotCreated) {
  EXPECT_NE(ProgressPageWrite("/nonexistent-dir/unitinfo.txt", "u",
                              TimeFromUnixSeconds(0), nullptr, 1, 1),
            0);
}

TEST(CoreFile, IsNamedByEditionAndCoreNumberInLowerCaseHex) {
  char name[CORE_NAME_SIZE];
  // 0x1F must appear as "1f": lower-case hex with no padding.
  CoreFileName(name, 0x1F);
  EXPECT_STREQ(name, "TvxCore_1f.exe");
  CoreFileName(name, 0);
  EXPECT_STREQ(name, "TvxCore_0.exe");
  // ClientSubtype is global, so it is set back before the check; a failed check then still leaves
  // later tests on the console edition.
  ClientSubtype = CLIENT_SUBTYPE_PARTNER;
  CoreFileName(name, 0xABCDEF12);
  ClientSubtype = CLIENT_SUBTYPE_CONSOLE;
  EXPECT_STREQ(name, "VantorTvxCore_abcdef12.exe");
}

// Only a regular file of at least one byte counts; a missing file, an empty file and a folder do
// not.
TEST(CoreFile, CountsAsPresentOnlyWhenARegularFileWithContent) {
  const ScratchFolder dir("tvx-core");
  fs::create_directories(dir / "folder.exe");
  WriteWholeFile(dir / "empty.exe", "");
  WriteWholeFile(dir / "one.exe", "x");
  EXPECT_FALSE(CorePresent((dir / "missing.exe").c_str()));
  EXPECT_FALSE(CorePresent((dir / "empty.exe").c_str()));
  EXPECT_FALSE(CorePresent((dir / "folder.exe").c_str()));
  EXPECT_TRUE(CorePresent((dir / "one.exe").c_str()));
}

}  // namespace
