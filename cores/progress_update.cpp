#include <cstdio>
#include <cstring>

#include "cores/cores_internal.h"
#include "facts/options.h"
#include "facts/settings.h"
#include "output/log.h"
#include "platform/registry.h"
#include "queue/queue.h"
#include "runtime/bytes.h"
#include "runtime/file.h"

namespace {

// The client's view of a core's progress record.
struct Progress {
  char unitName[PROGRESS_NAME_SIZE + 1];
  uint32_t total;
  uint32_t done;
};

// 0 with *progress filled when the file holds a whole record; a shorter or
// unreadable file counts as no news.
int ReadProgress(const char* path, Progress* progress) {
  FileHandle file = {};
  if (FileOpen(&file, path, FILE_READ, FILE_LOCK_NONE) != 0) return -1;
  uint8_t record[PROGRESS_RECORD_SIZE];
  uint64_t have = 0;
  while (have < sizeof record) {
    uint64_t got = 0;
    if (FileRead(record + have, &got, &file, sizeof record - have) != 0 || got == 0)
      break;
    have += got;
  }
  FileClose(&file);
  if (have != sizeof record) return -1;
  std::memcpy(progress->unitName, record + PROGRESS_NAME, PROGRESS_NAME_SIZE);
  progress->unitName[PROGRESS_NAME_SIZE] = '\0';
  progress->total = LoadLE32(record + PROGRESS_TOTAL_STEPS);
  progress->done = LoadLE32(record + PROGRESS_STEPS_DONE);
  return 0;
}

// Stops the running core when the unit it works on has passed its
// deadline; true when it did.
bool StopPastDeadline(uint32_t position, const QueueSlot& slot) {
  if (!Settings.deadlinesHonoured || !coreRunning.load() || slot.state != ACTIVE ||
      !slot.hasDeadline || !DeadlinePassed(slot.deadlineTime)) {
    return false;
  }
  if (LogLevelOn(LEVEL_PROGRESS)) {
    const CalendarTime when = CoreCalendar(slot.deadlineTime);
    LogPrintf("Unit %i's deadline (%s %u %02u:%02u) has passed.\n",
              static_cast<int>(position), MonthNames[when.month], when.day + 1, when.hour,
              when.minute);
    LogPrintf("Going to interrupt core and move on to next unit...\n");
  }
  DeadlineInterrupt.store(true);
  CoreStopForDeadline();
  return true;
}

// The partner edition shows the unit's name and progress in the registry.
void PublishPartnerProgress(const Progress& progress) {
  RegistryKey key = {};
  if (RegistryOpen(&key, REGISTRY_USER, "Software\\Vantor\\DeRudezo", true) != 0) return;
  const uint64_t total = progress.total;
  const uint64_t rounded =
      total == 0 ? 0 : (progress.done * uint64_t{100} + total / 2) / total;
  char percent[24];
  std::snprintf(percent, sizeof percent, "%d", static_cast<int>(rounded));
  RegistryWrite(&key, "ProteinName", REGISTRY_STRING, progress.unitName,
                std::strlen(progress.unitName) + 1);
  RegistryWrite(&key, "PercentComplete", REGISTRY_STRING, percent,
                std::strlen(percent) + 1);
  RegistryClose(&key);
}

// A copy of the current slot and its position; false when there is no queue
// or its position is out of range.
bool CurrentSlot(uint32_t* position, QueueSlot* slot) {
  WorkQueue* queue = ClientQueue;
  if (queue == nullptr) return false;
  QueueChangeGuard guard;
  *position = queue->currentSlot;
  if (*position >= QUEUE_SLOT_COUNT) return false;
  *slot = queue->slots[*position];
  return true;
}

}  // namespace

bool CoreRunDeadline(TimeValue* deadline) {
  uint32_t position = 0;
  QueueSlot slot;
  if (!Settings.deadlinesHonoured || !CurrentSlot(&position, &slot) ||
      slot.state != ACTIVE || !slot.hasDeadline) {
    return false;
  }
  *deadline = slot.deadlineTime;
  return true;
}

bool CoreDeadlineCheck() {
  uint32_t position = 0;
  QueueSlot slot;
  return CurrentSlot(&position, &slot) && StopPastDeadline(position, slot);
}

void CoreProgressUpdate() {
  uint32_t position = 0;
  QueueSlot slot;
  if (!CurrentSlot(&position, &slot)) return;
  if (slot.state != ACTIVE && slot.state != READY) return;
  if (StopPastDeadline(position, slot)) return;

  char suffix[8];
  char path[64];
  std::snprintf(suffix, sizeof suffix, UNIT_SUFFIX_FORMAT, position);
  std::snprintf(path, sizeof path, UNIT_PROGRESS_FORMAT, CORE_WORK_DIR, suffix);
  Progress progress = {};
  if (ReadProgress(path, &progress) != 0) return;
  if (ClientSubtype == CLIENT_SUBTYPE_PARTNER) PublishPartnerProgress(progress);
  ProgressPageWrite(PROGRESS_PAGE_NAME, progress.unitName, slot.receivedTime,
                    slot.hasDeadline ? &slot.deadlineTime : nullptr, progress.total,
                    progress.done);
}
