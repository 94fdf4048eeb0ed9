/*
 * Renders a StatusView as plain text. It prints the folder, then a line for each slot, adding a
 * progress bar when the slot is active and has progress. It ends with the log tail, or a note that
 * there is no log. All text taken from the folder, the slots and the log goes through StatusShown,
 * which copies it with PrintableCopy into a buffer sized by PrintableRoom and then trims the
 * buffer to the length copied.
 */
#include <algorithm>
#include <string>

#include "runtime/printable.h"
#include "status/status_internal.h"

namespace {

constexpr int kBarMarks = 10;

// The day is printed as at.day + 1. Seconds are left out when seconds is false, as they are for
// deadlines.
std::string When(TimeValue t, bool seconds) {
  const CalendarTime at = QueueCalendar(t);
  char text[64];
  if (seconds) {
    std::snprintf(text, sizeof text, "%s %u %02u:%02u:%02u", MonthNames[at.month],
                  at.day + 1, at.hour, at.minute, at.second);
  } else {
    std::snprintf(text, sizeof text, "%s %u %02u:%02u", MonthNames[at.month], at.day + 1,
                  at.hour, at.minute);
  }
  return text;
}

void PrintSlot(const StatusView& view, const StatusSlot& slot, FILE* out) {
  const char mark = slot.index == view.currentSlot ? '*' : ' ';
  // Empty and fetching slots print only the index, the current-slot mark and the state name.
  if (slot.stateValue == EMPTY || slot.stateValue == FETCHING) {
    std::fprintf(out, "%02u %c %s\n", slot.index, mark, StatusStateName(slot));
    return;
  }
  std::fprintf(out, "%02u %c %-9s", slot.index, mark, StatusStateName(slot));
  // A state numbered above FETCHING also shows its raw number beside its name.
  if (slot.stateValue > FETCHING) std::fprintf(out, " (state %u)", slot.stateValue);
  std::fprintf(out, " \"%s\" (core %x)  received %s", StatusShown(slot.coreName).c_str(),
               slot.coreNumber, When(slot.received, true).c_str());
  // A finished slot shows its completion time; any other slot shows its deadline, without seconds,
  // if it has one.
  if (slot.stateValue == DONE) {
    std::fprintf(out, "  finished %s", When(slot.completed, true).c_str());
  } else if (slot.hasDeadline) {
    std::fprintf(out, "  due %s", When(slot.deadline, false).c_str());
  }
  std::fprintf(out, "\n");

  const StatusProgress& progress = slot.progress;
  if (!slot.active || !progress.present) return;
  // Each mark stands for ten percent, so 47 percent gives 4 '|' and 6 '_'. Clamping keeps both
  // repeat counts in the range 0 to 10.
  const int full = std::clamp(progress.percent / 10, 0, kBarMarks);
  std::fprintf(out, "     [%s%s] %d%%  unit \"%s\", %u of %u steps\n",
               std::string(full, '|').c_str(), std::string(kBarMarks - full, '_').c_str(),
               progress.percent, StatusShown(progress.unitName).c_str(), progress.done,
               progress.total);
}

}  // namespace

void StatusPrintText(const StatusView& view, FILE* out) {
  std::fprintf(out, "Tarvex client folder %s\n\n", StatusShown(view.folder).c_str());
  for (const StatusSlot& slot : view.slots) PrintSlot(view, slot, out);
  // An empty tail is reported as a missing log.
  if (view.logTail.empty()) {
    std::fprintf(out, "\nNo log (TVXlog.txt) in this folder.\n");
    return;
  }
  std::fprintf(out, "\nLast lines of TVXlog.txt:\n");
  for (const std::string& line : view.logTail) {
    std::fprintf(out, "  %s\n", StatusShown(line).c_str());
  }
}

// A core or a damaged file could otherwise send escape sequences.
std::string StatusShown(const std::string& text) {
  std::string shown(PrintableRoom(text.size()), '\0');
  shown.resize(PrintableCopy(shown.data(), shown.size(), text.data(), text.size()));
  return shown;
}
