// Time values: the clock reading, the arithmetic (against the compiler's
// 128-bit integers) and the calendar (against the C library's gmtime_r).
#include "runtime/time.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace {

// The compiler's own 128-bit integers are the reference that TimeValue arithmetic is checked
// against; __extension__ keeps pedantic builds from warning about the type.
__extension__ typedef __int128 S128;
__extension__ typedef unsigned __int128 U128;

// The same rounded-down unit that TimeFromUnixClock multiplies milliseconds by, so every fraction
// it produces is an exact multiple of this.
constexpr uint64_t kMillisecond = 18446744073709551u;
// 2^63 is half of 2^64, so this fraction is 0.5 s, and kHalfSecond / 2 is 0.25 s.
constexpr uint64_t kHalfSecond = uint64_t{1} << 63;

// Places seconds in the high 64 bits and fraction in the low 64, shifting through unsigned so the
// sign is not disturbed; for example {-1, kHalfSecond} reads back as -0.5 s.
S128 ToNative(TimeValue t) {
  return static_cast<S128>((static_cast<U128>(static_cast<uint64_t>(t.seconds)) << 64) |
                           t.fraction);
}

// Seconds since 2000 of a UTC date, worked out by the C library.
int64_t SecondsOf(int year, int month, int day, int hour = 0, int minute = 0,
                  int second = 0) {
  // timegm reads the fields as UTC; subtracting the offset moves the count from 1970 to 2000, so
  // SecondsOf(2003, 1, 1) is 1096 days, 94,694,400 s.
  tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  return static_cast<int64_t>(timegm(&fields)) - TIME_EPOCH_OFFSET;
}

TEST(TimeNowTest, MissingOutFails) {
  EXPECT_EQ(TimeNow(nullptr), -1);
}

// Both bounds are truncated to milliseconds through TimeFromUnixClock, as TimeNow truncates its
// own reading, so an exact comparison cannot fail on sub-millisecond detail.
TEST(TimeNowTest, LiesBetweenTwoReadingsOfThePlatformClock) {
  timespec before{}, after{};
  TimeValue now{};
  clock_gettime(CLOCK_REALTIME, &before);
  ASSERT_EQ(TimeNow(&now), 0);
  clock_gettime(CLOCK_REALTIME, &after);

  EXPECT_GE(now.seconds, before.tv_sec - TIME_EPOCH_OFFSET);
  EXPECT_LE(now.seconds, after.tv_sec - TIME_EPOCH_OFFSET);
  // Whole milliseconds only, and fewer than a thousand of them.
  EXPECT_EQ(now.fraction % kMillisecond, 0u);
  EXPECT_LT(now.fraction / kMillisecond, 1000u);
  const TimeValue first = TimeFromUnixClock(before.tv_sec, before.tv_nsec / 1000000);
  const TimeValue last = TimeFromUnixClock(after.tv_sec, after.tv_nsec / 1000000);
  EXPECT_LE(TimeCompare(first, now), 0);
  EXPECT_LE(TimeCompare(now, last), 0);
}

TEST(TimeFromUnixClockTest, KnownInstants) {
  const TimeValue start = TimeFromUnixClock(TIME_EPOCH_OFFSET, 0);
  EXPECT_EQ(start.seconds, 0);
  EXPECT_EQ(start.fraction, 0u);

  const TimeValue later =
      TimeFromUnixClock(SecondsOf(2003, 1, 1) + TIME_EPOCH_OFFSET, 500);
  EXPECT_EQ(later.seconds, 94694400);
  EXPECT_EQ(later.fraction, 500 * kMillisecond);

  const TimeValue last = TimeFromUnixClock(TIME_EPOCH_OFFSET, 999);
  EXPECT_EQ(last.fraction, 999 * kMillisecond);
  // Because the unit is rounded down, 999 ms comes to 18428297329635841449, which is 615 units
  // short of a true 0.999 s.
  EXPECT_LT(last.fraction, 18428297329635842064u);  // 0.999 s exactly

  // The Unix epoch lies before 2000, so its seconds are negative; one Unix second before the
  // offset is second -1 of this scale.
  const TimeValue before = TimeFromUnixClock(0, 0);
  EXPECT_EQ(before.seconds, -946684800);
  EXPECT_EQ(TimeFromUnixSeconds(TIME_EPOCH_OFFSET - 1).seconds, -1);
  EXPECT_EQ(TimeFromUnixSeconds(TIME_EPOCH_OFFSET - 1).fraction, 0u);
}

