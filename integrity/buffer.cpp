/*
 * Holds the queued bytes as one run in a single storage block, from readPosition to writePosition,
 * with writePosition equal to readPosition plus length. Appends write at writePosition and takes
 * read from readPosition. An append that does not fit first grows the block, then slides the run
 * to offset 0, but only if the run would still pass the end. Init refuses any record whose kind is
 * already set.
 */
#include "integrity/buffer.h"

#include <cstring>

#include "runtime/memory.h"

namespace {

bool IsValidKind(uint32_t kind) {
  return kind == RK_BUFFER_KIND || kind == RK_BUFFER_KIND_ALTERNATE;
}

// Moves the held bytes to the start of the storage so that the free room is
// all behind them.
void Compact(RkBuffer* buffer) {
  if (buffer->readPosition == 0) return;
  if (buffer->length > 0) {
    // memmove is used because the old and new places of the run overlap when readPosition is below
    // length.
    std::memmove(buffer->storage, buffer->storage + buffer->readPosition, buffer->length);
  }
  buffer->readPosition = 0;
  buffer->writePosition = buffer->length;
}

// Grows the storage to at least `needed` bytes in whole growth steps. 0, -2
// for a buffer that never grows, -1 for no memory.
int Grow(RkBuffer* buffer, uint64_t needed) {
  if (buffer->growthStep == 0) return -2;
  // Grow is only called with needed above capacity, so this subtraction cannot wrap. With capacity
  // 16, step 10 and needed 27, the shortfall is 11, giving 2 steps and a capacity of 36.
  const uint64_t shortfall = needed - buffer->capacity;
  const uint64_t steps =
      shortfall / buffer->growthStep + (shortfall % buffer->growthStep != 0 ? 1 : 0);
  // Comparing step counts avoids forming steps * growthStep when that product could pass the
  // bound.
  if (steps > (RK_BUFFER_MAX_CAPACITY - buffer->capacity) / buffer->growthStep) {
    return -1;
  }
  const uint64_t capacity = buffer->capacity + steps * buffer->growthStep;
  // A record opened with capacity 0 has no storage yet, so its first growth allocates.
  void* grown = buffer->storage == nullptr
                    ? MemAlloc(capacity, MEM_NORMAL)
                    : MemRealloc(buffer->storage, capacity, MEM_NORMAL);
  if (grown == nullptr) return -1;
  buffer->storage = static_cast<uint8_t*>(grown);
  buffer->capacity = capacity;
  return 0;
}

}  // namespace

int RkBufferInit(RkBuffer* buffer, uint64_t initialCapacity, uint32_t kind,
                 uint64_t growthStep, const void* initialBytes, uint64_t count) {
  if (buffer == nullptr) return -4;
  if (buffer->kind != 0) return -2;
  if (!IsValidKind(kind)) return -3;
  if (initialCapacity > RK_BUFFER_MAX_CAPACITY) return -1;

  uint8_t* storage = nullptr;
  if (initialCapacity > 0) {
    storage = static_cast<uint8_t*>(MemAlloc(initialCapacity, MEM_NORMAL));
    if (storage == nullptr) return -1;
  }
  *buffer = RkBuffer{};
  buffer->storage = storage;
  buffer->capacity = initialCapacity;
  buffer->growthStep = growthStep;
  buffer->kind = kind;

  if (count == 0) return 0;
  const int appended = RkBufferAppend(buffer, initialBytes, count);
  // Free zeroes the record, so a failed Init leaves it unopened and reusable.
  if (appended != 0) RkBufferFree(buffer);
  return appended;
}

int RkBufferAppend(RkBuffer* buffer, const void* bytes, uint64_t count) {
  if (buffer == nullptr || !IsValidKind(buffer->kind)) return -4;
  if (count == 0) return 0;
  if (bytes == nullptr) return -4;
  // Subtracting keeps length + count from wrapping, so even a count of UINT64_MAX is refused here.
  if (count > RK_BUFFER_MAX_CAPACITY - buffer->length) {
    return buffer->growthStep == 0 ? -2 : -1;
  }

  const uint64_t needed = buffer->length + count;
  if (needed > buffer->capacity) {
    const int grown = Grow(buffer, needed);
    if (grown != 0) return grown;
  }
  // This is how room freed at the front by takes is reused without growing.
  if (buffer->readPosition + needed > buffer->capacity) Compact(buffer);

  std::memcpy(buffer->storage + buffer->writePosition, bytes, count);
  buffer->writePosition += count;
  buffer->length = needed;
  return 0;
}

uint64_t RkBufferTake(void* destination, uint64_t max, RkBuffer* buffer) {
  if (buffer == nullptr || destination == nullptr) return 0;
  const uint64_t moved = max < buffer->length ? max : buffer->length;
  if (moved == 0) return 0;

  std::memcpy(destination, buffer->storage + buffer->readPosition, moved);
  buffer->length -= moved;
  buffer->readPosition += moved;
  // An emptied buffer starts again at the front, so a queue that is drained
  // as fast as it is filled never needs to move bytes.
  if (buffer->length == 0) {
    buffer->readPosition = 0;
    buffer->writePosition = 0;
  }
  return moved;
}

uint64_t RkBufferLength(const RkBuffer* buffer) {
  return buffer == nullptr ? 0 : buffer->length;
}

uint8_t* RkBufferData(RkBuffer* buffer) {
  if (buffer == nullptr || buffer->storage == nullptr) return nullptr;
  return buffer->storage + buffer->readPosition;
}

void RkBufferFree(RkBuffer* buffer) {
  if (buffer == nullptr) return;
  MemFree(buffer->storage);
  *buffer = RkBuffer{};
}
