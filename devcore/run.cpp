#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "cores/core_contract.h"
#include "devcore/devcore_internal.h"
#include "runtime/file.h"
#include "runtime/process.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kPayloadLimit = 4096;
constexpr uint32_t kDefaultCheckpointMinutes = 15;
constexpr uint32_t kPauseSliceMs = 100;
constexpr uint32_t kLifelineEveryMs = 1000;
constexpr uint32_t kLastWordMs = 200;
constexpr const char* kStopRequested = "Stop requested";
constexpr int kGoOn = -1;  // no exit code is negative

std::atomic<bool> stopRequested{false};

// Runs on the signal watcher: the work loop sees the flag between steps. A
// delivery takes the handler out, so it puts itself back for a second one.
void OnStop(int signal) {
  stopRequested.store(true);
  SignalHandlerSet(signal, OnStop);
}

void ListenForStop() {
  bool listening = true;
  for (int signal : {2, 15}) {
    if (SignalHandlerSet(signal, OnStop) != 0 || SignalBridgeSet(signal) != 0) {
      CoreLogLine("Warning: the stop signal %d cannot be received", signal);
      listening = false;
    }
  }
  if (listening && !SignalNamesHeld()) {
    CoreLogLine(
        "Warning: the stop signal names cannot be created (another user may "
        "hold them); stopping on real signals only");
  }
}

struct Run {
  CoreArgs args;
  UnitPaths paths;
  DevPayload payload;
  uint64_t checksum;
  RunState state;
  Clock::duration checkpointEvery;
  Clock::time_point lastCheckpoint;
};

// Asked through a process descriptor (runtime/process.h), which a confined
// core may open for any process: kill(pid, 0) would meet EPERM where the
// core's signals are scoped to its own processes, though the client runs.
bool ClientGone(const Run& run) {
  return run.args.lifeline != 0 && ProcessSignal(run.args.lifeline, 0) != 0;
}

// True when the payload's exit is due after `step` steps.
bool RequestedExitDue(const Run& run, uint32_t step) {
  const DevPayload& p = run.payload;
  if (p.exitCode == 0 && (p.exitFlags & DEV_EXIT_ZERO) == 0) return false;
  if ((p.exitFlags & DEV_EXIT_UNLESS_NOTERMCHECK) != 0 && run.args.noTermCheck)
    return false;
  return step == std::min(p.exitAtStep, p.totalSteps);
}

int RequestedExit(const Run& run) {
  const uint32_t code =
      (run.payload.exitFlags & DEV_EXIT_ZERO) != 0 ? 0 : run.payload.exitCode;
  CoreLogLine("Exiting with code %u as the work unit asks", code);
  return static_cast<int>(code);
}

int LoadPayload(Run* run) {
  std::vector<uint8_t> image;
  const int read = ReadWhole(run->paths.data, kPayloadLimit, &image);
  if (read == -2) {
    CoreLogLine("Work file %s is missing", run->paths.data);
    return WORK_FILES_MISSING;
  }
  if (read == -3) {
    CoreLogLine("Work file %s is too large to be a work unit", run->paths.data);
    return BAD_WORK_FORMAT;
  }
  if (read != 0) {
    CoreLogLine("Work file %s cannot be read", run->paths.data);
    return FILE_ERROR;
  }
  const int verdict =
      DevPayloadDecode(image.data(), image.size(), &run->payload, &run->checksum);
  if (verdict != 0)
    CoreLogLine("Work file %s refused (code %d)", run->paths.data, verdict);
  return verdict;
}

Clock::duration CheckpointInterval(const Run& run) {
  if (run.payload.checkpointSeconds != 0) {
    return std::chrono::seconds(run.payload.checkpointSeconds);
  }
  const uint32_t minutes = run.args.checkpointMinutes > 0
                               ? static_cast<uint32_t>(run.args.checkpointMinutes)
                               : kDefaultCheckpointMinutes;
  return std::chrono::minutes(minutes);
}

void StartOrResume(Run* run) {
  run->state.payloadChecksum = run->checksum;
  MdInitialise(&run->state.system, run->payload);
  const MdSystem& s = run->state.system;
  run->state.initialEnergy = MdKinetic(s) + s.potential;
  CoreLogLine("Unit %s: %u atoms in a box of %.4f, %u steps of %g at temperature %g",
              run->payload.name, s.atoms, s.box, run->payload.totalSteps,
              run->payload.timeStep, run->payload.temperature);
  if (CheckpointLoad(run->paths.checkpoint, run->payload, run->checksum, &run->state) ==
      0) {
    CoreLogLine("Resuming from the checkpoint at step %u", run->state.stepsDone);
  } else {
    CoreLogLine("Starting from the lattice");
  }
  run->lastCheckpoint = Clock::now();
}

int Interrupt(Run* run, const char* why) {
  const int saved = CheckpointSave(run->paths.checkpoint, run->state);
  CoreLogLine("%s: stopping at step %u%s", why, run->state.stepsDone,
              saved == 0 ? ", checkpoint written" : ", checkpoint could not be written");
  return INTERRUPTED;
}

