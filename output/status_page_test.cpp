/*
 * Checks the status page byte for byte against a literal copy of its layout built by ExpectedPage.
 * The settings cases are present, missing, empty, and holding markup characters. Further tests
 * check that an older page is replaced and that a write failure is only logged. The fixture frees
 * the settings object before and after each test, and each case frees and reloads it, so no key
 * carries from one case to the next.
 */
#include "output/status_page.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "facts/settings.h"
#include "output/log.h"
#include "output/log_test_support.h"
#include "runtime/config.h"
#include "testsupport/files.h"
#include "testsupport/scratch_folder.h"

namespace fs = std::filesystem;

namespace {

using testsupport::ReadWholeFile;

// The page as laid out, for a personal and a team statistics address.
std::string ExpectedPage(const std::string& user, const std::string& team,
                         const std::string& personal, const std::string& teamPage) {
  // Written out rather than taken from PROJECT_SITE, so the tests pass only while the two agree;
  // the layout below likewise repeats the page's text, so a change to the page must be made here
  // too.
  const std::string site = "http://tarvex.quellwerk.org";
  return "<html>\n"
         "<head>\n"
         "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-1\">\n"
         "<title>My Tarvex Page</title></head>\n"
         "<body bgcolor=\"#FFFFFF\" text=\"#663333\" link=\"#CC3300\" "
         "vlink=\"#CC3300\">\n"
         "<div align=\"center\">\n"
         "<font face=\"Book Antiqua, Times\">\n"
         "<h1><b>My  Tarvex  Home</b></h1>\n"
         "</font>\n"
         "</div>\n"
         "<hr>\n"
         "<font size=\"+1\">\n"
         "<p><u>Your information</u><br>\n"
         "User name: " +
         user + "<br>\nTeam number: " + team +
         "<br>\n"
         "<p><u>Current/latest unit</u><br>\n"
         "Unit name, download time, progress: <a href=unitinfo.txt>unitinfo.txt</a><br>\n"
         "<p><u>Statistics</u><br>\n"
         "Personal statistics: <a href=\"" +
         personal + "\">" + personal +
         "</a><br>\n"
         "Team statistics: <a href=\"" +
         teamPage + "\">" + teamPage +
         "</a><br>\n"
         "<p><u>Project links</u><br>\n"
         "Home page: <a href=\"" +
         site + "/\"> " + site +
         "</a><br>\n"
         "Current project descriptions: <a href=\"" +
         site + "/cgi-bin/allprojects\">" + site +
         "/cgi-bin/allprojects</a><br>\n"
         "Downloads: <a href=\"" +
         site + "/download.html\"> " + site +
         "/download.html</a><br>\n"
         "<p>\n(If any of the above links appear broken, please visit our <a href=\"" +
         site +
         "/\">home page</a> for current links or an upgraded client program.)<br>\n"
         "</font>\n</body>\n</html>\n";
}

class StatusPage : public testsupport::ScratchFolderTest {
 protected:
  void SetUp() override {
    // Freeing first discards settings left by other tests; echo off keeps the failure test's
    // message off the console.
    ConfigFree(&SettingsFile);
    LogConsoleEcho(false);
  }
  void TearDown() override { ConfigFree(&SettingsFile); }
};

TEST_F(StatusPage, ShowsTheSettingsAndLinksToTheirStatistics) {
  const std::string users = "http://tarvex.quellwerk.org/cgi-bin/userpage";
  const std::string teams = "http://tarvex.quellwerk.org/cgi-bin/teampage";
  struct Case {
    const char* user;  // nothing: no such key
    const char* team;
    std::string shownUser, shownTeam, personal, teamPage;
  };
  // Besides set values, the table covers absent keys and empty values, which give "unknown" and
  // bare addresses. The last case shows each of & < > " escaped as an entity in the text and as
  // %26, %3C, %3E, %22 in the address.
  const Case cases[] = {
      {"Ada_Lovelace", "1815", "Ada_Lovelace", "1815", users + "?q=Ada_Lovelace",
       teams + "?q=1815"},
      {nullptr, nullptr, "unknown", "unknown", users, teams},
      {"", "", "unknown", "unknown", users, teams},
      // Text of the settings never becomes markup, and the links stay whole.
      {"Tom&Jerry<b>\"", "7", "Tom&amp;Jerry&lt;b&gt;&quot;", "7",
       users + "?q=Tom%26Jerry%3Cb%3E%22", teams + "?q=7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shownUser);
    // Freed and reloaded each round so a key set by an earlier case is gone before this one sets
    // its own.
    ConfigFree(&SettingsFile);
    ASSERT_EQ(ConfigLoad(&SettingsFile, nullptr), 0);
    if (c.user != nullptr) ConfigSet(&SettingsFile, "settings", "username", c.user);
    if (c.team != nullptr) ConfigSet(&SettingsFile, "settings", "team", c.team);
    WriteStatusPage();
    EXPECT_EQ(ReadWholeFile(STATUS_PAGE_NAME),
              ExpectedPage(c.shownUser, c.shownTeam, c.personal, c.teamPage));
  }
}

TEST_F(StatusPage, ReplacesAnOlderPage) {
  // 10000 bytes is far longer than the page, so any leftover tail would show up as "xxxx".
  testsupport::WriteWholeFile(STATUS_PAGE_NAME, std::string(10000, 'x'));
  ASSERT_EQ(ConfigLoad(&SettingsFile, nullptr), 0);
  WriteStatusPage();
  EXPECT_EQ(ReadWholeFile(STATUS_PAGE_NAME).rfind("<html>\n", 0), 0u);
  EXPECT_EQ(ReadWholeFile(STATUS_PAGE_NAME).find("xxxx"), std::string::npos);
}

TEST_F(StatusPage, AFailureIsLoggedAndTheClientGoesOn) {
  // A folder under the page's name makes the open fail; the message is caught through the test
  // sink, and the test reaching its check shows that WriteStatusPage returned.
  fs::create_directory(STATUS_PAGE_NAME);
  const std::string log = log_test::CaptureLog(WriteStatusPage);
  // The "] " before the message shows that it came through LogAt with a stamp.
  EXPECT_NE(log.find("] Could not write MyTarvex.html.\n"), std::string::npos) << log;
}

}  // namespace
