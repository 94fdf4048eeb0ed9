// Growable byte queues.
//
// An RkBuffer is a plain record owned by its user and zero-filled before
// RkBufferInit; a zero-filled record is an unopened one. Producers append at
// the end, consumers take from the front; the bytes held are always those
// appended and not yet taken, in order, and RkBufferData shows them as one
// contiguous run. Storage comes from MemAlloc / MemRealloc (ordinary memory)
// and belongs to the record until RkBufferFree, which zeroes the record again.
//
// Growth: when an append does not fit, the capacity grows by the shortfall
// rounded up to a whole multiple of the growth step. A step of 0 makes a
// buffer that never grows. No buffer holds more than RK_BUFFER_MAX_CAPACITY
// bytes of storage, the most one memory block may have.
//
// Buffers carry no lock: one thread at a time.
#pragma once

#include <cstdint>

inline constexpr uint32_t RK_BUFFER_KIND = 1;
// Accepted by RkBufferInit and treated exactly like kind 1; nothing here
// creates one.
inline constexpr uint32_t RK_BUFFER_KIND_ALTERNATE = 2;
inline constexpr uint64_t RK_BUFFER_MAX_CAPACITY = 0xFFFFFFF0;

struct RkBuffer {
  uint64_t length;         // bytes held
  uint64_t capacity;       // bytes of storage allocated
  uint64_t growthStep;     // 0: never grows
  uint64_t writePosition;  // offset where the next appended byte goes
  uint64_t readPosition;   // offset of the first byte held
  uint8_t* storage;
  uint32_t kind;  // 0 until initialised
};

// Prepares a zero-filled buffer with room for initialCapacity bytes and, when
// given, appends count initial bytes. 0; -4 missing buffer; -2 already
// initialised (left untouched); -3 kind other than 1 or 2; -1 no memory; or
// RkBufferAppend's code for the initial bytes (the buffer is then freed).
// Initial bytes may be missing only when count is 0.
int RkBufferInit(RkBuffer* buffer, uint64_t initialCapacity, uint32_t kind,
                 uint64_t growthStep, const void* initialBytes, uint64_t count);

// Appends count bytes behind those held. 0; -4 missing buffer or missing bytes
// with a non-zero count, or an uninitialised buffer; -2 the buffer would have
// to grow but its step is 0; -1 no memory (or past RK_BUFFER_MAX_CAPACITY).
// On failure the buffer is unchanged.
int RkBufferAppend(RkBuffer* buffer, const void* bytes, uint64_t count);

// Moves up to max bytes from the front of the buffer into destination and
// returns how many it moved: the lesser of max and the length. 0 when the
// buffer or the destination is missing.
uint64_t RkBufferTake(void* destination, uint64_t max, RkBuffer* buffer);

// Bytes held; 0 for a missing buffer.
uint64_t RkBufferLength(const RkBuffer* buffer);

// The bytes held, contiguous, valid until the next append, take or free;
// nothing for a missing buffer or one that has no storage yet.
uint8_t* RkBufferData(RkBuffer* buffer);

// Releases the storage and zeroes the record (a missing buffer is allowed).
void RkBufferFree(RkBuffer* buffer);
