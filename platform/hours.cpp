#include "platform/hours.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr uint8_t kEveryDay = 0x7f;
constexpr int kMinutesPerDay = 1440;
constexpr int64_t kWeekSeconds = 7 * 86400;
constexpr const char* kDayNames[7] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

void SkipBlanks(const char** at) {
  while (**at == ' ' || **at == '\t') ++*at;
}

// A three-letter day name at *at: its weekday, or -1.
int ReadDay(const char** at) {
  for (int day = 0; day < 7; ++day) {
    if (strncasecmp(*at, kDayNames[day], 3) == 0) {
      *at += 3;
      return day;
    }
  }
  return -1;
}

// "mon", "mon-fri" or "fri-mon" (a range wraps past Saturday): their bits,
// or 0 when *at holds no day name (the span is then every day).
uint8_t ReadDays(const char** at) {
  const int first = ReadDay(at);
  if (first < 0) return 0;
  int last = first;
  if (**at == '-') {
    ++*at;
    last = ReadDay(at);
    if (last < 0) return 0;
  }
  uint8_t days = 0;
  for (int day = first;; day = (day + 1) % 7) {
    days = static_cast<uint8_t>(days | (1u << day));
    if (day == last) break;
  }
  return days;
}

// H:MM or HH:MM as minutes after midnight, up to 24:00; -1 when malformed.
int ReadTime(const char** at) {
  int hour = 0;
  int digits = 0;
  for (; **at >= '0' && **at <= '9' && digits < 2; ++digits, ++*at) {
    hour = hour * 10 + (**at - '0');
  }
  if (digits == 0 || **at != ':') return -1;
  ++*at;
  const char* minute = *at;
  if (minute[0] < '0' || minute[0] > '5' || minute[1] < '0' || minute[1] > '9') return -1;
  *at += 2;
  const int minutes = hour * 60 + (minute[0] - '0') * 10 + (minute[1] - '0');
  return minutes <= kMinutesPerDay ? minutes : -1;
}

// One span at *at, up to the next comma or the end. 0 or -1.
int ReadSpan(const char** at, HoursSpan* span) {
  SkipBlanks(at);
  const char* before = *at;
  uint8_t days = ReadDays(at);
  if (days == 0) {
    if (*at != before) return -1;  // a day name that did not make a range
    days = kEveryDay;
  } else {
    if (**at != ' ' && **at != '\t') return -1;
    SkipBlanks(at);
  }
  const int start = ReadTime(at);
  if (start < 0 || start == kMinutesPerDay || **at != '-') return -1;
  ++*at;
  int end = ReadTime(at);
  if (end == 0) end = kMinutesPerDay;  // "22:00-00:00" ends at midnight
  if (end < 0 || end == start) return -1;
  SkipBlanks(at);
  if (**at != ',' && **at != '\0') return -1;
  span->days = days;
  span->start = static_cast<uint16_t>(start);
  span->end = static_cast<uint16_t>(end);
  return 0;
}

// The instant of minutes after local midnight of the day `offset` days from
// the local date of t (mktime carries days, hours and the 24:00 end over);
// *weekday receives that day's weekday.
int64_t LocalInstant(int64_t t, int offset, int minutes, int* weekday) {
  const time_t now = static_cast<time_t>(t);
  struct tm local = {};
  localtime_r(&now, &local);
  struct tm day = {};
  day.tm_year = local.tm_year;
  day.tm_mon = local.tm_mon;
  day.tm_mday = local.tm_mday + offset;
  day.tm_hour = minutes / 60;
  day.tm_min = minutes % 60;
  day.tm_isdst = -1;
  struct tm noon = day;
  noon.tm_hour = 12;
  noon.tm_min = 0;
  mktime(&noon);  // normalises the date to find its weekday
  if (weekday != nullptr) *weekday = noon.tm_wday;
  return static_cast<int64_t>(mktime(&day));
}

// The span's start and end when it starts on the day `offset` days from t's
// local date; false when it does not run that day.
bool SpanOnDay(const HoursSpan& span, int64_t t, int offset, int64_t* start,
               int64_t* end) {
  int weekday = 0;
  *start = LocalInstant(t, offset, span.start, &weekday);
  if ((span.days & (1u << weekday)) == 0) return false;
  const int endOffset = span.end <= span.start ? offset + 1 : offset;
  *end = LocalInstant(t, endOffset, span.end, nullptr);
  return true;
}

}  // namespace

int HoursParse(Hours* out, const char* text) {
  if (out == nullptr) return -1;
  std::memset(out, 0, sizeof *out);
  if (text == nullptr) return -1;
  const char* at = text;
  Hours read = {};
  for (;;) {
    if (read.count == HOURS_MAX_SPANS) return -1;
    if (ReadSpan(&at, &read.spans[read.count]) != 0) return -1;
    ++read.count;
    if (*at == '\0') break;
    ++at;  // the comma
  }
  *out = read;
  return 0;
}

bool HoursContain(const Hours* hours, int64_t t) {
  if (hours == nullptr) return false;
  for (uint32_t i = 0; i < hours->count; ++i) {
    // A span lasts at most a day, so only one that started today or
    // yesterday can hold t.
    for (int offset = -1; offset <= 0; ++offset) {
      int64_t start = 0;
      int64_t end = 0;
      if (SpanOnDay(hours->spans[i], t, offset, &start, &end) && start <= t && t < end) {
        return true;
      }
    }
  }
  return false;
}

int64_t HoursNextEdge(const Hours* hours, int64_t t) {
  int64_t next = t + kWeekSeconds;
  if (hours == nullptr) return next;
  for (uint32_t i = 0; i < hours->count; ++i) {
    for (int offset = -1; offset <= 8; ++offset) {
      int64_t start = 0;
      int64_t end = 0;
      if (!SpanOnDay(hours->spans[i], t, offset, &start, &end)) continue;
      if (start > t && start < next) next = start;
      if (end > t && end < next) next = end;
    }
  }
  return next;
}

int64_t HoursNextOpening(const Hours* hours, int64_t t) {
  const int64_t limit = t + kWeekSeconds;
  for (int64_t at = t; at <= limit; at = HoursNextEdge(hours, at)) {
    if (HoursContain(hours, at)) return at;
  }
  return -1;
}

void HoursFormat(char* text, int64_t t) {
  const time_t when = static_cast<time_t>(t);
  struct tm local = {};
  localtime_r(&when, &local);
  snprintf(text, HOURS_TEXT_SIZE, "%s %02d:%02d", kDayNames[local.tm_wday], local.tm_hour,
           local.tm_min);
}
