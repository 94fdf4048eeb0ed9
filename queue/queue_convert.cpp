#include <cstring>

#include "output/log.h"
#include "queue/queue_internal.h"

namespace {

// How older clients laid out "queue.dat".
struct OldLayout {
  uint32_t firstVersion;
  uint32_t lastVersion;
  uint64_t slotSize;  // 688 before the slots had a deadline time
  bool hasRates;      // transfer rates (in kB/s) and counts after the slots
  const char* label;  // starts the "detected" message
  const char* stop;   // ends the "couldn't load" message
};

constexpr uint64_t kHeaderSize = 8;
constexpr uint64_t kRatesOffset = 7056;  // where the old rates go in the record
constexpr uint64_t kRatesSize = 16;
constexpr uint32_t kKilobyte = 1024;

constexpr OldLayout kOldLayouts[] = {
    {300, 323, 688, false, "Queue", "."},
    {324, 399, 704, false, "Queue", ""},
    {400, 400, 704, true, "Outdated queue", ""},
};

uint64_t FileSizeOf(const OldLayout& layout) {
  return kHeaderSize + QUEUE_SLOT_COUNT * layout.slotSize +
         (layout.hasRates ? kRatesSize : 0);
}

const OldLayout* LayoutOf(uint32_t version) {
  for (const OldLayout& layout : kOldLayouts) {
    if (version >= layout.firstVersion && version <= layout.lastVersion) return &layout;
  }
  return nullptr;
}

// Lays the old file's bytes out as this version's image: each slot at its
// new place, what the old layout lacks left zero.
void Rearrange(const OldLayout& layout, const uint8_t* old, uint8_t* image) {
  memset(image, 0, QUEUE_FILE_SIZE);
  memcpy(image, old, kHeaderSize);
  for (uint64_t i = 0; i < QUEUE_SLOT_COUNT; ++i) {
    memcpy(image + kHeaderSize + QUEUE_SLOT_SIZE * i,
           old + kHeaderSize + layout.slotSize * i, layout.slotSize);
  }
  if (layout.hasRates) {
    memcpy(image + kRatesOffset, old + kHeaderSize + QUEUE_SLOT_COUNT * layout.slotSize,
           kRatesSize);
  }
}

}  // namespace

int QueueConvert(WorkQueue* queue) {
  if (queue == nullptr) return QUEUE_LOAD_FAILED;
  const uint32_t version = queue->version;
  const double shown = version * 0.01;
  *queue = WorkQueue{};
  queue->version = version;

  const OldLayout* layout = LayoutOf(version);
  if (layout == nullptr) {
    if (version < kOldLayouts[0].firstVersion) {
      LogAt(LEVEL_PROGRESS, "Queue v%.02f detected... too old to update\n", shown);
    }
    return QUEUE_LOAD_DAMAGED;
  }
  LogAt(LEVEL_PROGRESS, "%s v%.02f detected... converting\n", layout->label, shown);

  uint8_t old[QUEUE_FILE_SIZE];
  uint64_t size = 0;
  const int read = QueueReadFile(old, sizeof old, &size);
  if (read != 0 || size < FileSizeOf(*layout)) {
    LogAt(LEVEL_PROGRESS, "Couldn't load old queue for conversion%s\n", layout->stop);
    return read != 0 ? read : QUEUE_LOAD_DAMAGED;
  }
  uint8_t image[QUEUE_FILE_SIZE];
  Rearrange(*layout, old, image);
  QueueDecode(queue, image);

  queue->version = QUEUE_VERSION;
  for (QueueSlot& slot : queue->slots) {
    slot.reserved = 0;
    if (layout->slotSize < QUEUE_SLOT_SIZE) slot.hasDeadline = 0;
  }
  if (layout->hasRates) {
    queue->downloadRate *= kKilobyte;
    queue->uploadRate *= kKilobyte;
  }
  return QueueSave(queue) == 0 ? 0 : QUEUE_LOAD_FAILED;
}
