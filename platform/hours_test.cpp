#include "platform/hours.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Runs a test in a time zone of its own, the one before coming back after.
class InZone {
 public:
  explicit InZone(const char* zone) {
    const char* before = std::getenv("TZ");
    had_ = before != nullptr;
    if (had_) before_ = before;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~InZone() {
    if (had_) {
      setenv("TZ", before_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string before_;
};

int64_t Utc(int year, int month, int day, int hour, int minute) {
  struct tm fields = {};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  return static_cast<int64_t>(timegm(&fields));
}

// The oracle: the platform's calendar read forwards (localtime_r), where
// the code under test works backwards from wall-clock times (mktime).
bool InsideByCalendar(const Hours& hours, int64_t t) {
  const time_t when = static_cast<time_t>(t);
  struct tm local = {};
  localtime_r(&when, &local);
  const int minute = local.tm_hour * 60 + local.tm_min;
  const int yesterday = (local.tm_wday + 6) % 7;
  for (uint32_t i = 0; i < hours.count; ++i) {
    const HoursSpan& s = hours.spans[i];
    const bool today = (s.days >> local.tm_wday) & 1;
    if (s.end > s.start) {
      if (today && minute >= s.start && minute < s.end) return true;
    } else {
      if (today && minute >= s.start) return true;
      if (((s.days >> yesterday) & 1) && minute < s.end) return true;
    }
  }
  return false;
}

TEST(Hours, ReadsWhatAVolunteerWrites) {
  struct Case {
    const char* text;
    uint32_t count;
    uint8_t days;  // of the first span
    uint16_t start;
    uint16_t end;
  };
  const Case cases[] = {
      {"08:00-18:00", 1, 0x7f, 480, 1080},
      {"8:00-18:30", 1, 0x7f, 480, 1110},
      {"mon-fri 22:00-07:00", 1, 0x3e, 1320, 420},
      {"Sat-Sun 00:00-24:00", 1, 0x41, 0, 1440},
      {"fri-mon 18:00-00:00", 1, 0x63, 1080, 1440},
      {"wed 12:00-13:00, sat 09:00-12:00", 2, 0x08, 720, 780},
      {"  mon-fri  22:00-07:00 ,sun 10:00-11:00  ", 2, 0x3e, 1320, 420},
      {"00:00-00:00", 1, 0x7f, 0, 1440},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Hours hours;
    ASSERT_EQ(HoursParse(&hours, c.text), 0);
    EXPECT_EQ(hours.count, c.count);
    EXPECT_EQ(hours.spans[0].days, c.days);
    EXPECT_EQ(hours.spans[0].start, c.start);
    EXPECT_EQ(hours.spans[0].end, c.end);
  }
}

TEST(Hours, RefusesWhatItCannotRead) {
  const char* const bad[] = {
      "",                    // nothing
      "08:00",               // no end
      "08:00-",              // no end
      "-18:00",              // no start
      "08:00-08:00",         // no length
      "24:00-06:00",         // a start at the end of the day
      "08:60-09:00",         // no such minute
      "25:00-26:00",         // no such hour
      "008:00-09:00",        // three digits
      "8-17",                // no minutes
      "8:0-17:00",           // one digit of minutes
      "monday 08:00-18:00",  // the short name only
      "mon-xyz 08:00-18:00",
      "mon08:00-18:00",  // a day stuck to the time
      "mon-fri",         // no time
      "08:00-18:00,",    // an empty span
      "08:00-18:00; 20:00-21:00",
      "08:00-18:00 x",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    Hours hours;
    hours.count = 7;
    EXPECT_EQ(HoursParse(&hours, text), -1);
    EXPECT_EQ(hours.count, 0u);
  }
  Hours hours;
  EXPECT_EQ(HoursParse(&hours, nullptr), -1);
  std::string many = "00:00-23:00";
  for (uint32_t i = 1; i < HOURS_MAX_SPANS; ++i) many += ", 00:00-23:00";
  EXPECT_EQ(HoursParse(&hours, many.c_str()), 0);
  many += ", 00:00-23:00";
  EXPECT_EQ(HoursParse(&hours, many.c_str()), -1);
}

// Minute by minute over days that hold a change of daylight saving time,
// the hours agree with the calendar, and every change of state falls on an
// edge that HoursNextEdge names.
TEST(Hours, AgreesWithThePlatformCalendarAcrossDaylightSaving) {
  struct Case {
    const char* zone;
    int64_t from;  // UTC
  };
  const Case cases[] = {
      {"Europe/Berlin", Utc(2026, 3, 27, 0, 0)},       // clocks go forward Sunday 29th
      {"Europe/Berlin", Utc(2026, 10, 23, 0, 0)},      // and back Sunday 25th
      {"America/New_York", Utc(2026, 3, 6, 12, 0)},    // forward Sunday 8th
      {"Australia/Lord_Howe", Utc(2026, 4, 2, 0, 0)},  // back half an hour
      {"UTC", Utc(2026, 12, 30, 0, 0)},
  };
  const char* const texts[] = {
      "mon-fri 22:00-07:00, sat-sun 00:00-24:00",
      "sat 22:00-05:00",
      "sun 01:00-04:00, 12:00-13:15",
      "fri-sun 18:00-00:00",
  };
  for (const Case& c : cases) {
    const InZone zone(c.zone);
    for (const char* text : texts) {
      SCOPED_TRACE(std::string(c.zone) + " " + text);
      Hours hours;
      ASSERT_EQ(HoursParse(&hours, text), 0);
      bool before = HoursContain(&hours, c.from);
      int64_t edge = HoursNextEdge(&hours, c.from);
      for (int64_t t = c.from; t < c.from + 4 * 86400; t += 60) {
        const bool inside = HoursContain(&hours, t);
        ASSERT_EQ(inside, InsideByCalendar(hours, t)) << t;
        if (inside != before) {
          ASSERT_EQ(t, edge) << "a change off the edge";
        }
        if (t >= edge) edge = HoursNextEdge(&hours, t);
        ASSERT_GT(edge, t);
        before = inside;
      }
    }
  }
}

TEST(Hours, NightSpanCountsRealTimeOnTheNightTheClocksChange) {
  const InZone zone("Europe/Berlin");
  Hours hours;
  ASSERT_EQ(HoursParse(&hours, "sat 22:00-07:00"), 0);
  // Saturday 22:00 CET is 21:00 UTC; Sunday 07:00 CEST is 05:00 UTC.
  const int64_t opens = Utc(2026, 3, 28, 21, 0);
  const int64_t closes = Utc(2026, 3, 29, 5, 0);
  EXPECT_EQ(HoursNextEdge(&hours, opens - 3600), opens);
  EXPECT_EQ(HoursNextEdge(&hours, opens), closes);
  EXPECT_FALSE(HoursContain(&hours, opens - 1));
  EXPECT_TRUE(HoursContain(&hours, opens));
  EXPECT_TRUE(HoursContain(&hours, closes - 1));
  EXPECT_FALSE(HoursContain(&hours, closes));
  // A week on, Saturday 22:00 is summer time: 20:00 UTC.
  EXPECT_EQ(HoursNextOpening(&hours, closes), Utc(2026, 4, 4, 20, 0));
  EXPECT_EQ(HoursNextOpening(&hours, opens + 60), opens + 60);
  char text[HOURS_TEXT_SIZE];
  HoursFormat(text, closes);
  EXPECT_STREQ(text, "sun 07:00");
}

TEST(Hours, NoSpansNeverOpen) {
  Hours none = {};
  const int64_t t = Utc(2026, 6, 1, 12, 0);
  EXPECT_FALSE(HoursContain(&none, t));
  EXPECT_EQ(HoursNextEdge(&none, t), t + 7 * 86400);
  EXPECT_EQ(HoursNextOpening(&none, t), -1);
}

}  // namespace
