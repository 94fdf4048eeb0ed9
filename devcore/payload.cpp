/*
 * Turns a DevPayload into its fixed-size binary image and back. The image holds four magic bytes,
 * a format word and a 64-bit checksum at offset 8, then the name, ten 32-bit words (the last
 * reserved and written as zero), the seed and three doubles. The checksum is 64-bit FNV-1a over
 * every byte from offset 16 on. Decoding accepts an optional ticket block in front of the image,
 * then checks size, magic, format, checksum, minimum core version and each field's range, in that
 * order.
 */
#include <cstring>

#include "cores/core_contract.h"
#include "devcore/devcore_internal.h"
#include "runtime/bytes.h"

namespace {

constexpr uint8_t kMagic[4] = {'T', 'V', 'X', 'D'};
constexpr uint8_t kTicketMagic[4] = {'T', 'V', 'X', 'T'};
constexpr uint32_t kTicketFormat = 1;
constexpr size_t kSealed = 16;  // the checksum covers the bytes from here

// Open at the lower bound and closed at the upper: InRange(x, 0, max) refuses 0 and accepts max.
bool InRange(double value, double above, double atMost) {
  return value > above && value <= atMost;  // false for NaN too
}

// BAD_WORK_UNIT unless every field keeps to its limits.
int Validate(const DevPayload& p) {
  // The name must hold a terminator somewhere inside it. The block count is the ceiling of
  // totalSteps / stepsPerBlock, written without an addition: 1000 steps in blocks of 100 give 999
  // / 100 + 1 = 10.
  const bool fine = std::memchr(p.name, 0, DEV_NAME_SIZE) != nullptr &&
                    p.cellsPerSide >= 1 && p.cellsPerSide <= DEV_MAX_CELLS &&
                    p.totalSteps >= 1 && p.totalSteps <= DEV_MAX_STEPS &&
                    p.stepsPerBlock >= 1 && p.stepsPerBlock <= p.totalSteps &&
                    (p.totalSteps - 1) / p.stepsPerBlock + 1 <= DEV_MAX_BLOCKS &&
                    p.pauseMs <= DEV_MAX_PAUSE_MS && p.exitCode <= DEV_MAX_EXIT_CODE &&
                    (p.exitFlags & ~DEV_EXIT_FLAGS) == 0 &&
                    InRange(p.timeStep, 0, DEV_MAX_TIME_STEP) &&
                    InRange(p.temperature, 0, DEV_MAX_TEMPERATURE) &&
                    InRange(p.density, 0, DEV_MAX_DENSITY);
  return fine ? 0 : BAD_WORK_UNIT;
}

}  // namespace

// For each byte, xor it in and then multiply by the prime; an empty input returns the starting
// value unchanged.
uint64_t DevFnv1a(const uint8_t* data, size_t size) {
  uint64_t hash = 14695981039346656037ull;
  for (size_t i = 0; i < size; ++i) {
    hash ^= data[i];
    hash *= 1099511628211ull;
  }
  return hash;
}

void DevPayloadEncode(const DevPayload& p, uint8_t* out) {
  ByteWriter w;
  w.Bytes(kMagic, sizeof kMagic);
  w.U32(DEV_PAYLOAD_FORMAT);
  w.U64(0);  // the checksum, once the rest is known
  w.Bytes(p.name, DEV_NAME_SIZE);
  for (uint32_t word :
       {p.minCoreVersion, p.cellsPerSide, p.totalSteps, p.stepsPerBlock, p.pauseMs,
        p.checkpointSeconds, p.exitCode, p.exitAtStep, p.exitFlags, 0u}) {
    w.U32(word);
  }
  w.U64(p.seed);
  w.F64(p.timeStep);
  w.F64(p.temperature);
  w.F64(p.density);
  std::vector<uint8_t>& image = w.bytes();
  // The hash skips magic, format and its own slot, so patching the slot afterwards does not change
  // what it covers.
  const uint64_t checksum = DevFnv1a(image.data() + kSealed, image.size() - kSealed);
  StoreLE64(image.data() + 8, checksum);
  // out must hold DEV_PAYLOAD_SIZE bytes.
  std::memcpy(out, image.data(), DEV_PAYLOAD_SIZE);
}

int DevPayloadDecode(const uint8_t* image, size_t size, DevPayload* payload,
                     uint64_t* checksum) {
  uint8_t ticket[DEV_TICKET_SIZE] = {};
  // Only an input exactly one ticket longer than a payload is read as ticketed. Any other size
  // goes on to the payload checks, which accept only an exact payload size.
  const bool ticketed = size == DEV_TICKET_SIZE + DEV_PAYLOAD_SIZE;
  if (ticketed) {
    if (std::memcmp(image, kTicketMagic, sizeof kTicketMagic) != 0 ||
        LoadBE32(image + sizeof kTicketMagic) != kTicketFormat) {
      return BAD_WORK_FORMAT;
    }
    // The ticket is kept whole, magic included; an unticketed image leaves it zeroed.
    std::memcpy(ticket, image, DEV_TICKET_SIZE);
    image += DEV_TICKET_SIZE;
    size -= DEV_TICKET_SIZE;
  }
  if (size != DEV_PAYLOAD_SIZE || std::memcmp(image, kMagic, sizeof kMagic) != 0) {
    return BAD_WORK_FORMAT;
  }
  ByteReader r(image + sizeof kMagic, size - sizeof kMagic);
  if (r.U32() != DEV_PAYLOAD_FORMAT) return BAD_WORK_FORMAT;
  *checksum = r.U64();
  // *checksum is stored before it is verified, so the caller gets it even on CORRUPT_WORK_FILES or
  // a later refusal.
  if (DevFnv1a(image + kSealed, size - kSealed) != *checksum) return CORRUPT_WORK_FILES;

  DevPayload p = {};
  std::memcpy(p.ticket, ticket, DEV_TICKET_SIZE);
  p.ticketed = ticketed;
  r.Bytes(p.name, DEV_NAME_SIZE);
  p.minCoreVersion = r.U32();
  p.cellsPerSide = r.U32();
  p.totalSteps = r.U32();
  p.stepsPerBlock = r.U32();
  p.pauseMs = r.U32();
  p.checkpointSeconds = r.U32();
  p.exitCode = r.U32();
  p.exitAtStep = r.U32();
  p.exitFlags = r.U32();
  r.U32();  // reserved
  p.seed = r.U64();
  p.timeStep = r.F64();
  p.temperature = r.F64();
  p.density = r.F64();
  // Running before Validate, this check makes a unit that needs a newer core report CORE_OUTDATED
  // even when its fields are also out of range.
  if (p.minCoreVersion > DEVCORE_VERSION) return CORE_OUTDATED;
  const int verdict = Validate(p);
  // The caller's payload is written only when every check passes.
  if (verdict == 0) *payload = p;
  return verdict;
}
