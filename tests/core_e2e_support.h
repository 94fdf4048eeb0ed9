// Running the client on units placed in its queue, with the development
// core.
//
// The queue file and the core's payload are written here from their
// documented layouts, byte by byte, rather than with the client's or the
// core's own code, so that a layout mistake on either side shows up as a
// failed test. Everything is header-only because each end-to-end test is a
// program of its own.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e_support.h"

namespace core_e2e {

namespace fs = std::filesystem;

inline constexpr uint32_t kDevCoreNumber = 0xd1;
inline constexpr const char* kDevCoreFile = "TvxCore_d1.exe";
inline constexpr int64_t kEpoch2000 = 946684800;

// --- Little-endian fields ---

inline void Put32(std::string* s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*s)[at + i] = static_cast<char>(v >> (8 * i));
}
inline void Put64(std::string* s, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) (*s)[at + i] = static_cast<char>(v >> (8 * i));
}
inline uint32_t Get32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])) << (8 * i);
  return v;
}
inline uint64_t Get64(const std::string& s, size_t at) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i)
    v |= static_cast<uint64_t>(static_cast<uint8_t>(s[at + i])) << (8 * i);
  return v;
}

// --- The development core's payload ---

struct Payload {
  std::string name = "e2e unit";
  uint32_t cells = 2;
  uint32_t totalSteps = 40;
  uint32_t stepsPerBlock = 10;
  uint32_t pauseMs = 0;
  uint32_t checkpointSeconds = 0;
  uint32_t exitCode = 0;
  uint32_t exitAtStep = 0;
  uint32_t exitFlags = 0;
  uint64_t seed = 12345;
  double timeStep = 0.004;
  double temperature = 0.9;
  double density = 0.8;
};
inline constexpr uint32_t kExitUnlessNoTermCheck = 1;

inline uint64_t Fnv1a(const std::string& bytes, size_t from) {
  uint64_t hash = 14695981039346656037ull;
  for (size_t i = from; i < bytes.size(); ++i) {
    hash ^= static_cast<uint8_t>(bytes[i]);
    hash *= 1099511628211ull;
  }
  return hash;
}

inline std::string EncodePayload(const Payload& p) {
  std::string b(168, '\0');
  std::memcpy(b.data(), "TVXD", 4);
  Put32(&b, 4, 1);
  std::memcpy(b.data() + 16, p.name.data(), std::min<size_t>(p.name.size(), 79));
  const uint32_t words[] = {0,
                            p.cells,
                            p.totalSteps,
                            p.stepsPerBlock,
                            p.pauseMs,
                            p.checkpointSeconds,
                            p.exitCode,
                            p.exitAtStep,
                            p.exitFlags,
                            0};
  for (size_t i = 0; i < std::size(words); ++i) Put32(&b, 96 + 4 * i, words[i]);
  Put64(&b, 136, p.seed);
  uint64_t bits = 0;
  std::memcpy(&bits, &p.timeStep, 8);
  Put64(&b, 144, bits);
  std::memcpy(&bits, &p.temperature, 8);
  Put64(&b, 152, bits);
  std::memcpy(&bits, &p.density, 8);
  Put64(&b, 160, bits);
  Put64(&b, 8, Fnv1a(b, 16));
  return b;
}

// --- "queue.dat" ---

inline constexpr size_t kQueueSize = 7072;
inline constexpr size_t kSlotsAt = 8;
inline constexpr size_t kSlotSize = 704;
enum : uint32_t { kEmpty = 0, kReady = 1, kDone = 2, kActive = 3, kFetching = 4 };

// Offsets inside a slot.
inline constexpr size_t kState = 0, kReceived = 8, kCompleted = 24, kHasDeadline = 40,
                        kFinishedNormally = 44, kHeader = 176, kDeadline = 688;
// Offsets inside the stored work header.
inline constexpr size_t kHeaderType = 0, kHeaderCore = 4, kHeaderPayloadSize = 12,
                        kHeaderResultAddress = 88, kHeaderResultPort = 92,
                        kHeaderCoreName = 96, kHeaderDeadlineSeconds = 320;

// Seconds since 2000 of the platform clock now.
inline int64_t Now2000() {
  return static_cast<int64_t>(std::time(nullptr)) - kEpoch2000;
}

struct Unit {
  Payload payload;
  uint32_t coreNumber = kDevCoreNumber;
  int64_t received = Now2000() - 60;
  int64_t deadline = 0;  // seconds since 2000; 0: none
};

