// What the queue's sources share among themselves; not for other folders.
#pragma once

#include <cstdint>

#include "queue/queue.h"
#include "runtime/time.h"

inline uint32_t LoadLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void StoreLE32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The record as the 7,072 little-endian bytes of the file, and back.
void QueueEncode(const WorkQueue* queue, uint8_t* image);
void QueueDecode(WorkQueue* queue, const uint8_t* image);

// Reads at most capacity bytes of "queue.dat" into image; *size gets the
// number read. 0, or -1 when the file cannot be opened or read.
int QueueReadFile(uint8_t* image, uint64_t capacity, uint64_t* size);
