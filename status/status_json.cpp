/*
 * Writes a StatusView as one JSON object: the folder, the current slot, the slots with members
 * chosen by their state, then the log tail. Every string goes through StatusJsonQuoted. An empty
 * or fetching slot carries only index and state. Other slots add core and times, and an active
 * slot also adds its progress, or null.
 */
#include <cinttypes>
#include <string>

#include "status/status_internal.h"

namespace {

// QueueCalendar counts month and day from zero, hence the + 1. The quotes belong to the result, so
// a caller can print null in the same place.
std::string Iso(TimeValue t) {
  const CalendarTime at = QueueCalendar(t);
  char text[64];
  std::snprintf(text, sizeof text, "\"%04" PRId64 "-%02u-%02uT%02u:%02u:%02uZ\"", at.year,
                at.month + 1, at.day + 1, at.hour, at.minute, at.second);
  return text;
}

void PrintProgress(const StatusProgress& progress, FILE* out) {
  if (!progress.present) {
    std::fprintf(out, "null");
    return;
  }
  std::fprintf(out, "{\"unit\": %s, \"done\": %u, \"total\": %u, \"percent\": %d}",
               StatusJsonQuoted(progress.unitName).c_str(), progress.done, progress.total,
               progress.percent);
}

void PrintSlot(const StatusSlot& slot, FILE* out) {
  std::fprintf(out, "{\"index\": %u, \"state\": \"%s\"", slot.index,
               StatusStateName(slot));
  if (slot.stateValue == EMPTY || slot.stateValue == FETCHING) {
    std::fprintf(out, "}");
    return;
  }
  // An unknown state keeps its stored number, so a reader can tell one unknown value from another.
  if (slot.stateValue > FETCHING)
    std::fprintf(out, ", \"stateValue\": %u", slot.stateValue);
  std::fprintf(
      out, ", \"core\": %u, \"coreName\": %s, \"received\": %s, \"deadline\": %s",
      slot.coreNumber, StatusJsonQuoted(slot.coreName).c_str(),
      Iso(slot.received).c_str(), slot.hasDeadline ? Iso(slot.deadline).c_str() : "null");
  if (slot.stateValue == DONE)
    std::fprintf(out, ", \"finished\": %s", Iso(slot.completed).c_str());
  if (slot.active) {
    std::fprintf(out, ", \"progress\": ");
    PrintProgress(slot.progress, out);
  }
  std::fprintf(out, "}");
}

}  // namespace

// Bytes outside printable ASCII are escaped one by one (as the code points 0
// to 255), so that the output is valid JSON whatever a core or a damaged
// file put in a name.
std::string StatusJsonQuoted(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (byte < 0x20 || byte >= 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      quoted += escape;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

void StatusPrintJson(const StatusView& view, FILE* out, const std::string& moreMembers) {
  std::fprintf(out,
               "{\"folder\": %s, \"current\": ", StatusJsonQuoted(view.folder).c_str());
  // A stored value of QUEUE_SLOT_COUNT or more means no current slot and is printed as null.
  if (view.currentSlot < QUEUE_SLOT_COUNT) {
    std::fprintf(out, "%u", view.currentSlot);
  } else {
    std::fprintf(out, "null");
  }
  std::fprintf(out, ",\n \"slots\": [");
  for (size_t i = 0; i < view.slots.size(); ++i) {
    std::fprintf(out, "%s", i == 0 ? "\n  " : ",\n  ");
    PrintSlot(view.slots[i], out);
  }
  std::fprintf(out, "],\n \"log\": [");
  for (size_t i = 0; i < view.logTail.size(); ++i) {
    std::fprintf(out, "%s%s", i == 0 ? "\n  " : ",\n  ",
                 StatusJsonQuoted(view.logTail[i]).c_str());
  }
  // moreMembers follows the log array directly, so it must begin with its own comma.
  std::fprintf(out, "]%s}\n", moreMembers.c_str());
}
