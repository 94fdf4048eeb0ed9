// The [settings] keys that say when the machine is the volunteer's to lend,
// loaded by SettingsLoad from a scratch "client.cfg".
#include <gtest/gtest.h>

#include <string>

#include "client/settings_load.h"
#include "client/settings_load_test_support.h"

namespace {

using config_test::SettingsLoadFixture;

// Storing a user ID before every test lets the loader find one locally, so RunLoad never has to
// ask the assignment server and can return 0.
class SettingsConditions : public SettingsLoadFixture {
 protected:
  void SetUp() override {
    SettingsLoadFixture::SetUp();
    StoreUserId(0x1234);
  }
  // Loads a file with these [settings] lines; the log in *log.
  void Load(const std::string& lines, std::string* log) {
    // The given lines follow a valid machineid, and the [http] switches are present, so a load
    // writes nothing back; a failed load stops the test and names the lines.
    WriteConfig("[settings]\nmachineid=2\n" + lines + "\n[http]\nusereg=no\nactive=no\n");
    ASSERT_EQ(RunLoad(log), 0) << lines;
  }
};

TEST_F(SettingsConditions, EachIsOffUnlessAsked) {
  std::string log;
  Load("", &log);
  EXPECT_FALSE(Settings.idleOnly);
  EXPECT_FALSE(Settings.mainsOnly);
  EXPECT_FALSE(Settings.computeHoursSet);
  EXPECT_FALSE(Settings.netHoursSet);
  EXPECT_EQ(Settings.conditionHoldSeconds, CONDITION_HOLD_DEFAULT);

  struct Case {
    const char* lines;
    bool idleOnly;
    bool mainsOnly;
  };
  // The switches go through SwitchIsOn, which skips blanks and then counts only a leading Y or y,
  // so "Y" and "idleonly = yes" mean yes while "nope" and "no" mean no.
  const Case cases[] = {
      {"idleonly=yes\n", true, false},
      {"idleonly=Y\n", true, false},
      {"idleonly=no\n", false, false},
      {"mainsonly=yes\n", false, true},
      {"mainsonly=nope\n", false, false},
      {"idleonly = yes\n", true, false},
      {"idleonly=y\nmainsonly=Yes\n", true, true},
  };
  for (const Case& c : cases) {
    Load(c.lines, &log);
    EXPECT_EQ(Settings.idleOnly, c.idleOnly) << c.lines;
    EXPECT_EQ(Settings.mainsOnly, c.mainsOnly) << c.lines;
  }
}

TEST_F(SettingsConditions, HoursAreReadAndBadOnesAllowNothing) {
  std::string log;
  // Spans are held in minutes, so 22:00 starts at 22 * 60 = 1320; the comma in nethours splits it
  // into two spans.
  Load("computehours=mon-fri 22:00-07:00\nnethours=01:00-05:00, sat 00:00-24:00\n", &log);
  EXPECT_TRUE(Settings.computeHoursSet);
  EXPECT_EQ(Settings.computeHours.count, 1u);
  EXPECT_EQ(Settings.computeHours.spans[0].start, 22 * 60);
  EXPECT_TRUE(Settings.netHoursSet);
  EXPECT_EQ(Settings.netHours.count, 2u);
  EXPECT_EQ(log.find("Error"), std::string::npos) << log;

  // Unreadable hours still count as set but hold no span, so they allow no time; nethours is
  // absent from this file, so it stays unset.
  Load("computehours=weekdays 9 to 5\n", &log);
  EXPECT_TRUE(Settings.computeHoursSet);
  EXPECT_EQ(Settings.computeHours.count, 0u);  // never inside
  EXPECT_NE(log.find("- Error: [settings] computehours = \"weekdays 9 to 5\" is not "
                     "understood"),
            std::string::npos)
      << log;
  EXPECT_FALSE(Settings.netHoursSet);
}

TEST_F(SettingsConditions, HoldIsWholeSecondsUpToAnHour) {
  struct Case {
    const char* value;
    uint32_t seconds;
    bool complained;
  };
  // Only values from 0 to 3600 are kept; 3601, "-1", "5s" (where the parse stops at 's') and an
  // empty value each give CONDITION_HOLD_DEFAULT and a logged error.
  const Case cases[] = {{"0", 0, false},
                        {"2", 2, false},
                        {"3600", 3600, false},
                        {"3601", CONDITION_HOLD_DEFAULT, true},
                        {"-1", CONDITION_HOLD_DEFAULT, true},
                        {"5s", CONDITION_HOLD_DEFAULT, true},
                        {"", CONDITION_HOLD_DEFAULT, true}};
  for (const Case& c : cases) {
    std::string log;
    Load(std::string("holdseconds=") + c.value + "\n", &log);
    EXPECT_EQ(Settings.conditionHoldSeconds, c.seconds) << c.value;
    // A complaint is found by the key name appearing anywhere in the log, since a good hold logs
    // no line that names it.
    EXPECT_EQ(log.find("holdseconds") != std::string::npos, c.complained) << log;
  }
}

}  // namespace
