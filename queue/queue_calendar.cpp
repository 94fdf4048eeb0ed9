#include "queue/queue_internal.h"

CalendarTime QueueCalendar(TimeValue t) {
  CalendarTime calendar = {};
  // A time read from a damaged file may give no date; its fields are shown
  // as far as they were worked out, the month kept inside the name table.
  TimeToCalendar(&calendar, t);
  calendar.month %= 12;
  return calendar;
}