// 2.25 - 1.75 borrows: the fraction 0.25 - 0.75 wraps to 0.5 and the seconds become 2 - 1 - 1 = 0.
// A negative result keeps a non-negative fraction, so -0.5 s is stored as {-1, 0.5}.
TEST(TimeArithmeticTest, DifferencesBorrowFromTheSeconds) {
  const TimeValue a{2, kHalfSecond / 2};                // 2.25 s
  const TimeValue b{1, kHalfSecond + kHalfSecond / 2};  // 1.75 s
  const TimeValue c{1, kHalfSecond / 2};                // 1.25 s
  const TimeValue halfSecond = TimeDiff(a, b);
  EXPECT_EQ(halfSecond.seconds, 0);
  EXPECT_EQ(halfSecond.fraction, kHalfSecond);
  const TimeValue minusHalf = TimeDiff(c, b);
  EXPECT_EQ(minusHalf.seconds, -1);
  EXPECT_EQ(minusHalf.fraction, kHalfSecond);
}

// The fixed values include the extremes, where differences wrap. Random seconds are shifted right
// by 0 to 63 bits so every magnitude appears, and every pair of the 207 values is tried both ways.
// The expected difference is taken in unsigned arithmetic so that wrapping is well defined.
TEST(TimeArithmeticTest, DifferenceAndOrderMatchNative128BitIntegers) {
  std::mt19937_64 random(20240229);
  std::vector<TimeValue> values = {
      {0, 0},         {0, 1}, {-1, ~uint64_t{0}}, {-1, 0}, {INT64_MAX, ~uint64_t{0}},
      {INT64_MIN, 0}, {1, 0}};
  for (int i = 0; i < 200; ++i) {
    values.push_back({static_cast<int64_t>(random()) >> (random() % 64), random()});
  }
  for (const TimeValue& a : values) {
    for (const TimeValue& b : values) {
      const S128 expected = static_cast<S128>(static_cast<U128>(ToNative(a)) -
                                              static_cast<U128>(ToNative(b)));
      ASSERT_EQ(ToNative(TimeDiff(a, b)), expected);
      const int order =
          ToNative(a) < ToNative(b) ? -1 : (ToNative(a) > ToNative(b) ? 1 : 0);
      ASSERT_EQ(TimeCompare(a, b), order);
    }
  }
}

// One unit below 18,446,744,073,709 gives 0. The largest fraction gives a full 1,000,000 because
// the rounded-down divisor times a million still lies 551,615 below 2^64 - 1.
TEST(TimeArithmeticTest, FractionToMicroseconds) {
  struct Case {
    uint64_t fraction;
    uint64_t microseconds;
  };
  const Case cases[] = {
      {0, 0},
      {18446744073708u, 0},
      {18446744073709u, 1},
      {kHalfSecond, 500000},
      {kMillisecond, 1000},
      {~uint64_t{0}, 1000000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TimeFractionToMicroseconds(c.fraction), c.microseconds) << c.fraction;
  }
}

TEST(TimeArithmeticTest, AddSecondsKeepsTheFraction) {
  const TimeValue received{94694400, kHalfSecond};
  const TimeValue deadline = TimeAddSeconds(received, 86400 * 3);
  EXPECT_EQ(deadline.seconds, 94694400 + 86400 * 3);
  EXPECT_EQ(deadline.fraction, kHalfSecond);
  EXPECT_EQ(TimeAddSeconds({10, 0}, -20).seconds, -10);
  // Wraps as two's complement rather than overflowing.
  EXPECT_EQ(TimeAddSeconds({INT64_MAX, 0}, 1).seconds, INT64_MIN);
}

TEST(TimeArithmeticTest, Stamp32IsTheLowHalfOfTheSeconds) {
  EXPECT_EQ(TimeStamp32({0x123456789ABCDEF0, 7}), 0x9ABCDEF0u);
  EXPECT_EQ(TimeStamp32({-1, 0}), 0xFFFFFFFFu);
}

