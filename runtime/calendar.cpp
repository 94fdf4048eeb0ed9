// The UTC calendar of time values, with the historical leap-year rules.
#include <array>
#include <cstdint>

#include "runtime/time.h"

const char* const MonthNames[12] = {"January",   "February", "March",    "April",
                                    "May",       "June",     "July",     "August",
                                    "September", "October",  "November", "December"};

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kCommonYearSeconds = 365 * kSecondsPerDay;
constexpr int64_t kLeapYearSeconds = 366 * kSecondsPerDay;
// The mean Gregorian year (365.2425 days) in seconds.
constexpr int64_t kMeanYearSeconds = 31556952;

// Days before each month of a common year; the thirteenth entry is the year.
constexpr std::array<uint32_t, 13> kDaysBeforeMonth = {0,   31,  59,  90,  120, 151, 181,
                                                       212, 243, 273, 304, 334, 365};
// The largest day (counted from 0) of each month; February's allows the 29th
// in every year, the leap-year check having been made on the day of the year.
constexpr std::array<uint32_t, 12> kLastDayOfMonth = {30, 28, 30, 29, 30, 29,
                                                      30, 30, 29, 30, 29, 30};

// The remainder of a by a positive divisor, never negative.
int64_t NonNegativeMod(int64_t a, int64_t divisor) {
  const int64_t r = a % divisor;
  return r < 0 ? r + divisor : r;
}

int64_t FloorDiv(int64_t a, int64_t divisor) {
  return a / divisor - (a % divisor < 0 ? 1 : 0);
}

bool DivisibleBy(int64_t year, int64_t divisor) {
  return year % divisor == 0;
}

int64_t YearSeconds(int64_t year) {
  return IsLeapYear(year) ? kLeapYearSeconds : kCommonYearSeconds;
}

// Leap days between 2000-01-01 and the start of year 2000 + y; negative when
// the year lies before 2000.
int64_t LeapDaysBefore(int64_t y) {
  const int64_t count = y / 4 - y / 100 + y / 400;
  if (y < 0) return count;
  return count + 1 - (IsLeapYear(2000 + y) ? 1 : 0);
}

// The year of s (seconds since 2000) and, in rest, the seconds from that
// year's start. The year is estimated with the mean year and counted from;
// one correction either way then brings the estimate to the right year.
int64_t FindYear(int64_t s, int64_t* rest) {
  int64_t y = s / kMeanYearSeconds;
  int64_t r = s - y * kCommonYearSeconds;
  if (r < 0) {
    --y;
    r += kCommonYearSeconds;
  }
  r -= LeapDaysBefore(y) * kSecondsPerDay;
  int64_t year = 2000 + y;
  if (r < 0) {
    year = 1999 + y;
    r += YearSeconds(year);
  }
  if (r >= YearSeconds(year)) {
    r -= YearSeconds(year);
    ++year;
  }
  *rest = r;
  return year;
}

// Finds the month of yearDay and the day count it is measured in: in a leap
// year every day after 28 February is one further from the month's start.
// Returns the month index, 12 or more when yearDay lies past the year's end.
int FindMonth(int64_t year, uint32_t yearDay, uint32_t* dayCount) {
  int month = static_cast<int>(yearDay / 30 > 11 ? 11 : yearDay / 30);
  *dayCount = yearDay;
  if (IsLeapYear(year) && yearDay >= 59) {
    if (kDaysBeforeMonth[month] + 1 > yearDay) --month;
    if (kDaysBeforeMonth[month + 1] + 1 <= yearDay) ++month;
    if (month > 1) *dayCount = yearDay - 1;
  } else {
    if (kDaysBeforeMonth[month] > yearDay) --month;
    if (kDaysBeforeMonth[month + 1] <= yearDay) ++month;
  }
  return month;
}

}  // namespace

int IsLeapYear(int64_t year) {
  if (year > 1752) {
    return (DivisibleBy(year, 4) && !DivisibleBy(year, 100)) || DivisibleBy(year, 400);
  }
  if (year >= 8) return DivisibleBy(year, 4);
  if (year >= -8) return 0;
  if (year >= -45) return DivisibleBy(year, 3);
  return 0;
}

int TimeToCalendar(CalendarTime* out, TimeValue t) {
  if (out == nullptr) return -1;
  out->fraction = t.fraction;
  // 2000-01-01 was a Saturday.
  out->weekday =
      static_cast<uint32_t>(NonNegativeMod(FloorDiv(t.seconds, kSecondsPerDay) + 6, 7));

  int64_t rest = 0;
  out->year = FindYear(t.seconds, &rest);
  out->second = static_cast<uint32_t>(NonNegativeMod(rest, 60));
  out->minute = static_cast<uint32_t>(NonNegativeMod(rest / 60, 60));
  out->hour = static_cast<uint32_t>(NonNegativeMod(rest / 3600, 24));
  out->yearDay = static_cast<uint32_t>(rest / kSecondsPerDay);

  uint32_t dayCount = 0;
  const int month = FindMonth(out->year, out->yearDay, &dayCount);
  if (month < 0 || month > 11) return -1;
  out->month = static_cast<uint32_t>(month);
  out->day = dayCount - kDaysBeforeMonth[month];
  return out->day > kLastDayOfMonth[month] ? -1 : 0;
}