void ReportBlock(Run* run) {
  RunState& state = run->state;
  const MdSystem& s = state.system;
  const double kinetic = MdKinetic(s);
  state.energies.push_back({state.stepsDone, kinetic, s.potential});
  const uint32_t total = run->payload.totalSteps;
  ProgressWrite(run->paths.progress, run->payload.name, total, state.stepsDone);
  CoreLogLine("Finished %u of %u steps (%u%%): energy %.6f", state.stepsDone, total,
              static_cast<uint32_t>(uint64_t{state.stepsDone} * 100 / total),
              kinetic + s.potential);
  if (run->args.verbose) {
    CoreLogLine("  kinetic %.6f, potential %.6f, temperature %.4f", kinetic, s.potential,
                2.0 * kinetic / (3.0 * s.atoms - 3.0));
  }
}

void CheckpointIfDue(Run* run) {
  if (Clock::now() - run->lastCheckpoint < run->checkpointEvery) return;
  CoreLogLine("Writing local files (checkpoint at step %u)", run->state.stepsDone);
  if (CheckpointSave(run->paths.checkpoint, run->state) != 0) {
    CoreLogLine("Warning: the checkpoint could not be written");
  }
  run->lastCheckpoint = Clock::now();
}

// Why the run must stop now, or nothing. A client that ends in order tells
// the core before it goes, and its word may still be on the way when the
// core finds it gone: the flag is read once more a moment later.
const char* StopReason(const Run& run) {
  if (stopRequested.load()) return kStopRequested;
  if (!ClientGone(run)) return nullptr;
  SleepMs(kLastWordMs);
  return stopRequested.load() ? kStopRequested : "The client is gone";
}

// Sleeps ms unless there is a reason to stop; the reason, or nothing.
const char* PauseWatching(const Run& run, uint64_t ms) {
  uint64_t slept = 0;
  while (slept < ms) {
    if (stopRequested.load()) return kStopRequested;
    if (slept % kLifelineEveryMs == 0 && ClientGone(run)) return StopReason(run);
    const uint64_t slice = std::min<uint64_t>(kPauseSliceMs, ms - slept);
    SleepMs(static_cast<uint32_t>(slice));
    slept += slice;
  }
  return StopReason(run);
}

double CpuSeconds() {
  timespec t = {};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One block of steps; INTERRUPTED, a requested code (0 included), or kGoOn.
int RunBlock(Run* run) {
  RunState& state = run->state;
  const uint32_t perBlock = run->payload.stepsPerBlock;
  // Blocks end at multiples of their size, also after a resumption.
  const uint32_t blockEnd =
      std::min(run->payload.totalSteps, (state.stepsDone / perBlock + 1) * perBlock);
  const double cpuStart = CpuSeconds();
  while (state.stepsDone < blockEnd) {
    if (stopRequested.load()) return Interrupt(run, kStopRequested);
    MdStep(&state.system, run->payload.timeStep);
    ++state.stepsDone;
    if (state.stepsDone < run->payload.totalSteps &&
        RequestedExitDue(*run, state.stepsDone))
      return RequestedExit(*run);
  }
  ReportBlock(run);
  CheckpointIfDue(run);
  // Below full use, idle in proportion to the time just computed.
  const double busy = CpuSeconds() - cpuStart;
  const int32_t cpu = run->args.cpuUsage;
  const double idleMs = busy * 1000.0 * (100 - cpu) / cpu;
  const char* reason =
      PauseWatching(*run, run->payload.pauseMs + static_cast<uint64_t>(idleMs));
  return reason == nullptr ? kGoOn : Interrupt(run, reason);
}

int Finish(Run* run) {
  if (ResultWrite(run->paths.result, run->payload, run->state) != 0) {
    CoreLogLine("The result file %s cannot be written", run->paths.result);
    return FILE_ERROR;
  }
  const MdSystem& s = run->state.system;
  const double final = MdKinetic(s) + s.potential;
  CoreLogLine("Run complete: energy %.6f at the start, %.6f at the end",
              run->state.initialEnergy, final);
  FileDelete(run->paths.checkpoint);
  if (RequestedExitDue(*run, run->payload.totalSteps)) return RequestedExit(*run);
  return FINISHED_UNIT;
}

int Work(Run* run) {
  CoreLogOpen(run->paths.log);
  CoreLogLine("Tarvex development core %u.%02u: Lennard-Jones molecular dynamics",
              DEVCORE_VERSION / 100, DEVCORE_VERSION % 100);
  ListenForStop();
  const int verdict = LoadPayload(run);
  if (verdict != 0) return verdict;
  if (RequestedExitDue(*run, 0)) return RequestedExit(*run);
  run->checkpointEvery = CheckpointInterval(*run);
  StartOrResume(run);
  while (run->state.stepsDone < run->payload.totalSteps) {
    const int code = RunBlock(run);
    if (code != kGoOn) return code;
  }
  return Finish(run);
}

}  // namespace

int DevCoreMain(int argc, char** argv) {
  Run run{};
  if (CoreArgsParse(argc, argv, &run.args) != 0) return BAD_ARGUMENTS;
  UnitPathsMake(run.args.directory, run.args.suffix, &run.paths);
  if (run.args.cleanup)
    return UnitFilesRemove(run.paths) == 0 ? SPECIAL_EXIT : FILE_ERROR;
  return Work(&run);
}
