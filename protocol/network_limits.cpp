#include "protocol/network_limits.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "output/log.h"
#include "protocol/protocol_internal.h"
#include "runtime/file.h"
#include "runtime/file_replace.h"

RkRateCap DownloadCap;
RkRateCap UploadCap;

namespace {

constexpr uint32_t kDayFileMode = 0600;
// "YYYY-MM-DD " and twenty digits and a line end, with room to spare.
constexpr uint32_t kDayTextSize = 48;

int64_t SystemUnixNow() {
  return static_cast<int64_t>(std::time(nullptr));
}

NetworkClock clockNow = SystemUnixNow;

struct Day {
  std::mutex lock;
  bool limitOn = false;
  uint64_t limit = 0;
  int32_t date = 0;     // local date YYYYMMDD that used belongs to
  uint64_t used = 0;    // bytes of that date
  uint64_t folded = 0;  // both caps' counts when last added to used
  uint64_t saved = 0;   // used as the file last had it, on date
  int32_t savedDate = 0;
  int32_t refusedDate = 0;  // the date whose refusal the log has told
  bool saveFailureTold = false;
};

Day day;

int32_t LocalDate(int64_t unixTime) {
  const auto at = static_cast<time_t>(unixTime);
  tm local{};
  localtime_r(&at, &local);
  return (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
}

// The next local midnight after unixTime, as the calendar says (a day of a
// clock change is 23 or 25 hours long).
int64_t NextReset(int64_t unixTime) {
  const auto at = static_cast<time_t>(unixTime);
  tm local{};
  localtime_r(&at, &local);
  local.tm_mday += 1;
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  local.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&local));
}

uint64_t CountedByCaps() {
  return DownloadCap.counted.load(std::memory_order_relaxed) +
         UploadCap.counted.load(std::memory_order_relaxed);
}

// Adds what the caps counted since the last fold to the day of now, which
// starts from nothing when the date has changed. Under the day's lock.
void Fold(int64_t now) {
  const uint64_t counted = CountedByCaps();
  const uint64_t moved = counted - day.folded;
  day.folded = counted;
  const int32_t today = LocalDate(now);
  if (today != day.date) {
    day.date = today;
    day.used = 0;
  }
  day.used += moved;
}

// The day's bytes from the file, when it holds today's. Under the lock.
void ReadDayFile(int64_t now) {
  day.date = LocalDate(now);
  day.used = 0;
  FileHandle file{};
  if (FileOpen(&file, NETWORK_DAY_FILE_NAME, FILE_READ, FILE_LOCK_NONE) != 0) return;
  char text[kDayTextSize] = {};
  uint64_t got = 0;
  const int read = FileRead(text, &got, &file, sizeof text - 1);
  FileClose(&file);
  int year = 0;
  int month = 0;
  int dayOfMonth = 0;
  unsigned long long bytes = 0;
  char end = 0;
  int consumed = 0;
  if (read != 0 ||
      std::sscanf(text, "%4d-%2d-%2d %20llu%c%n", &year, &month, &dayOfMonth, &bytes, &end,
                  &consumed) != 5 ||
      end != '\n' || static_cast<uint64_t>(consumed) != got) {
    LogAt(LEVEL_PROGRESS,
          "- Warning: %s could not be read; today's transfers are counted from 0\n",
          NETWORK_DAY_FILE_NAME);
    return;
  }
  if (year * 10000 + month * 100 + dayOfMonth != day.date) return;
  day.used = bytes;
  day.saved = bytes;
  day.savedDate = day.date;
}

void SaveDayFile() {
  if (day.used == day.saved && day.date == day.savedDate) return;
  char text[kDayTextSize];
  const int length = std::snprintf(text, sizeof text, "%04d-%02d-%02d %llu\n",
                                   day.date / 10000, day.date / 100 % 100, day.date % 100,
                                   static_cast<unsigned long long>(day.used));
  FileReplace replace{};
  int status = FileReplaceBegin(&replace, NETWORK_DAY_FILE_NAME, kDayFileMode);
  if (status == 0) {
    uint64_t written = 0;
    FileWrite(&replace.file, &written, text, static_cast<uint64_t>(length));
    status = FileReplaceCommit(&replace, static_cast<uint64_t>(length));
  }
  if (status != 0) {
    if (!day.saveFailureTold) {
      LogAt(LEVEL_PROGRESS, "- Warning: Could not save today's transfers to %s (error %d)\n",
            NETWORK_DAY_FILE_NAME, status);
    }
    day.saveFailureTold = true;
    return;
  }
  day.saveFailureTold = false;
  day.saved = day.used;
  day.savedDate = day.date;
}

// Whether deadline comes before the reset that follows now and has not
// passed.
bool DueBeforeReset(const TimeValue& deadline, int64_t now) {
  const TimeValue current = TimeFromUnixSeconds(now);
  const TimeValue reset = TimeFromUnixSeconds(NextReset(now));
  return TimeCompare(deadline, current) > 0 && TimeCompare(deadline, reset) < 0;
}

}  // namespace

void NetworkLimitsSetClock(NetworkClock now) {
  clockNow = now != nullptr ? now : SystemUnixNow;
}

void NetworkLimitsStart(uint64_t downloadPerSecond, uint64_t uploadPerSecond,
                        bool limitOn, uint64_t dailyLimit) {
  RkRateCapSet(&DownloadCap, downloadPerSecond);
  RkRateCapSet(&UploadCap, uploadPerSecond);
  const std::lock_guard<std::mutex> guard(day.lock);
  day.limitOn = limitOn;
  day.limit = dailyLimit;
  day.folded = CountedByCaps();
  day.saved = day.used = 0;
  day.savedDate = day.refusedDate = 0;
  day.saveFailureTold = false;
  if (limitOn) ReadDayFile(clockNow());
}

bool NetworkDayAllows(const TimeValue* deadline) {
  const std::lock_guard<std::mutex> guard(day.lock);
  if (!day.limitOn) return true;
  const int64_t now = clockNow();
  Fold(now);
  if (day.used < day.limit) return true;
  if (deadline != nullptr && DueBeforeReset(*deadline, now)) {
    LogAt(LEVEL_PROGRESS,
          "- Daily transfer limit reached, but this unit's deadline comes first: "
          "sending its result\n");
    return true;
  }
  if (day.refusedDate != day.date) {
    day.refusedDate = day.date;
    LogAt(LEVEL_PROGRESS,
          "- Daily transfer limit of %llu bytes reached (%llu today); new transfers "
          "wait until midnight\n",
          static_cast<unsigned long long>(day.limit),
          static_cast<unsigned long long>(day.used));
  }
  return false;
}

void NetworkDaySettle() {
  const std::lock_guard<std::mutex> guard(day.lock);
  if (!day.limitOn) return;
  Fold(clockNow());
  SaveDayFile();
}
