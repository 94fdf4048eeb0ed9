/*
 * Exercises Behaviour through its public calls. It checks that each value kind parses to the
 * expected number and that refused texts leave nothing behind for any key. It checks that texts
 * keep stars and blanks, that use counts run out to reveal earlier settings or the caller's
 * default, and that role settings answer only their roles. The usage text must name every setting.
 */
#include "tools/devserver/behaviour.h"

#include <gtest/gtest.h>

namespace {

// role is any role the setting concerns, since Take finds nothing for the others.
struct Accepted {
  const char* text;
  Key key;
  Role role;  // a role the setting concerns
  int64_t number;
};

TEST(BehaviourTest, ReadsEveryKindOfValue) {
  // "bad-answer" alone means 1. "stall=work" without ":N" gives 0. "crlf=all" is checked through
  // the id role, which the role list never names.
  const Accepted cases[] = {
      {"work-address=10.1.2.3", Key::WorkAddress, Role::Assign, 0x0A010203},
      {"work-address=0", Key::WorkAddress, Role::Assign, 0},
      {"result-address=127.0.0.1", Key::ResultAddress, Role::Work, 0x7F000001},
      {"work-type=460", Key::WorkType, Role::Work, 460},
      {"core-number=0x7a", Key::CoreNumber, Role::Work, 0x7a},
      {"payload-size=5242881", Key::PayloadSize, Role::Work, 5242881},
      {"deadline=-5", Key::Deadline, Role::Work, -5},
      {"bad-answer", Key::BadAnswer, Role::Assign, 1},
      {"bad-answer=no", Key::BadAnswer, Role::Assign, 0},
      {"refuse-primary=yes", Key::RefusePrimary, Role::Assign, 1},
      {"upload-code=434", Key::UploadCode, Role::Upload, 434},
      {"stall=work", Key::Stall, Role::Work, 0},
      {"cut=work,upload:600", Key::Cut, Role::Upload, 600},
      {"http-status=core:404", Key::HttpStatus, Role::Core, 404},
      {"crlf=all", Key::Crlf, Role::UserId, 0},
      {"deadline = 30", Key::Deadline, Role::Work, 30},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.text);
    Behaviour b;
    ASSERT_EQ(b.Add(c.text), "");
    std::optional<Setting> s = b.Take(c.key, c.role);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->number, c.number);
  }
}

TEST(BehaviourTest, RefusesBadSettingsAndKeepsNothingOfThem) {
  // "work-type=4294967296" is one above kWord and "deadline=2147483648" is one above the largest
  // int32_t. "news=" with 128 characters is over the news length limit.
  const std::string refused[] = {
      "no-such-setting=1",
      "work-type",  // a number needs a value
      "work-type=abc",
      "work-type=12x",
      "work-type=4294967296",  // above 32 bits
      "location-flags=256",
      "deadline=2147483648",
      "work-address=1.2.3",
      "work-address=1.2.3.256",
      "work-address=1..2.3",
      "bad-answer=maybe",
      "crlf=nobody",
      "crlf=work,",
      "cut=nobody:5",
      "cut=work:x",
      "http-status=work:99",
      "http-status=work",   // status 0
      "upload-code=434*0",  // a use count of at least 1
      "upload-code=434*x",
      "news=" + std::string(128, 'n'),
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    Behaviour b;
    EXPECT_NE(b.Add(text), "");
    // Covers every key by casting 0 to ClockOffset, which relies on ClockOffset being the last
    // enumerator.
    for (int k = 0; k <= static_cast<int>(Key::ClockOffset); ++k) {
      EXPECT_FALSE(b.Peek(static_cast<Key>(k), Role::Work).has_value());
    }
  }
}

TEST(BehaviourTest, TextsKeepStarsAndBlanksInside) {
  Behaviour b;
  // The trailing "*3" stays in the text, and with no use limit the second Take returns the same
  // value.
  ASSERT_EQ(b.Add("news=Two stars ** here*3"), "");
  ASSERT_EQ(b.Add("core-name=" + std::string(223, 'c')), "");
  EXPECT_EQ(b.Take(Key::News, Role::Assign)->text, "Two stars ** here*3");
  EXPECT_EQ(b.Take(Key::News, Role::Assign)->text, "Two stars ** here*3");
  EXPECT_EQ(b.Take(Key::CoreName, Role::Work)->text.size(), 223u);
}

TEST(BehaviourTest, LaterSettingsWinAndUsedUpOnesShowTheEarlierThrough) {
  Behaviour b;
  ASSERT_EQ(b.Add("upload-code=400"), "");
  ASSERT_EQ(b.Add("upload-code=444*2"), "");
  // The first Take leaves 444 with 1 use and Peek leaves it at 1. The second Take uses it up, so
  // the later Takes fall through to 400, which has no limit.
  EXPECT_EQ(b.TakeNumber(Key::UploadCode, Role::Upload, 0), 444);
  EXPECT_EQ(b.Peek(Key::UploadCode, Role::Upload)->number, 444);  // a look uses nothing
  EXPECT_EQ(b.TakeNumber(Key::UploadCode, Role::Upload, 0), 444);
  EXPECT_EQ(b.TakeNumber(Key::UploadCode, Role::Upload, 0), 400);
  EXPECT_EQ(b.TakeNumber(Key::UploadCode, Role::Upload, 0), 400);
}

TEST(BehaviourTest, CountedSettingEndsInTheDefault) {
  Behaviour b;
  ASSERT_EQ(b.Add("work-type=460*1"), "");
  EXPECT_EQ(b.TakeNumber(Key::WorkType, Role::Work, 200), 460);
  EXPECT_EQ(b.TakeNumber(Key::WorkType, Role::Work, 200), 200);
}

TEST(BehaviourTest, RoleSettingsConcernOnlyTheirRoles) {
  Behaviour b;
  // The single use is shared by both roles, so whichever role takes it first spends it.
  ASSERT_EQ(b.Add("cut=work,upload:10*1"), "");
  ASSERT_EQ(b.Add("crlf=assign"), "");
  EXPECT_FALSE(b.Take(Key::Cut, Role::Assign));
  EXPECT_FALSE(b.Take(Key::Cut, Role::Core));
  EXPECT_TRUE(b.Take(Key::Cut, Role::Upload));
  EXPECT_FALSE(b.Take(Key::Cut, Role::Work));  // its one use went to the upload
  EXPECT_TRUE(b.Take(Key::Crlf, Role::Assign));
  EXPECT_FALSE(b.Take(Key::Crlf, Role::UserId));
}

TEST(BehaviourTest, UsageNamesEverySetting) {
  const std::string usage = BehaviourUsage();
  // The names are listed here by hand, so a table entry missing from the usage text fails this
  // test.
  for (const char* name :
       {"work-address", "core-location", "location-flags", "news",        "core-number",
        "core-name",    "deadline",      "result-address", "result-port", "unit-steps",
        "unit-pause",   "unit-exit",     "unit-exit-at",   "bad-answer",  "work-type",
        "payload-size", "upload-code",   "refuse-primary", "crlf",        "stall",
        "cut",          "drip",          "http-status",    "clock-offset"}) {
    EXPECT_NE(usage.find(std::string("--") + name + "="), std::string::npos) << name;
  }
}

}  // namespace
