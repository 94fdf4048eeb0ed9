// Numbers and texts at byte offsets of a packet held in a std::string.
//
// Reads take a view that the caller has checked to be long enough; writes
// go into a string already sized to the packet. Big-endian unless the name
// says LE.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/bytes.h"

inline uint16_t WireBE16(std::string_view p, size_t at) {
  return LoadBE16(p.data() + at);
}

inline uint32_t WireBE32(std::string_view p, size_t at) {
  return LoadBE32(p.data() + at);
}

inline uint64_t WireBE64(std::string_view p, size_t at) {
  return LoadBE64(p.data() + at);
}

inline uint32_t WireLE32(std::string_view p, size_t at) {
  return LoadLE32(p.data() + at);
}

inline void WirePutBE32(std::string* p, size_t at, uint32_t v) {
  StoreBE32(p->data() + at, v);
}

inline void WirePutBE64(std::string* p, size_t at, uint64_t v) {
  StoreBE64(p->data() + at, v);
}

inline void WirePutLE32(std::string* p, size_t at, uint32_t v) {
  StoreLE32(p->data() + at, v);
}

// Copies text into a field of size bytes, cut to leave room for a NUL when
// terminated is set; the rest of the field is left as it is (zero in a fresh
// packet).
inline void WirePutText(std::string* p, size_t at, size_t size, std::string_view text,
                        bool terminated) {
  size_t room = terminated ? size - 1 : size;
  p->replace(at, std::min(text.size(), room), text.substr(0, room));
}

// "A.B.C.D" of an address whose first octet is most significant.
inline std::string WireDotted(uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFFu) +
         "." + std::to_string((address >> 8) & 0xFFu) + "." +
         std::to_string(address & 0xFFu);
}
