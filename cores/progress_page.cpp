#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "cores/cores_internal.h"

namespace {

constexpr mode_t kPageMode = 0644;
constexpr int kBarMarks = 10;
// A core that reports far more steps done than in total still gets a page
// that fits; its bar just stops growing.
constexpr int kMaxBarMarks = 200;
constexpr size_t kPageSize = 1024;

// Appends formatted text to the page, never past its end.
class Page {
 public:
  __attribute__((format(printf, 2, 3))) void Add(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text_ + length_, sizeof text_ - length_, format, args);
    va_end(args);
    if (n > 0) length_ = std::min(length_ + static_cast<size_t>(n), sizeof text_ - 1);
  }
  void AddRepeated(char c, int count) {
    for (int i = 0; i < count && length_ < sizeof text_ - 1; ++i) text_[length_++] = c;
    text_[length_] = '\0';
  }
  void AddTime(const char* label, TimeValue t) {
    const CalendarTime when = CoreCalendar(t);
    Add("%s: %s %u %02u:%02u:%02u\n", label, MonthNames[when.month], when.day + 1,
        when.hour, when.minute, when.second);
  }
  const char* text() const { return text_; }
  size_t length() const { return length_; }

 private:
  char text_[kPageSize] = {};
  size_t length_ = 0;
};

// Puts text in place of the page at path in one step, so that a reader sees
// the old page or the new one, never half of one. The page is only a view
// of the progress and is rewritten at the next update, so it is not pushed
// to the disk: each push would wake the idle machine's disk for nothing.
int ReplacePage(const char* path, const char* text, size_t length) {
  std::string temporary = std::string(path) + ".XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  const bool written = fchmod(fd, kPageMode) == 0 &&
                       write(fd, text, length) == static_cast<ssize_t>(length);
  const bool closed = close(fd) == 0;
  if (written && closed && rename(temporary.c_str(), path) == 0) return 0;
  unlink(temporary.c_str());
  return -1;
}

}  // namespace

CalendarTime CoreCalendar(TimeValue t) {
  CalendarTime calendar = {};
  // A damaged time may give no date; the month at least stays a name.
  TimeToCalendar(&calendar, t);
  calendar.month %= 12;
  return calendar;
}

int ProgressPercent(uint32_t total, uint32_t done) {
  if (total == 0) return 0;
  const double percent = static_cast<double>(done) * 100.0 / static_cast<double>(total);
  return percent >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(percent);
}

int ProgressPageWrite(const char* path, const char* unitName, TimeValue received,
                      const TimeValue* deadline, uint32_t total, uint32_t done) {
  Page page;
  page.Add("Current Work Unit\n-----------------\nName: %s\n", unitName);
  page.AddTime("Download time", received);
  if (deadline != nullptr) page.AddTime("Due time", *deadline);
  const int percent = ProgressPercent(total, done);
  const int full = std::min(percent / 10, kMaxBarMarks);
  page.Add("Progress: %d%%  [", percent);
  page.AddRepeated('|', full);
  page.AddRepeated('_', kBarMarks - full);
  page.Add("]\n");

  return ReplacePage(path, page.text(), page.length());
}
