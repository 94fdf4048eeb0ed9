// The development core: a small molecular-dynamics program that does real
// work on a unit and honours the whole client-core contract
// (cores/core_contract.h), so that the client's cycle can run, and be tested,
// without the project's own cores.
//
// The science: N atoms of a Lennard-Jones fluid (reduced units: sigma,
// epsilon and the mass are 1) in a cubic periodic box, started on a
// face-centred cubic lattice with Maxwell-Boltzmann velocities at the
// payload's temperature, integrated with velocity Verlet at constant energy.
// The potential is cut at 2.5 (or half the box, whichever is smaller) and
// shifted to 0 there. The result holds the energy at the end of every block
// of steps and the final positions and velocities; the drift of the total
// energy shows how well the run kept to the physics.
//
// This header fixes the two files the core shares with the project's
// servers: the payload a work server hands out and the result it gets
// back. Every number is little-endian; reals are IEEE 754 doubles. A
// development server builds payloads with DevPayloadEncode.
#pragma once

#include <cstddef>
#include <cstdint>

// The core's number: the client runs it as "TvxCore_d1.exe".
inline constexpr uint32_t DEVCORE_NUMBER = 0xd1;
inline constexpr const char* DEVCORE_FILE_NAME = "TvxCore_d1.exe";

// The core's own version; a payload that asks for a later one is refused
// with CORE_OUTDATED.
inline constexpr uint32_t DEVCORE_VERSION = 100;

// --- Payload: "work/wudata_NN.dat", exactly DEV_PAYLOAD_SIZE bytes ---
//
// offset size field
//      0    4 magic "TVXD"
//      4    4 format version, DEV_PAYLOAD_FORMAT
//      8    8 checksum: FNV-1a (64 bits) of bytes 16 to the end
//     16   80 unit name, text ended by a zero byte within the 80 bytes
//     96    4 minimum core version
//    100    4 lattice cells per side n: 4 n^3 atoms
//    104    4 total steps
//    108    4 steps per block: progress, log line and energy record
//    112    4 pause after each block, in milliseconds
//    116    4 checkpoint interval in seconds; 0: the " -checkpoint" minutes
//    120    4 exit code to end with instead of working; 0: none (see
//             DEV_EXIT_ZERO)
//    124    4 step at which that exit happens: 0 before any work, the total
//             steps or more at the end, after the result is written, in
//             place of FINISHED_UNIT
//    128    4 exit flags, DEV_EXIT_*
//    132    4 reserved, 0
//    136    8 random seed of the initial velocities
//    144    8 time step
//    152    8 temperature
//    160    8 number density
//
// A project server may put its hand-out's ticket in front of the payload:
// DEV_TICKET_SIZE bytes that begin with "TVXT" and the ticket format 1 as a
// big-endian word. The core keeps them and writes them, unchanged, in front
// of its result, so that the server knows which hand-out the result answers.
// A payload of exactly DEV_PAYLOAD_SIZE bytes (from a development server)
// has no ticket, and its result none.
inline constexpr uint32_t DEV_PAYLOAD_SIZE = 168;
inline constexpr uint32_t DEV_TICKET_SIZE = 32;
inline constexpr uint32_t DEV_PAYLOAD_FORMAT = 1;
inline constexpr size_t DEV_NAME_SIZE = 80;

// Exit flags. The requested exit happens only on a command line without
// " -notermcheck", so the client's rerun after RESTART_CORE gets through.
inline constexpr uint32_t DEV_EXIT_UNLESS_NOTERMCHECK = 1;
// The exit is with status 0 (which a client takes for a core that failed to
// start); the exit code field is not used then.
inline constexpr uint32_t DEV_EXIT_ZERO = 2;
inline constexpr uint32_t DEV_EXIT_FLAGS = DEV_EXIT_UNLESS_NOTERMCHECK | DEV_EXIT_ZERO;

// Limits a payload must keep to (else BAD_WORK_UNIT).
inline constexpr uint32_t DEV_MAX_CELLS = 10;  // 4,000 atoms
inline constexpr uint32_t DEV_MAX_STEPS = 10000000;
inline constexpr uint32_t DEV_MAX_BLOCKS = 10000;
inline constexpr uint32_t DEV_MAX_PAUSE_MS = 600000;
inline constexpr uint32_t DEV_MAX_EXIT_CODE = 255;
inline constexpr double DEV_MAX_TIME_STEP = 0.02;
inline constexpr double DEV_MAX_TEMPERATURE = 10.0;
inline constexpr double DEV_MAX_DENSITY = 1.5;

struct DevPayload {
  uint8_t ticket[DEV_TICKET_SIZE];  // the server's ticket, when ticketed
  bool ticketed;
  char name[DEV_NAME_SIZE];  // zero-ended
  uint32_t minCoreVersion;
  uint32_t cellsPerSide;
  uint32_t totalSteps;
  uint32_t stepsPerBlock;
  uint32_t pauseMs;
  uint32_t checkpointSeconds;
  uint32_t exitCode;
  uint32_t exitAtStep;
  uint32_t exitFlags;
  uint64_t seed;
  double timeStep;
  double temperature;
  double density;
};

// The image of payload, checksum included, into out (DEV_PAYLOAD_SIZE bytes;
// the ticket is not part of it).
void DevPayloadEncode(const DevPayload& payload, uint8_t* out);

// Reads an image of size bytes, a ticket in front or none, into *payload. 0
// when it is a payload this core can work on, else the core's exit code for
// it: BAD_WORK_FORMAT (wrong size, magic, format or ticket format), CORRUPT_WORK_FILES (checksum), CORE_OUTDATED (asks
// for a later core), BAD_WORK_UNIT (a field out of its range, an unknown
// exit flag, or a name without its zero byte). *payload is filled only on 0. *checksum
// receives the stored checksum whenever the format is recognised.
int DevPayloadDecode(const uint8_t* image, size_t size, DevPayload* payload,
                     uint64_t* checksum);

// FNV-1a, 64 bits: the payload's checksum and the checkpoint's seal.
uint64_t DevFnv1a(const uint8_t* data, size_t size);

// --- Result: "work/wuresults_NN.dat" ---
//
// The payload's ticket comes first when it had one; the offsets below count
// from its end.
//
// offset size field
//      0    4 magic "TVXR"
//      4    4 format version, DEV_RESULT_FORMAT
//      8    8 the payload's checksum
//     16   80 unit name
//     96    4 atoms N
//    100    4 steps done
//    104    4 energy records B
//    108    4 reserved, 0
//    112    8 total energy at the start
//    120    8 total energy at the end
//    128      B records of 24 bytes: step (4), 0 (4), kinetic energy (8),
//             potential energy (8)
//             then N atoms of 48 bytes: x, y, z, vx, vy, vz
inline constexpr uint32_t DEV_RESULT_FORMAT = 1;
inline constexpr uint32_t DEV_RESULT_HEADER_SIZE = 128;
inline constexpr uint32_t DEV_ENERGY_RECORD_SIZE = 24;
inline constexpr uint32_t DEV_ATOM_RECORD_SIZE = 48;
