/*
 * Builds a unit's five file paths and reads and writes its files. ProgressWrite and ResultWrite
 * lay out their records in a ByteWriter, and DurableWrite writes those bytes through a
 * FileReplace, beginning it before the write loop and committing it after. ReadWhole loads a whole
 * file up to a limit, and UnitFilesRemove deletes every path that UnitPathsMake filled.
 */
#include <cstdio>
#include <cstring>

#include "cores/core_contract.h"
#include "devcore/devcore_internal.h"
#include "runtime/file.h"
#include "runtime/file_replace.h"

namespace {

constexpr uint32_t kFileMode = 0644;
constexpr uint32_t kProgressMagic = 0x50585654;  // "TVXP", the core's own bytes 0-3

void WriteAtom(ByteWriter* w, const MdSystem& s, uint32_t i) {
  for (int k = 0; k < 3; ++k) w->F64(s.position[3 * i + k]);
  for (int k = 0; k < 3; ++k) w->F64(s.velocity[3 * i + k]);
}

}  // namespace

void UnitPathsMake(const char* directory, const char* suffix, UnitPaths* paths) {
  std::snprintf(paths->data, DEV_PATH_SIZE, UNIT_DATA_FORMAT, directory, suffix);
  std::snprintf(paths->progress, DEV_PATH_SIZE, UNIT_PROGRESS_FORMAT, directory, suffix);
  std::snprintf(paths->log, DEV_PATH_SIZE, UNIT_LOG_FORMAT, directory, suffix);
  std::snprintf(paths->result, DEV_PATH_SIZE, UNIT_RESULT_FORMAT, directory, suffix);
  // The checkpoint name is formatted here rather than by a shared format, and snprintf cuts any
  // path longer than DEV_PATH_SIZE - 1 bytes.
  std::snprintf(paths->checkpoint, DEV_PATH_SIZE, "%scheckpoint_%s.dat", directory,
                suffix);
}

int DurableWrite(const char* path, const uint8_t* data, size_t size) {
  FileReplace replace = {};
  if (FileReplaceBegin(&replace, path, kFileMode) != 0) return -1;
  size_t written = 0;
  while (written < size) {
    uint64_t done = 0;
    // A write that reports zero bytes ends the loop just as an error does, so the loop cannot
    // spin.
    if (FileWrite(&replace.file, &done, data + written, size - written) != 0 || done == 0)
      break;
    written += done;
  }
  return FileReplaceCommit(&replace, size) == 0 ? 0 : -1;
}

int ReadWhole(const char* path, size_t limit, std::vector<uint8_t>* out) {
  FileHandle file = {};
  const int opened = FileOpen(&file, path, FILE_READ, FILE_LOCK_NONE);
  if (opened != 0) return opened == -2 ? -2 : -1;
  uint64_t size = 0;
  // The status is -1 if the size cannot be read, -3 if the size exceeds limit (nothing is then
  // read), and 0 otherwise. An open failing with -2 was already passed on as -2.
  int status = FileSize(&size, &file) != 0 ? -1 : size > limit ? -3 : 0;
  if (status == 0) {
    out->assign(size, 0);
    uint64_t have = 0;
    while (have < size) {
      uint64_t got = 0;
      if (FileRead(out->data() + have, &got, &file, size - have) != 0 || got == 0) break;
      have += got;
    }
    if (have != size) status = -1;
  }
  FileClose(&file);
  return status;
}

int ProgressWrite(const char* path, const char* name, uint32_t total, uint32_t done) {
  ByteWriter w;
  w.U32(kProgressMagic);
  char field[PROGRESS_NAME_SIZE] = {};
  // The field is zero-filled and at most its size minus one bytes are copied, so the name always
  // ends in a NUL and a longer name is cut.
  std::strncpy(field, name, sizeof field - 1);
  w.Bytes(field, sizeof field);
  w.U32(total);
  w.U32(done);
  w.bytes().resize(PROGRESS_RECORD_SIZE, 0);
  return DurableWrite(path, w.bytes().data(), w.bytes().size());
}

int ResultWrite(const char* path, const DevPayload& payload, const RunState& state) {
  const MdSystem& s = state.system;
  ByteWriter w;
  if (payload.ticketed) w.Bytes(payload.ticket, DEV_TICKET_SIZE);
  w.Bytes("TVXR", 4);
  w.U32(DEV_RESULT_FORMAT);
  w.U64(state.payloadChecksum);
  w.Bytes(payload.name, DEV_NAME_SIZE);
  w.U32(s.atoms);
  w.U32(state.stepsDone);
  w.U32(static_cast<uint32_t>(state.energies.size()));
  w.U32(0);
  w.F64(state.initialEnergy);
  w.F64(MdKinetic(s) + s.potential);
  for (const EnergyRecord& e : state.energies) {
    w.U32(e.step);
    w.U32(0);
    w.F64(e.kinetic);
    w.F64(e.potential);
  }
  // Each atom adds 48 bytes: three position doubles, then three velocity doubles.
  for (uint32_t i = 0; i < s.atoms; ++i) WriteAtom(&w, s, i);
  return DurableWrite(path, w.bytes().data(), w.bytes().size());
}

int UnitFilesRemove(const UnitPaths& paths) {
  int status = 0;
  // Every path is tried even after one fails, and any failure makes the result -1.
  for (const char* path :
       {paths.data, paths.progress, paths.result, paths.checkpoint, paths.log}) {
    if (FileDelete(path) != 0) status = -1;
  }
  return status;
}
