/*
 * Out-of-line pointer forms of the big-endian loads and stores, each doing nothing unless both
 * pointers are present, plus a host byte-order probe.
 */
#include "runtime/bytes.h"

#include <cstring>

bool HostIsBigEndian() {
  static constexpr char kMarker[4] = {'A', 'B', 'C', 'D'};
  uint32_t asInteger;
  // memcpy takes the bytes in host order, so the result matches only when the first byte lands
  // highest.
  std::memcpy(&asInteger, kMarker, sizeof asInteger);
  return asInteger == 0x41424344u;
}

void LoadBE16(uint16_t* dst, const void* src) {
  if (dst != nullptr && src != nullptr) *dst = LoadBE16(src);
}

void StoreBE16(void* dst, const uint16_t* src) {
  if (dst != nullptr && src != nullptr) StoreBE16(dst, *src);
}

void LoadBE32(uint32_t* dst, const void* src) {
  if (dst != nullptr && src != nullptr) *dst = LoadBE32(src);
}

void StoreBE32(void* dst, const uint32_t* src) {
  if (dst != nullptr && src != nullptr) StoreBE32(dst, *src);
}

void LoadBE64(uint64_t* dst, const void* src) {
  if (dst != nullptr && src != nullptr) *dst = LoadBE64(src);
}

void StoreBE64(void* dst, const uint64_t* src) {
  if (dst != nullptr && src != nullptr) StoreBE64(dst, *src);
}
