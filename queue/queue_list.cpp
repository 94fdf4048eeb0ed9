/*
 * Writes the work queue to the log, one line per slot. Each line gives the index, a star on the
 * current slot and the state name. Slots that hold a unit also get the core name, core number,
 * result server address and port, and the unit's times. QueueList builds every line while a
 * QueueChangeGuard is held, so all lines come from one consistent view, and it logs them only
 * after the guard's scope ends.
 */
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "output/log.h"
#include "queue/queue_internal.h"
#include "runtime/printable.h"

namespace {

// Appends the printf-formatted text to *text.
__attribute__((format(printf, 2, 3))) void Append(std::string* text, const char* format,
                                                  ...) {
  va_list args;
  va_start(args, format);
  // vsnprintf consumes its va_list, so a copy measures the length and the original does the real
  // write.
  va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  // A zero or negative length, from empty text or a formatting error, appends nothing.
  if (length > 0) {
    const size_t end = text->size();
    // The one extra byte takes the terminator vsnprintf writes; the second resize drops it again.
    text->resize(end + static_cast<size_t>(length) + 1);
    std::vsnprintf(text->data() + end, static_cast<size_t>(length) + 1, format, args);
    text->resize(end + static_cast<size_t>(length));
  }
  va_end(args);
}

void AppendStateName(std::string* line, uint32_t state) {
  static constexpr const char* kNames[] = {"EMPTY", "READY", "DONE", "ACTIVE",
                                           "FETCHING"};
  char unknown[32];
  const char* name = unknown;
  // States up to FETCHING index kNames. Any other state prints as UNKNOWN with its number, so 9
  // gives UNKNOWN:09.
  if (state <= FETCHING) {
    name = kNames[state];
  } else {
    std::snprintf(unknown, sizeof unknown, "UNKNOWN:%02u", state);
  }
  // The name is padded to nine columns so the unit details line up after short names.
  Append(line, "%-9s", name);
}

// Core name, core number, result server and the times of a unit.
void AppendUnit(std::string* line, const QueueSlot& slot) {
  // The name comes from the server.
  const auto* name =
      reinterpret_cast<const char*>(slot.workHeader + WORK_HEADER_CORE_NAME);
  // The address word prints as four octets from the high byte down, so 0xC0A80102 becomes
  // 192.168.1.2.
  const uint32_t address = WorkHeaderGet32(&slot, WORK_HEADER_RESULT_ADDRESS);
  // The core name is passed as a %s argument, never as the format, and Printable is given the
  // field's size.
  Append(line, " \"%10s\" (%x) %u.%u.%u.%u:%u  ",
         Printable<WORK_HEADER_CORE_NAME_SIZE>(name).text(),
         WorkHeaderGet32(&slot, WORK_HEADER_CORE_NUMBER), address >> 24,
         (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF,
         WorkHeaderGet32(&slot, WORK_HEADER_RESULT_PORT));
  const CalendarTime received = QueueCalendar(slot.receivedTime);
  // The day is printed plus one, so a day field of 0 shows as 1.
  Append(line, "%s %u %02u:%02u:%02u", MonthNames[received.month], received.day + 1,
         received.hour, received.minute, received.second);
  if (slot.state == DONE) {
    const CalendarTime completed = QueueCalendar(slot.completedTime);
    Append(line, "->%s %u %02u:%02u:%02u", MonthNames[completed.month], completed.day + 1,
           completed.hour, completed.minute, completed.second);
  } else if ((slot.state == READY || slot.state == ACTIVE) && slot.hasDeadline) {
    const CalendarTime deadline = QueueCalendar(slot.deadlineTime);
    Append(line, " | %s %u %02u:%02u", MonthNames[deadline.month], deadline.day + 1,
           deadline.hour, deadline.minute);
  }
}

std::string SlotLine(const WorkQueue* queue, uint32_t i) {
  const QueueSlot& slot = queue->slots[i];
  std::string line;
  Append(&line, "%02d %c", static_cast<int>(i), i == queue->currentSlot ? '*' : ' ');
  AppendStateName(&line, slot.state);
  // EMPTY and FETCHING slots end right after their state name.
  if (slot.state != EMPTY && slot.state != FETCHING) AppendUnit(&line, slot);
  line += '\n';
  return line;
}

}  // namespace

int QueueList(const WorkQueue* queue) {
  if (queue == nullptr) return 0;
  std::vector<std::string> lines;
  {
    // The guard covers only building the lines, so it is not held while logging.
    QueueChangeGuard guard;
    for (uint32_t i = 0; i < QUEUE_SLOT_COUNT; ++i) lines.push_back(SlotLine(queue, i));
  }
  LogAt(LEVEL_PROGRESS, "Printing Queue Information\n");
  // One write a line: the log file takes at most 255 characters a write,
  // and the listing as one text would lose most of its lines there.
  LogWrite("%s", "CURRENT QUEUE: \n");
  for (const std::string& line : lines) LogWrite("%s", line.c_str());
  return 0;
}
