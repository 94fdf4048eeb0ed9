/*
 * Implements CRC-32 as an RkHashAlgorithm: a 256-entry table built at compile time drives a
 * byte-at-a-time update of a 32-bit register kept in the record's working state. Begin allocates
 * that state and presets the register to all ones; end complements it, stores it most significant
 * byte first in the digest and wipes the state.
 */
#include <array>

#include "integrity/hash.h"
#include "integrity/hash_internal.h"
#include "runtime/bytes.h"

namespace {

// Entry n is the register after shifting byte n through eight steps of division by the reflected
// polynomial the header names.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

struct CrcState {
  uint32_t reg;
};

int CrcBegin(RkHash* hash) {
  auto* s = static_cast<CrcState*>(HashStateAlloc(hash, sizeof(CrcState)));
  if (s == nullptr) return -3;
  s->reg = 0xFFFFFFFFu;
  return 0;
}

int CrcUpdate(RkHash* hash, const void* data, uint64_t length) {
  auto* s = static_cast<CrcState*>(hash->state);
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t c = s->reg;
  // The register's low byte xor the input byte selects the entry; a zero length leaves the
  // register unchanged.
  for (uint64_t i = 0; i < length; ++i) c = kCrcTable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  s->reg = c;
  return 0;
}

int CrcEnd(RkDigest* digest, RkHash* hash) {
  uint32_t crc = ~static_cast<CrcState*>(hash->state)->reg;
  *digest = RkDigest{};
  StoreBE32(digest->bytes, crc);
  HashStateWipe(hash, sizeof(CrcState));
  return 0;
}

}  // namespace

const RkHashAlgorithm RkHashCRC32 = {CrcBegin, CrcUpdate, CrcEnd};
