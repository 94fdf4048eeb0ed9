#include "runtime/bytes.h"

#include <cstring>

bool HostIsBigEndian() {
  static constexpr char kMarker[4] = {'A', 'B', 'C', 'D'};
  uint32_t asInteger;
  std::memcpy(&asInteger, kMarker, sizeof asInteger);
  return asInteger == 0x41424344u;
}

namespace {

// On a big-endian host the bytes are already in network order; elsewhere
// they are reversed on the way in and out.
void CopyInNetworkOrder(void* dst, const void* src, size_t width) {
  auto* out = static_cast<unsigned char*>(dst);
  const auto* in = static_cast<const unsigned char*>(src);
  if (HostIsBigEndian()) {
    std::memcpy(out, in, width);
    return;
  }
  for (size_t i = 0; i < width; ++i) out[i] = in[width - 1 - i];
}

}  // namespace

void LoadBE16(uint16_t* dst, const void* src) {
  if (dst == nullptr || src == nullptr) return;
  const auto* in = static_cast<const unsigned char*>(src);
  *dst = static_cast<uint16_t>(in[0] * 256u + in[1]);
}

void StoreBE16(void* dst, const uint16_t* src) {
  if (dst == nullptr || src == nullptr) return;
  auto* out = static_cast<unsigned char*>(dst);
  out[0] = static_cast<unsigned char>(*src >> 8);
  out[1] = static_cast<unsigned char>(*src & 0xFFu);
}

void LoadBE32(uint32_t* dst, const void* src) {
  if (dst == nullptr || src == nullptr) return;
  CopyInNetworkOrder(dst, src, sizeof *dst);
}

void StoreBE32(void* dst, const uint32_t* src) {
  if (dst == nullptr || src == nullptr) return;
  CopyInNetworkOrder(dst, src, sizeof *src);
}

void LoadBE64(uint64_t* dst, const void* src) {
  if (dst == nullptr || src == nullptr) return;
  CopyInNetworkOrder(dst, src, sizeof *dst);
}

void StoreBE64(void* dst, const uint64_t* src) {
  if (dst == nullptr || src == nullptr) return;
  CopyInNetworkOrder(dst, src, sizeof *src);
}
