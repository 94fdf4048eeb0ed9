// A "client.cfg" that is there but does not load, met by the writing of the
// default settings: moved aside when it is the file's fault, left alone
// when it is not.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>

#include "config/config_test_support.h"
#include "config/settings_file.h"

namespace {

using config_test::CaptureConsole;
using config_test::ReadWholeFile;
using config_test::SettingsTest;
using config_test::WithoutStamps;

namespace fs = std::filesystem;

class SettingsSetAsideTest : public SettingsTest {};

TEST_F(SettingsSetAsideTest, AFolderInTheFilesPlaceIsKeptAsideAndDefaultsWritten) {
  fs::create_directories(work_ / "client.cfg" / "inside");
  int status = -1;
  const std::string printed =
      WithoutStamps(CaptureConsole([&] { status = SettingsWriteDefaults(); }));
  EXPECT_EQ(status, 0);
  const std::string said =
      "- Settings file client.cfg cannot be read (not a regular file); it was kept as ";
  ASSERT_TRUE(printed.starts_with(said)) << printed;
  const std::string kept = printed.substr(said.size(), printed.find('\n') - said.size());
  EXPECT_TRUE(kept.starts_with("client.cfg.unreadable-")) << kept;
  EXPECT_TRUE(fs::is_directory(work_ / kept / "inside"));
  EXPECT_NE(Config().find("username=Anonymous\n"), std::string::npos) << Config();
}

// Out of descriptors says nothing against the file: nothing is written.
TEST_F(SettingsSetAsideTest, AFileThatCannotBeReadNowIsLeftAsItIs) {
  const std::string settings = "[settings]\nusername=Someone\nmachineid=2\n\n";
  WriteConfig(settings);
  rlimit usual{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &usual), 0);
  const rlimit none{0, usual.rlim_max};
  int status = 0;
  const std::string printed = WithoutStamps(CaptureConsole([&] {
    setrlimit(RLIMIT_NOFILE, &none);
    status = SettingsWriteDefaults();
    setrlimit(RLIMIT_NOFILE, &usual);
  }));
  EXPECT_EQ(status, SETTINGS_FILE_LEFT);
  EXPECT_EQ(printed,
            "+ Settings file client.cfg cannot be read now (Too many open files); it is "
            "left as it is\n");
  EXPECT_EQ(Config(), settings);
  EXPECT_EQ(std::distance(fs::directory_iterator(work_), fs::directory_iterator()), 1);
}

}  // namespace
