// Byte order: numbers to and from the byte images of files and packets.
//
// Two forms share each name. The value forms return what they load and take
// what they store by value; they are inline, work byte by byte whatever the
// host's order, and expect valid pointers (they are for code that has
// already checked its bounds). The pointer forms are the library's described
// interface: destination first, the value read through a pointer, and
// nothing done when a pointer is missing; they give the same bytes as the
// value forms (a literal 0 as the value to store fits both forms; write
// uint32_t{0}). Network order is big-endian; "queue.dat", time values and the
// cores' progress records are little-endian.
#pragma once

#include <cstdint>

// True when the bytes "ABCD" read as one 32-bit integer give 0x41424344.
bool HostIsBigEndian();

inline uint16_t LoadBE16(const void* src) {
  const auto* p = static_cast<const unsigned char*>(src);
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

inline uint32_t LoadBE32(const void* src) {
  const auto* p = static_cast<const unsigned char*>(src);
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

inline uint64_t LoadBE64(const void* src) {
  const auto* p = static_cast<const unsigned char*>(src);
  return uint64_t{LoadBE32(p)} << 32 | LoadBE32(p + 4);
}

inline uint32_t LoadLE32(const void* src) {
  const auto* p = static_cast<const unsigned char*>(src);
  return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

inline uint64_t LoadLE64(const void* src) {
  const auto* p = static_cast<const unsigned char*>(src);
  return uint64_t{LoadLE32(p + 4)} << 32 | LoadLE32(p);
}

inline void StoreBE16(void* dst, uint16_t value) {
  auto* p = static_cast<unsigned char*>(dst);
  p[0] = static_cast<unsigned char>(value >> 8);
  p[1] = static_cast<unsigned char>(value);
}

inline void StoreBE32(void* dst, uint32_t value) {
  auto* p = static_cast<unsigned char*>(dst);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(value >> (24 - 8 * i));
}

inline void StoreBE64(void* dst, uint64_t value) {
  auto* p = static_cast<unsigned char*>(dst);
  StoreBE32(p, static_cast<uint32_t>(value >> 32));
  StoreBE32(p + 4, static_cast<uint32_t>(value));
}

inline void StoreLE32(void* dst, uint32_t value) {
  auto* p = static_cast<unsigned char*>(dst);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

inline void StoreLE64(void* dst, uint64_t value) {
  auto* p = static_cast<unsigned char*>(dst);
  StoreLE32(p, static_cast<uint32_t>(value));
  StoreLE32(p + 4, static_cast<uint32_t>(value >> 32));
}

// The described interface; each does nothing when a pointer is missing.
void LoadBE16(uint16_t* dst, const void* src);
void StoreBE16(void* dst, const uint16_t* src);
void LoadBE32(uint32_t* dst, const void* src);
void StoreBE32(void* dst, const uint32_t* src);
void LoadBE64(uint64_t* dst, const void* src);
void StoreBE64(void* dst, const uint64_t* src);