class QueueFile {
 public:
  QueueFile() : bytes_(kQueueSize, '\0') { Put32(&bytes_, 0, 401); }
  explicit QueueFile(std::string bytes) : bytes_(std::move(bytes)) {}

  static size_t Slot(uint32_t i) { return kSlotsAt + i * kSlotSize; }

  // A READY unit in slot i whose results go to a port nobody listens on.
  void PutReady(uint32_t i, const Unit& unit) {
    const size_t s = Slot(i);
    Put32(&bytes_, s + kState, kReady);
    Put64(&bytes_, s + kReceived, static_cast<uint64_t>(unit.received));
    const size_t h = s + kHeader;
    Put32(&bytes_, h + kHeaderType, 500);
    Put32(&bytes_, h + kHeaderCore, unit.coreNumber);
    Put32(&bytes_, h + kHeaderPayloadSize, 168);
    Put32(&bytes_, h + kHeaderResultAddress, 0x7f000001);
    Put32(&bytes_, h + kHeaderResultPort, 1);
    std::memcpy(bytes_.data() + h + kHeaderCoreName, "DevCore", 7);
    if (unit.deadline != 0) {
      Put32(&bytes_, s + kHasDeadline, 1);
      Put64(&bytes_, s + kDeadline, static_cast<uint64_t>(unit.deadline));
      Put32(&bytes_, h + kHeaderDeadlineSeconds,
            static_cast<uint32_t>(unit.deadline - unit.received));
    }
  }
  void SetCurrent(uint32_t i) { Put32(&bytes_, 4, i); }

  uint32_t State(uint32_t i) const { return Get32(bytes_, Slot(i) + kState); }
  int64_t Completed(uint32_t i) const {
    return static_cast<int64_t>(Get64(bytes_, Slot(i) + kCompleted));
  }
  uint32_t FinishedNormally(uint32_t i) const {
    return Get32(bytes_, Slot(i) + kFinishedNormally);
  }
  uint32_t Current() const { return Get32(bytes_, 4); }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// --- The installation ---

inline std::string Suffix(uint32_t i) {
  char text[8];
  std::snprintf(text, sizeof text, "%02u", i);
  return text;
}

// Assignment servers on a closed loopback port: nothing reaches a network.
inline constexpr const char* kNoServers =
    "[servers]\nassign1=127.0.0.1:1\nassign2=127.0.0.1:1\n\n";

// A client installation with the development core and the given [servers]
// section.
inline void InstallClient(e2e::Scratch& scratch,
                          const std::string& servers = kNoServers) {
  scratch.Install(
      "[settings]\nusername=e2e_tester\nteam=42\nasknet=no\nmachineid=3\n\n"
      "[http]\nusereg=no\nactive=no\n\n" +
      servers);
  fs::copy_file(TVX_DEVCORE_PATH, scratch.work / kDevCoreFile,
                fs::copy_options::overwrite_existing);
  fs::create_directories(scratch.work / "work");
}

// Turns core confinement off in an installed client ("[settings] sandbox=no").
inline void SwitchSandboxOff(e2e::Scratch& scratch) {
  std::string cfg = testsupport::ReadWholeFile(scratch.work / "client.cfg");
  cfg.replace(cfg.find("[settings]\n"), 11, "[settings]\nsandbox=no\n");
  testsupport::WriteWholeFile(scratch.work / "client.cfg", cfg);
}

inline void PlaceUnits(e2e::Scratch& scratch, const std::vector<Unit>& units,
                       uint32_t current = 0) {
  QueueFile queue;
  for (uint32_t i = 0; i < units.size(); ++i) {
    queue.PutReady(i, units[i]);
    testsupport::WriteWholeFile(scratch.work / "work" / ("wudata_" + Suffix(i) + ".dat"),
                                EncodePayload(units[i].payload));
  }
  queue.SetCurrent(current);
  testsupport::WriteWholeFile(scratch.work / "queue.dat", queue.bytes());
}

inline QueueFile ReadQueue(const e2e::Scratch& scratch) {
  return QueueFile(testsupport::ReadWholeFile(scratch.work / "queue.dat"));
}

inline fs::path UnitFile(const e2e::Scratch& scratch, const std::string& stem, uint32_t i,
                         const std::string& extension = ".dat") {
  return scratch.work / "work" / (stem + "_" + Suffix(i) + extension);
}

// The client's own copy of slot i's result, where it is sent from.
inline fs::path KeptResult(const e2e::Scratch& scratch, uint32_t i) {
  return scratch.work / "results" / ("wuresults_" + Suffix(i) + ".dat");
}

// Waits up to the generous limit for condition.
template <typename Condition>
bool WaitFor(Condition condition) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(e2e::kWaitSeconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// --- The development server ---

#ifdef TVX_DEVSERVER_PATH
// tvx-devserver on free loopback ports with its state in folder, stopped
// when this ends.
class DevServer {
 public:
  DevServer(const fs::path& folder, const std::vector<std::string>& settings) {
    fs::create_directories(folder);
    const fs::path ready = folder / "ready";
    std::vector<std::string> words = {TVX_DEVSERVER_PATH,
                                      "--state",
                                      (folder / "state").string(),
                                      "--ready",
                                      ready.string(),
                                      "--assign1",
                                      "0",
                                      "--assign2",
                                      "0",
                                      "--quiet"};
    words.insert(words.end(), settings.begin(), settings.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      execv(argv[0], argv.data());
      _exit(127);
    }
    if (!WaitFor([&] { return fs::exists(ready); })) return;
    std::istringstream lines(testsupport::ReadWholeFile(ready));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("assign1=", 0) == 0) assign1_ = line.substr(8);
      if (line.rfind("assign2=", 0) == 0) assign2_ = line.substr(8);
    }
  }
  ~DevServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  bool ready() const { return !assign1_.empty() && !assign2_.empty(); }
  std::string Servers() const {
    return "[servers]\nassign1=127.0.0.1:" + assign1_ +
           "\nassign2=127.0.0.1:" + assign2_ + "\n\n";
  }

