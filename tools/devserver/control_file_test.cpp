#include "tools/devserver/control_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/files.h"
#include "testsupport/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

TEST(ControlLinesTest, SkipsCommentsAndBlankLinesAndTrims) {
  const std::string text =
      "# a comment\n"
      "\n"
      "  upload-code=444*1  \r\n"
      "\t# indented comment\n"
      "crlf=work";  // no final line end
  std::vector<std::string> lines = ControlLines(text);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "upload-code=444*1");
  EXPECT_EQ(lines[1], "crlf=work");
}

class ControlFileTest : public ::testing::Test {
 protected:
  // Writes a temporary and renames it over the control file, as writers do.
  void Replace(const std::string& text) {
    testsupport::ReplaceWholeFile(dir_ / "control", text);
  }

  const testsupport::ScratchFolder dir_{"tvx-control"};
};

TEST_F(ControlFileTest, SeesAppearanceReplacementAndRemoval) {
  ControlFile control((dir_ / "control").string());
  std::vector<std::string> lines;
  std::string error;
  EXPECT_FALSE(control.Changed(&lines, &error));  // missing from the start

  Replace("upload-code=444*1\n");
  ASSERT_TRUE(control.Changed(&lines, &error));
  EXPECT_EQ(error, "");
  EXPECT_EQ(lines, std::vector<std::string>{"upload-code=444*1"});
  EXPECT_FALSE(control.Changed(&lines, &error));
  EXPECT_TRUE(lines.empty());

  // The same text again is a new file: its counts are armed afresh.
  Replace("upload-code=444*1\n");
  ASSERT_TRUE(control.Changed(&lines, &error));
  EXPECT_EQ(lines, std::vector<std::string>{"upload-code=444*1"});

  fs::remove(dir_ / "control");
  ASSERT_TRUE(control.Changed(&lines, &error));
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(error, "");
  EXPECT_FALSE(control.Changed(&lines, &error));
}

TEST_F(ControlFileTest, UnreadableFileIsAChangeWithAReason) {
  fs::create_directory(dir_ / "control");  // exists, but cannot be read as text
  ControlFile control((dir_ / "control").string());
  std::vector<std::string> lines;
  std::string error;
  ASSERT_TRUE(control.Changed(&lines, &error));
  EXPECT_NE(error, "");
  EXPECT_TRUE(lines.empty());
}

}  // namespace
