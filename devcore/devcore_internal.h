// What the sources of the development core share; not for other folders.
#pragma once

#include <cstdint>
#include <vector>

#include "devcore/devcore.h"

// --- The simulation ---

struct EnergyRecord {
  uint32_t step;
  double kinetic;
  double potential;
};

// Positions, velocities and forces are 3 N doubles, atom by atom. Forces and
// potential always belong to the current positions.
struct MdSystem {
  uint32_t atoms = 0;
  double box = 0;     // edge of the periodic cube
  double cutoff = 0;  // of the pair potential
  double shift = 0;   // the potential's value at the cutoff, taken off
  std::vector<double> position;
  std::vector<double> velocity;
  std::vector<double> force;
  double potential = 0;
};

// The payload's system on its lattice, with velocities at its temperature
// (no net momentum) and its forces.
void MdInitialise(MdSystem* system, const DevPayload& payload);

// Sets the box and the potential's cut for atoms at density.
void MdSetBox(MdSystem* system, uint32_t atoms, double density);

// Forces and potential energy of the current positions.
void MdComputeForces(MdSystem* system);

// One velocity Verlet step of length dt.
void MdStep(MdSystem* system, double dt);

double MdKinetic(const MdSystem& system);

// --- A run's state, and its checkpoint ---

struct RunState {
  uint64_t payloadChecksum = 0;
  uint32_t stepsDone = 0;
  double initialEnergy = 0;
  std::vector<EnergyRecord> energies;  // one per finished block
  MdSystem system;
};

// Writes the state so that a crash leaves the old checkpoint or the new one
// whole. 0, or -1.
int CheckpointSave(const char* path, const RunState& state);

// Reads the checkpoint into *state (whose system already has the payload's
// box). 0 when it is whole and belongs to this payload; -1 otherwise (also
// when there is none), *state unchanged.
int CheckpointLoad(const char* path, const DevPayload& payload, uint64_t checksum,
                   RunState* state);

// --- Files ---

inline constexpr size_t DEV_PATH_SIZE = 256;

struct UnitPaths {
  char data[DEV_PATH_SIZE];
  char progress[DEV_PATH_SIZE];
  char log[DEV_PATH_SIZE];
  char result[DEV_PATH_SIZE];
  char checkpoint[DEV_PATH_SIZE];
};

void UnitPathsMake(const char* directory, const char* suffix, UnitPaths* paths);

// Replaces path with size bytes so that a crash leaves the old file or the
// new one whole. 0, or -1.
int DurableWrite(const char* path, const uint8_t* data, size_t size);

// The whole file, if it is at most limit bytes: 0; -2 when it does not
// exist; -3 when it is larger; -1 when it cannot be read.
int ReadWhole(const char* path, size_t limit, std::vector<uint8_t>* out);

// The 512-byte progress record. 0, or -1.
int ProgressWrite(const char* path, const char* name, uint32_t total, uint32_t done);

// The result as devcore.h lays it out. 0, or -1.
int ResultWrite(const char* path, const DevPayload& payload, const RunState& state);

// Removes every file of the unit. 0, or -1 when one of them stays.
int UnitFilesRemove(const UnitPaths& paths);

// Little-endian encoding for the files above.
class ByteWriter {
 public:
  void U32(uint32_t value);
  void U64(uint64_t value);
  void F64(double value);
  void Bytes(const void* data, size_t size);
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  // Each read fails (and leaves ok() false for good) past the end.
  uint32_t U32();
  uint64_t U64();
  double F64();
  void Bytes(void* out, size_t size);
  bool ok() const { return ok_; }
  size_t left() const { return ok_ ? size_ - at_ : 0; }

 private:
  bool Take(size_t size);
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
  bool ok_ = true;
};

// --- The command line ---

struct CoreArgs {
  const char* directory = nullptr;
  const char* suffix = nullptr;
  bool cleanup = false;
  bool noTermCheck = false;
  bool verbose = false;
  int32_t cpuUsage = 100;
  int32_t checkpointMinutes = 0;  // 0: not given
  uint64_t lifeline = 0;          // 0: not given
};

// 0, or -1 for a word the core does not know, a missing or malformed value,
// or a missing -dir or -suffix (a suffix is two decimal digits).
int CoreArgsParse(int argc, char** argv, CoreArgs* args);

// --- The core's own log ---

// Opens the log for appending; lines written before, or when it cannot be
// opened, go nowhere.
void CoreLogOpen(const char* path);
void CoreLogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// --- The program ---

// Runs the core on the command line; returns its exit code.
int DevCoreMain(int argc, char** argv);
