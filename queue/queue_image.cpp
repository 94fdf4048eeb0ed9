/*
 * Converts the WorkQueue record to and from its little-endian file image, and reads or writes
 * 32-bit words of a slot's work header. Encoder and Decoder offer the same Word, Real, Time and
 * Bytes calls: one stores into the image and the other loads from it. VisitFields drives either of
 * them through a single list of offsets, so QueueEncode and QueueDecode always agree on the
 * layout. QueueFromImage checks the image's size and version before decoding into a record it has
 * first reset.
 */
#include <cstring>

#include "queue/queue_internal.h"

namespace {

struct Encoder {
  uint8_t* image;
  void Word(size_t at, const uint32_t& value) { StoreLE32(image + at, value); }
  // A float is stored through its bit pattern: memcpy copies its four bytes into a word, which is
  // then stored little-endian like any other word.
  void Real(size_t at, const float& value) {
    uint32_t bits = 0;
    memcpy(&bits, &value, sizeof bits);
    StoreLE32(image + at, bits);
  }
  // A time takes 16 bytes: the signed seconds as a 64-bit word at at, then the 64-bit fraction at
  // at + 8.
  void Time(size_t at, const TimeValue& value) {
    StoreLE64(image + at, static_cast<uint64_t>(value.seconds));
    StoreLE64(image + at + 8, value.fraction);
  }
  void Bytes(size_t at, const void* bytes, size_t count) {
    memcpy(image + at, bytes, count);
  }
};

struct Decoder {
  const uint8_t* image;
  void Word(size_t at, uint32_t& value) { value = LoadLE32(image + at); }
  void Real(size_t at, float& value) {
    const uint32_t bits = LoadLE32(image + at);
    memcpy(&value, &bits, sizeof bits);
  }
  void Time(size_t at, TimeValue& value) {
    value.seconds = static_cast<int64_t>(LoadLE64(image + at));
    value.fraction = LoadLE64(image + at + 8);
  }
  void Bytes(size_t at, void* bytes, size_t count) { memcpy(bytes, image + at, count); }
};

// Walks every field of the record with its offset in the file, so that one
// table of offsets serves both directions. Record is WorkQueue or const
// WorkQueue.
template <class Record, class Visitor>
void VisitFields(Record& queue, Visitor& visit) {
  visit.Word(0, queue.version);
  visit.Word(4, queue.currentSlot);
  for (size_t i = 0; i < QUEUE_SLOT_COUNT; ++i) {
    auto& slot = queue.slots[i];
    // Slots follow the 8-byte head one after another, so slot 1, for example, starts at 8 +
    // QUEUE_SLOT_SIZE.
    const size_t base = 8 + QUEUE_SLOT_SIZE * i;
    visit.Word(base + 0, slot.state);
    visit.Word(base + 4, slot.reserved);
    visit.Time(base + 8, slot.receivedTime);
    visit.Time(base + 24, slot.completedTime);
    visit.Word(base + 40, slot.hasDeadline);
    visit.Word(base + 44, slot.finishedNormally);
    visit.Bytes(base + 48, slot.coreLocation, sizeof slot.coreLocation);
    // locationFlags is a single byte, placed just before the work header at 176.
    visit.Bytes(base + 175, &slot.locationFlags, 1);
    visit.Bytes(base + 176, slot.workHeader, sizeof slot.workHeader);
    visit.Time(base + 688, slot.deadlineTime);
  }
  visit.Real(7048, queue.performanceFraction);
  visit.Word(7052, queue.fractionCount);
  visit.Word(7056, queue.downloadRate);
  visit.Word(7060, queue.downloadCount);
  visit.Word(7064, queue.uploadRate);
  visit.Word(7068, queue.uploadCount);
}

}  // namespace

void QueueEncode(const WorkQueue* queue, uint8_t* image) {
  Encoder encoder{image};
  VisitFields(*queue, encoder);
}

void QueueDecode(WorkQueue* queue, const uint8_t* image) {
  Decoder decoder{image};
  VisitFields(*queue, decoder);
}

uint32_t WorkHeaderGet32(const QueueSlot* slot, uint32_t offset) {
  // offset is unsigned, so the limit WORK_HEADER_SIZE - 4 keeps all four bytes inside the header.
  // A null slot or a larger offset reads as 0.
  if (slot == nullptr || offset > WORK_HEADER_SIZE - 4) return 0;
  return LoadLE32(slot->workHeader + offset);
}

void WorkHeaderSet32(QueueSlot* slot, uint32_t offset, uint32_t value) {
  if (slot == nullptr || offset > WORK_HEADER_SIZE - 4) return;
  StoreLE32(slot->workHeader + offset, value);
}

int QueueFromImage(const uint8_t* image, uint64_t size, WorkQueue* queue) {
  *queue = WorkQueue{};
  if (size < 4) return QUEUE_IMAGE_SHORT;
  // The version is checked before the full size, so a short file of an older version is reported
  // as QUEUE_IMAGE_OLD rather than QUEUE_IMAGE_SHORT.
  if (LoadLE32(image) < QUEUE_VERSION) return QUEUE_IMAGE_OLD;
  if (size < QUEUE_FILE_SIZE) return QUEUE_IMAGE_SHORT;
  QueueDecode(queue, image);
  return 0;
}
