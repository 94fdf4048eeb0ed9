// What the queue's sources share among themselves; not for other folders.
#pragma once

#include <cstdint>

#include "queue/queue.h"
#include "runtime/bytes.h"
#include "runtime/time.h"

// The record as the 7,072 little-endian bytes of the file, and back.
void QueueEncode(const WorkQueue* queue, uint8_t* image);
void QueueDecode(WorkQueue* queue, const uint8_t* image);

// Reads at most capacity bytes of "queue.dat" into image; *size gets the
// number read. 0, or the QUEUE_LOAD_* failure (MISSING, UNREADABLE or
// FAILED), logged with its reason unless the file is missing.
int QueueReadFile(uint8_t* image, uint64_t capacity, uint64_t* size);