// Cases sit on each side of every rule change: 1700 is leap under the Julian rule and 1800 is not
// under the Gregorian rule. Years 4 and -8 fall in the span without leap years. Counting back from
// -9 in threes reaches -12 and -45, while -10 and -44 are missed.
TEST(IsLeapYearTest, HistoricalRules) {
  struct Case {
    int64_t year;
    int leap;
  };
  const Case cases[] = {
      {2000, 1},      {2400, 1},      {2100, 0}, {1900, 0}, {1800, 0}, {1753, 0},
      {1756, 1},      {2004, 1},      {2003, 0}, {1752, 1}, {1700, 1}, {1500, 1},
      {100, 1},       {8, 1},         {9, 0},    {7, 0},    {4, 0},    {1, 0},
      {0, 0},         {-8, 0},        {-4, 0},   {-9, 1},   {-12, 1},  {-10, 0},
      {-45, 1},       {-42, 1},       {-44, 0},  {-48, 0},  {-46, 0},  {-400, 0},
      {INT64_MIN, 0}, {INT64_MAX, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLeapYear(c.year), c.leap) << c.year;
}

// The C library extends the Gregorian rule backwards, so it is only a valid reference after 1752.
TEST(IsLeapYearTest, AgreesWithTheCLibraryAfter1752) {
  for (int year = 1753; year <= 2500; ++year) {
    // The day after 28 February is the 29th exactly in a leap year.
    const time_t dayAfter =
        static_cast<time_t>(SecondsOf(year, 2, 28) + 86400 + TIME_EPOCH_OFFSET);
    tm fields{};
    ASSERT_NE(gmtime_r(&dayAfter, &fields), nullptr);
    EXPECT_EQ(IsLeapYear(year), fields.tm_mday == 29 ? 1 : 0) << year;
  }
}

// All fields are joined into one string so that a mismatch prints the whole date at once.
std::string Describe(const CalendarTime& c) {
  return std::to_string(c.year) + "-" + std::to_string(c.month) + "-" +
         std::to_string(c.day) + " w" + std::to_string(c.weekday) + " d" +
         std::to_string(c.yearDay) + " " + std::to_string(c.hour) + ":" +
         std::to_string(c.minute) + ":" + std::to_string(c.second);
}

// The calendar of seconds as the C library gives it, in CalendarTime terms.
std::string Expected(int64_t seconds) {
  // tm counts years from 1900 and days of the month from 1; both are shifted to CalendarTime's
  // full year and zero-based day.
  const time_t unixSeconds = static_cast<time_t>(seconds + TIME_EPOCH_OFFSET);
  tm fields{};
  if (gmtime_r(&unixSeconds, &fields) == nullptr) return "gmtime_r failed";
  CalendarTime c{};
  c.year = fields.tm_year + int64_t{1900};
  c.month = static_cast<uint32_t>(fields.tm_mon);
  c.day = static_cast<uint32_t>(fields.tm_mday - 1);
  c.weekday = static_cast<uint32_t>(fields.tm_wday);
  c.yearDay = static_cast<uint32_t>(fields.tm_yday);
  c.hour = static_cast<uint32_t>(fields.tm_hour);
  c.minute = static_cast<uint32_t>(fields.tm_min);
  c.second = static_cast<uint32_t>(fields.tm_sec);
  return Describe(c);
}

void ExpectCalendarLikeCLibrary(int64_t seconds) {
  CalendarTime c{};
  // The multiplication wraps, giving each instant its own scattered fraction, so the check below
  // proves the fraction is copied unchanged.
  const uint64_t fraction = static_cast<uint64_t>(seconds) * 0x9E3779B97F4A7C15u;
  ASSERT_EQ(TimeToCalendar(&c, TimeValue{seconds, fraction}), 0) << seconds;
  ASSERT_EQ(Describe(c), Expected(seconds)) << "seconds " << seconds;
  ASSERT_EQ(c.fraction, fraction);
}

TEST(MonthNamesTest, MatchTheCLocalesFullMonthNames) {
  for (int month = 0; month < 12; ++month) {
    tm fields{};
    fields.tm_mon = month;
    char name[32];
    // A zeroed tm under the default C locale makes %B produce the full English month names.
    ASSERT_GT(strftime(name, sizeof name, "%B", &fields), 0u);
    EXPECT_STREQ(MonthNames[month], name);
  }
}

TEST(TimeToCalendarTest, MissingOutFails) {
  EXPECT_EQ(TimeToCalendar(nullptr, {0, 0}), -1);
}

// Second 0 is Saturday, 1 January 2000; second 5097600 is 59 days later, Tuesday 29 February, in
// month 1 and day 28. Second 31622400 is 366 days, the first second of 2001. Negative seconds fall
// back into 1999.
TEST(TimeToCalendarTest, KnownInstants) {
  struct Case {
    int64_t seconds;
    int64_t year;
    uint32_t month, day, weekday, yearDay, hour, minute, second;
  };
  const Case cases[] = {
      {0, 2000, 0, 0, 6, 0, 0, 0, 0},
      {5097600, 2000, 1, 28, 2, 59, 0, 0, 0},
      {5183999, 2000, 1, 28, 2, 59, 23, 59, 59},
      {5184000, 2000, 2, 0, 3, 60, 0, 0, 0},
      {31622399, 2000, 11, 30, 0, 365, 23, 59, 59},
      {31622400, 2001, 0, 0, 1, 0, 0, 0, 0},
      {-1, 1999, 11, 30, 5, 364, 23, 59, 59},
      {-86400, 1999, 11, 30, 5, 364, 0, 0, 0},
  };
  for (const Case& k : cases) {
    CalendarTime c{};
    ASSERT_EQ(TimeToCalendar(&c, TimeValue{k.seconds, 42}), 0) << k.seconds;
    EXPECT_EQ(c.year, k.year) << k.seconds;
    EXPECT_EQ(c.month, k.month) << k.seconds;
    EXPECT_EQ(c.day, k.day) << k.seconds;
    EXPECT_EQ(c.weekday, k.weekday) << k.seconds;
    EXPECT_EQ(c.yearDay, k.yearDay) << k.seconds;
    EXPECT_EQ(c.hour, k.hour) << k.seconds;
    EXPECT_EQ(c.minute, k.minute) << k.seconds;
    EXPECT_EQ(c.second, k.second) << k.seconds;
    EXPECT_EQ(c.fraction, 42u) << k.seconds;
  }
}

TEST(TimeToCalendarTest, AroundEveryYearBoundaryAndLeapDayFrom1753To2400) {
  for (int year = 1753; year <= 2400; ++year) {
    for (const int64_t start : {SecondsOf(year, 1, 1), SecondsOf(year, 2, 28),
                                SecondsOf(year, 3, 1), SecondsOf(year, 12, 31)}) {
      // Offsets cross day, hour and minute edges; -86401 from 1 January lands on 30 December at
      // 23:59:59.
      for (const int64_t offset :
           {-86401, -86400, -3601, -1, 0, 1, 59, 3600, 86399, 86400}) {
        ExpectCalendarLikeCLibrary(start + offset);
      }
    }
  }
}

TEST(TimeToCalendarTest, RandomInstantsFrom1753To2400) {
  const int64_t first = SecondsOf(1753, 1, 1);
  const int64_t last = SecondsOf(2400, 12, 31, 23, 59, 59);
  // A fixed seed keeps each failing instant reproducible.
  std::mt19937_64 random(17530101);
  std::uniform_int_distribution<int64_t> instant(first, last);
  for (int i = 0; i < 200000; ++i) ExpectCalendarLikeCLibrary(instant(random));
}

// Before 1753 the header promises no real date, so these extremes are checked only for success and
// for fields kept within range.
TEST(TimeToCalendarTest, ExtremeSecondsStayWithinTheFields) {
  for (const int64_t seconds : {INT64_MIN, INT64_MIN + 1, INT64_MAX, INT64_MAX - 86400}) {
    CalendarTime c{};
    EXPECT_EQ(TimeToCalendar(&c, TimeValue{seconds, 0}), 0) << seconds;
    EXPECT_LT(c.month, 12u);
    EXPECT_LT(c.weekday, 7u);
    EXPECT_LT(c.yearDay, 366u);
    EXPECT_LT(c.hour, 24u);
    EXPECT_LT(c.minute, 60u);
    EXPECT_LT(c.second, 60u);
  }
}

TEST(TimeToCalendarTest, EveryDayOfTheYearsAround2000) {
  // Steps seven seconds short of a day hit each day at least once, while the time of day drifts
  // back seven seconds per sample.
  for (int64_t seconds = SecondsOf(1995, 1, 1); seconds < SecondsOf(2006, 1, 1);
       seconds += 86400 - 7) {
    ExpectCalendarLikeCLibrary(seconds);
  }
}

}  // namespace