 private:
  pid_t pid_ = -1;
  std::string assign1_;
  std::string assign2_;
};
#endif

// --- Processes ---

// Children of pid, as the kernel lists them for each of its threads.
inline std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& task :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::istringstream list(testsupport::ReadWholeFile(task.path() / "children"));
    for (pid_t child; list >> child;) children.push_back(child);
  }
  return children;
}

// The core started by the client, once there is one (-1 after the limit).
inline pid_t CoreOf(pid_t client) {
  pid_t core = -1;
  WaitFor([&] {
    const std::vector<pid_t> children = ChildrenOf(client);
    if (!children.empty()) core = children.front();
    return core > 0;
  });
  return core;
}

// A program and its arguments as execv takes them, made before a fork.
class Command {
 public:
  Command(const fs::path& program, const std::vector<std::string>& args)
      : words_{program.string()} {
    words_.insert(words_.end(), args.begin(), args.end());
    for (std::string& word : words_) argv_.push_back(word.data());
    argv_.push_back(nullptr);
  }
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  // For the forked child: runs the program, or ends with status failed.
  [[noreturn]] void Exec(int failed) const {
    execv(argv_[0], argv_.data());
    _exit(failed);
  }

 private:
  std::vector<std::string> words_;
  std::vector<char*> argv_;
};

// Runs program with args in directory cwd to its end; its exit status, or
// -1 when it did not exit normally.
inline int RunProgram(const fs::path& program, const std::vector<std::string>& args,
                      const fs::path& cwd) {
  const Command command(program, args);
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    command.Exec(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#ifdef TVX_DEVCORE_PATH
// The result the development core writes for payload when it runs straight
// through, alone, in a folder of its own under scratch; empty when it did
// not finish.
inline std::string StraightResult(const e2e::Scratch& scratch, const Payload& payload) {
  const fs::path straight = scratch.root / "straight";
  fs::create_directories(straight / "work");
  testsupport::WriteWholeFile(straight / "work" / "wudata_00.dat",
                              EncodePayload(payload));
  if (RunProgram(TVX_DEVCORE_PATH, {"-dir", "work/", "-suffix", "00"}, straight) != 100)
    return "";
  return testsupport::ReadWholeFile(straight / "work" / "wuresults_00.dat");
}
#endif

// True once pid has ended (a zombie nobody reaps counts as ended).
inline bool Ended(pid_t pid) {
  const std::string stat =
      testsupport::ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || stat.size() < close + 3 ||
         stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

// The number of times text occurs in haystack.
inline size_t Count(const std::string& haystack, const std::string& text) {
  size_t n = 0;
  for (size_t at = haystack.find(text); at != std::string::npos;
       at = haystack.find(text, at + text.size())) {
    ++n;
  }
  return n;
}

}  // namespace core_e2e
