// Time values and the UTC calendar.
//
// A TimeValue is a signed 128-bit fixed-point count of seconds since
// 2000-01-01 00:00:00 UTC: 64 bits of whole seconds (high half, stored first)
// and 64 bits of binary fraction in units of 2^-64 s. It has the layout of
// Int128 and is written to files exactly as it lies in memory. There is no
// local time: every calendar field is UTC. Nothing here keeps state.
#pragma once

#include <cstdint>

struct TimeValue {
  int64_t seconds;
  uint64_t fraction;
};

struct CalendarTime {
  int64_t year;       // full year, e.g. 2003
  uint32_t month;     // 0..11, 0 = January
  uint32_t day;       // day of the month from 0 (0 = the 1st)
  uint32_t weekday;   // 0 = Sunday .. 6 = Saturday
  uint32_t yearDay;   // day of the year from 0
  uint32_t hour;      // 0..23
  uint32_t minute;    // 0..59
  uint32_t second;    // 0..59
  uint64_t fraction;  // copied from the TimeValue
};

// Seconds from 1970-01-01 to 2000-01-01 UTC.
inline constexpr int64_t TIME_EPOCH_OFFSET = 946684800;

// Full English month names indexed by CalendarTime::month.
extern const char* const MonthNames[12];

// Stores the current UTC time, milliseconds included (the fraction is a
// whole number of milliseconds, each 2^64 / 1000 rounded down). 0, or -1 if
// out is missing.
int TimeNow(TimeValue* out);

// The instant of a platform clock reading: whole seconds since 1970 and the
// milliseconds (0..999) of that same second, as TimeNow stores it.
TimeValue TimeFromUnixClock(int64_t unixSeconds, uint32_t milliseconds);

// Fills out with the calendar fields of t. 0, or -1 if out is missing or the
// computed date fails its final check (out is then partly written). Correct
// from 1753 on; earlier instants mix two leap-year rules and give no real
// calendar date.
int TimeToCalendar(CalendarTime* out, TimeValue t);

// 1 or 0 by the historical rules: Gregorian after 1752, Julian from 8 to
// 1752, none from -8 to 7, every third year from -45 to -9, none before.
int IsLeapYear(int64_t year);

// a - b on the full 128 bits (elapsed time).
TimeValue TimeDiff(TimeValue a, TimeValue b);
// Signed order: negative when a is earlier than b, 0 when equal, positive
// when later.
int TimeCompare(TimeValue a, TimeValue b);
// The microseconds in a fraction of a second (fraction / 18,446,744,073,709).
uint64_t TimeFractionToMicroseconds(uint64_t fraction);
// t with whole seconds added to its seconds half; the fraction is kept.
TimeValue TimeAddSeconds(TimeValue t, int64_t seconds);
// The low 32 bits of the seconds: the compact stamp of server requests.
uint32_t TimeStamp32(TimeValue t);
// The instant of a platform time in whole seconds since 1970 (fraction 0).
TimeValue TimeFromUnixSeconds(int64_t unixSeconds);
