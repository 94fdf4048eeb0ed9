/*
 * Saves and restores a run's state as a checkpoint: a header bound to the payload's checksum, then
 * the energy records, positions and velocities, then an FNV-1a seal over all of it. Loading reads
 * the whole file up to a size limit and checks the seal first. It then parses into a scratch
 * state, checking the counts against the payload and the system already set up, and recomputes
 * forces. Only then does it replace the caller's state, so a refused file changes nothing.
 */
#include <cmath>

#include "devcore/devcore_internal.h"

namespace {

constexpr uint32_t kMagic = 0x43585654;  // "TVXC"
constexpr uint32_t kFormat = 1;
constexpr size_t kSealSize = 8;
// Header, energy records and atoms: never more than this.
constexpr size_t kMaxSize =
    64 + size_t{DEV_MAX_BLOCKS} * DEV_ENERGY_RECORD_SIZE +
    4 * size_t{DEV_MAX_CELLS} * DEV_MAX_CELLS * DEV_MAX_CELLS * DEV_ATOM_RECORD_SIZE +
    kSealSize;

void WriteEnergy(ByteWriter* w, const EnergyRecord& e) {
  w->U32(e.step);
  // Padding, so each record fills DEV_ENERGY_RECORD_SIZE: 4 + 4 + 8 + 8 = 24 bytes.
  w->U32(0);
  w->F64(e.kinetic);
  w->F64(e.potential);
}

EnergyRecord ReadEnergy(ByteReader* r) {
  EnergyRecord e = {};
  e.step = r->U32();
  r->U32();
  e.kinetic = r->F64();
  e.potential = r->F64();
  return e;
}

// Reads what the checkpoint holds into state; false when it does not fit
// the payload.
bool ReadState(ByteReader* r, const DevPayload& payload, uint64_t checksum,
               RunState* state) {
  if (r->U32() != kMagic || r->U32() != kFormat || r->U64() != checksum) return false;
  state->payloadChecksum = checksum;
  state->stepsDone = r->U32();
  const uint32_t blocks = r->U32();
  const uint32_t atoms = r->U32();
  r->U32();
  state->initialEnergy = r->F64();
  // The bytes left must match the counts exactly; for 3 blocks and 32 atoms that is 3*24 + 32*48 +
  // 8 = 1616 bytes, seal included.
  if (!r->ok() || state->stepsDone > payload.totalSteps || blocks > DEV_MAX_BLOCKS ||
      atoms != state->system.atoms ||
      r->left() != blocks * size_t{DEV_ENERGY_RECORD_SIZE} +
                       atoms * size_t{DEV_ATOM_RECORD_SIZE} + kSealSize) {
    return false;
  }
  state->energies.resize(blocks);
  for (EnergyRecord& e : state->energies) e = ReadEnergy(r);
  MdSystem& s = state->system;
  // These write into vectors already sized by the caller's system, which holds 3 N doubles each;
  // the atoms check above keeps the indexes in range.
  for (uint32_t i = 0; i < 3 * atoms; ++i) s.position[i] = r->F64();
  for (uint32_t i = 0; i < 3 * atoms; ++i) s.velocity[i] = r->F64();
  for (double x : s.position) {
    if (!std::isfinite(x)) return false;
  }
  return r->ok();
}

}  // namespace

int CheckpointSave(const char* path, const RunState& state) {
  ByteWriter w;
  w.U32(kMagic);
  w.U32(kFormat);
  w.U64(state.payloadChecksum);
  w.U32(state.stepsDone);
  w.U32(static_cast<uint32_t>(state.energies.size()));
  w.U32(state.system.atoms);
  w.U32(0);
  w.F64(state.initialEnergy);
  for (const EnergyRecord& e : state.energies) WriteEnergy(&w, e);
  for (double x : state.system.position) w.F64(x);
  for (double v : state.system.velocity) w.F64(v);
  // A seal over everything before it, so that damage is noticed rather than
  // simulated on.
  w.U64(DevFnv1a(w.bytes().data(), w.bytes().size()));
  return DurableWrite(path, w.bytes().data(), w.bytes().size());
}

int CheckpointLoad(const char* path, const DevPayload& payload, uint64_t checksum,
                   RunState* state) {
  std::vector<uint8_t> image;
  if (ReadWhole(path, kMaxSize, &image) != 0 || image.size() < kSealSize) return -1;
  // The seal is the last 8 bytes, and the hash covers everything before them.
  const size_t sealed = image.size() - kSealSize;
  ByteReader seal(image.data() + sealed, kSealSize);
  if (seal.U64() != DevFnv1a(image.data(), sealed)) return -1;

  RunState loaded;
  // Keeps the caller's box, cutoff and shift, which the file does not hold.
  loaded.system = state->system;
  ByteReader r(image.data(), image.size());
  if (!ReadState(&r, payload, checksum, &loaded)) return -1;
  // Forces are not stored, so they are rebuilt from the loaded positions.
  MdComputeForces(&loaded.system);
  *state = std::move(loaded);
  return 0;
}
