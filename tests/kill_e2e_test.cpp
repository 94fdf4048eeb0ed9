// The real tvx4 killed with SIGKILL at random moments of its whole cycle
// against the development server (fetching, computing, uploading and the
// autosend pass at every start), its core killed with it as in a power cut,
// and started again each time. In one run in four its core is gone, so that
// the kill falls into downloading, checking and unpacking a new one. After
// every kill "queue.dat" must be a whole saved queue, every finished unit
// must still be DONE with its results file or be held by the server, the
// core must be missing or whole (never a part of one, which would be run),
// and at the end the client must go on working.
//
// TVX_KILLS sets the number of kills (default 30) and TVX_KILL_SEED the seed
// of the moments (default: from the clock); the seed is printed so that a
// failing run can be repeated.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>

#include "tests/fault_support.h"

namespace {

namespace fs = std::filesystem;
using core_e2e::QueueFile;
using core_e2e::UnitFile;

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

// The development core with incompressible bytes behind it, signed as its
// bundle in folder. The system loads an executable by its program headers,
// so the bytes change nothing when it runs; they make downloading, checking
// and unpacking take long enough for kills to land in. The core's bytes.
std::string SignBigCore(const fs::path& folder) {
  constexpr size_t kPadding = 2 << 20;
  std::mt19937 random(5);
  std::string core = testsupport::ReadWholeFile(TVX_DEVCORE_PATH);
  for (size_t i = 0; i < kPadding; ++i) core += static_cast<char>(random());
  fs::create_directories(folder);
  const fs::path unsigned_core = folder / core_e2e::kDevCoreFile;
  testsupport::WriteWholeFile(unsigned_core, core);
  const fs::path keys = TVX_DEV_KEY_DIR;
  EXPECT_EQ(core_e2e::RunProgram(
                TVX_BUNDLE_PATH,
                {"sign", "--key-file", (keys / "dev_secret.key").string(), "--output-dir",
                 folder.string(), (keys / "dev_private.key").string(),
                 unsigned_core.string(), "d1"},
                folder),
            0);
  fs::remove(unsigned_core);
  return core;
}

// Freezes the client so that it starts nothing more, kills the core it runs
// (if any) and then the client itself: everything stops where it stood.
void PowerCut(e2e::ClientProcess& client) {
  client.Signal(SIGSTOP);
  for (const pid_t core : core_e2e::ChildrenOf(client.pid())) kill(core, SIGKILL);
  client.Signal(SIGKILL);
}

// Waits until the server has logged nothing new for a while, so that a
// request the killed client had fully sent is answered before the check.
void Settle(const project::ProjectServer& server) {
  size_t lines = server.LogLines().size();
  for (int quiet = 0, rounds = 0; quiet < 3 && rounds < 600; ++rounds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t now = server.LogLines().size();
    quiet = now == lines ? quiet + 1 : 0;
    lines = now;
  }
}

class Cycles {
 public:
  Cycles(e2e::Scratch& scratch, const project::ProjectServer& server,
         std::vector<std::string> genuineCores)
      : scratch_(scratch), server_(server), genuineCores_(std::move(genuineCores)) {}

  // The core is missing or one of the genuine ones, whole.
  bool CheckCore(const std::string& when) {
    const fs::path core = scratch_.work / core_e2e::kDevCoreFile;
    if (!fs::exists(core)) return true;
    const std::string bytes = testsupport::ReadWholeFile(core);
    const bool whole = std::find(genuineCores_.begin(), genuineCores_.end(), bytes) !=
                       genuineCores_.end();
    EXPECT_TRUE(whole) << "a core of " << bytes.size() << " bytes, not a genuine one, at "
                       << when;
    return whole;
  }

  // Checks the installation as a kill (or a stop) left it; false after the
  // first fault.
  bool CheckAfterStop(const std::string& when) {
    const fs::path file = scratch_.work / "queue.dat";
    if (!fs::exists(file)) {
      EXPECT_FALSE(queueSeen_) << "queue.dat vanished at " << when;
      return !queueSeen_;
    }
    queueSeen_ = true;
    const std::string bytes = testsupport::ReadWholeFile(file);
    const std::string fault = faults::QueueFault(bytes);
    EXPECT_EQ(fault, "") << when;
    if (!fault.empty()) return false;
    const QueueFile queue(bytes);
    for (uint32_t i = 0; i < 10; ++i) {
      if (queue.State(i) != core_e2e::kDone) continue;
      const std::string name = faults::UnitNameIn(core_e2e::KeptResult(scratch_, i));
      EXPECT_NE(name, "") << "DONE slot " << i << " without its results at " << when;
      if (name.empty()) return false;
      finished_.insert(name);
      // Taken by the server but not yet marked sent: the next upload of it
      // is a second return that only this kill or stop explains.
      if (Accepted().count(name) != 0) secondReturnsAllowed_.insert(name);
    }
    return ExpectNothingLost(when);
  }

  // Every unit ever seen finished is still DONE with its results or the
  // server has it.
  bool ExpectNothingLost(const std::string& when) {
    const std::set<std::string> accepted = Accepted();
    const std::set<std::string> held = DoneInQueue();
    bool whole = true;
    for (const std::string& name : finished_) {
      const bool kept = accepted.count(name) != 0 || held.count(name) != 0;
      EXPECT_TRUE(kept) << name << " lost at " << when;
      whole = whole && kept;
    }
    return whole;
  }

  // Names of the units whose results the server has taken: the result files
  // themselves, which carry their unit's name.
  std::set<std::string> Accepted() const {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(server_.resultsFolder(), error))
      names.insert(faults::UnitNameIn(entry.path()));
    return names;
  }

  std::set<std::string> DoneInQueue() const {
    std::set<std::string> names;
    const QueueFile queue = core_e2e::ReadQueue(scratch_);
    if (queue.bytes().size() != core_e2e::kQueueSize) return names;
    for (uint32_t i = 0; i < 10; ++i) {
      if (queue.State(i) == core_e2e::kDone)
        names.insert(faults::UnitNameIn(core_e2e::KeptResult(scratch_, i)));
    }
    return names;
  }

  // Every upload answer of the server: taken (400) once a unit, and a second
  // return (434) only for a unit that a kill left DONE after the server had
  // taken it.
  void ExpectEveryUploadAnswerExplained() const {
    std::map<std::string, int> taken;
    std::map<std::string, int> again;
    for (const std::string& line : server_.Lines({"role=upload"})) {
      const std::string code = faults::Field(line, "code");
      const std::string unit = "Development unit " + faults::Field(line, "unit");
      if (code == "444" && faults::Field(line, "forced") == "yes") {
        continue;  // refused on purpose, nothing kept
      } else if (code == "400") {
        ++taken[unit];
      } else if (code == "434") {
        ++again[unit];
      } else {
        ADD_FAILURE() << "unexpected upload answer: " << line;
      }
    }
    for (const auto& [unit, count] : taken) EXPECT_EQ(count, 1) << unit;
    for (const auto& [unit, count] : again) {
      EXPECT_EQ(secondReturnsAllowed_.count(unit), 1u) << unit << " returned twice\n"
                                                       << Uploads() << "client log:\n"
                                                       << scratch_.Log();
    }
    std::cout << "[ kills    ] uploads taken " << taken.size()
              << ", second returns after a kill " << again.size() << "\n";
  }

  std::string Uploads() const {
    std::string lines;
    for (const std::string& line : server_.Lines({"role=upload"})) lines += line + "\n";
    return lines;
  }

  size_t finishedSeen() const { return finished_.size(); }

 private:
  e2e::Scratch& scratch_;
  const project::ProjectServer& server_;
  const std::vector<std::string> genuineCores_;
  bool queueSeen_ = false;
  std::set<std::string> finished_;
  std::set<std::string> secondReturnsAllowed_;
};

TEST(KillE2eTest, KilledAtRandomMomentsTheClientLosesNoFinishedUnitAndGoesOn) {
  const uint64_t kills = EnvNumber("TVX_KILLS", 30);
  const uint64_t seed = EnvNumber("TVX_KILL_SEED", std::random_device{}());
  std::cout << "[ kills    ] " << kills << " kills, TVX_KILL_SEED=" << seed << "\n";
  std::cout << std::flush;
  std::mt19937_64 random(seed);
  // One kill in five falls into start-up (settings, queue load, the
  // benchmark); the others into the seconds after the benchmark, where the
  // autosend pass, fetches, core runs and uploads lie.
  std::uniform_int_distribution<int> inStartUp(0, 4);
  std::uniform_int_distribution<int> startUpMoment(0, 2500);
  std::uniform_int_distribution<int> workMoment(0, 3000);
  // In one run in three the server refuses uploads (444, a code the client
  // keeps its unit for), so that finished units pile up and later runs send
  // them, under the knife too.
  std::uniform_int_distribution<int> refusing(0, 2);
  // In one run in four the core is removed first; the kill falls into the
  // seconds after the download starts, where checking and unpacking lie.
  std::uniform_int_distribution<int> coreRemoved(0, 3);
  std::uniform_int_distribution<int> downloadMoment(0, 1500);

  e2e::Scratch scratch;
  const fs::path cores = scratch.root / "cores";
  const std::string bigCore = SignBigCore(cores);
  project::ProjectServer server(
      scratch.root / "server",
      {"--unit-steps=100", "--unit-pause=40", "--cores", cores.string()});
  ASSERT_TRUE(server.ready()) << server.Output();
  faults::InstallFor(scratch, server);
  // The same client, trusting the development key that signed the bundle.
  scratch.program = TVX4_DEVKEY_TEST_PATH;
  Cycles cycles(
      scratch, server,
      {testsupport::ReadWholeFile(scratch.work / core_e2e::kDevCoreFile), bigCore});
  int downloadKills = 0;

  const fs::path control = scratch.root / "server" / "control";
  for (uint64_t k = 1; k <= kills; ++k) {
    // A run that must download works on: a queue full of results the server
    // refuses would leave it nothing to download for.
    const bool download = coreRemoved(random) == 0;
    if (refusing(random) == 0 && !download) {
      testsupport::WriteWholeFile(control.string() + ".new", "upload-code=444\n");
      fs::rename(control.string() + ".new", control);
    } else {
      fs::remove(control);
    }
    if (download) fs::remove(scratch.work / core_e2e::kDevCoreFile);
    const bool hadQueue = fs::exists(scratch.work / "queue.dat");
    auto client = scratch.Start({"-verbosity", "9"});
    if (download) {
      EXPECT_TRUE(client->WaitForOutput("+ Downloading new core")) << client->Output();
      std::this_thread::sleep_for(std::chrono::milliseconds(downloadMoment(random)));
    } else if (inStartUp(random) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(startUpMoment(random)));
    } else {
      EXPECT_TRUE(client->WaitForOutput("The benchmark result is")) << client->Output();
      std::this_thread::sleep_for(std::chrono::milliseconds(workMoment(random)));
    }
    PowerCut(*client);
    const e2e::ClientResult run = client->Wait();
    Settle(server);
    EXPECT_FALSE(faults::SanitizerReport(run.errors)) << run.errors;
    if (hadQueue) {
      EXPECT_EQ(run.console.find("Could not open work queue"), std::string::npos)
          << "kill " << k << "\n"
          << run.console;
    }
    ASSERT_TRUE(cycles.CheckAfterStop("kill " + std::to_string(k)))
        << "seed " << seed << "\n"
        << run.console;
    ASSERT_TRUE(cycles.CheckCore("kill " + std::to_string(k))) << "seed " << seed << "\n"
                                                               << run.console;
    // Killed between the start of a download and the core's engagement.
    const size_t started = run.console.rfind("+ Downloading new core");
    if (started != std::string::npos &&
        run.console.find("+ Core successfully engaged", started) == std::string::npos) {
      ++downloadKills;
    }
  }

  // Left alone, the client returns more units; then everything left is sent.
  fs::remove(control);
  const size_t before = cycles.Accepted().size();
  auto client = scratch.Start({"-verbosity", "9"});
  EXPECT_TRUE(core_e2e::WaitFor([&] { return cycles.Accepted().size() >= before + 2; }))
      << client->Output();
  client->Signal(SIGTERM);
  const e2e::ClientResult last = client->Wait();
  EXPECT_EQ(last.status, 0) << last.errors;
  EXPECT_FALSE(faults::SanitizerReport(last.errors)) << last.errors;
  // The stop may come while an upload is answered, as a kill may.
  Settle(server);
  EXPECT_TRUE(cycles.CheckAfterStop("the stop"));
  EXPECT_TRUE(cycles.CheckCore("the stop"));
  const e2e::ClientResult send = scratch.Run({"-send", "all"});
  EXPECT_EQ(send.status, 0) << send.console;

  EXPECT_TRUE(cycles.ExpectNothingLost("the end"));
  EXPECT_TRUE(cycles.DoneInQueue().empty());
  cycles.ExpectEveryUploadAnswerExplained();
  // Temporaries of saves that a kill cut short stay behind; they are counted
  // here so that a run shows how many a crash leaves. Those of core installs
  // are gone: every start removes them, the last one too.
  size_t leftovers = 0;
  const std::string core = core_e2e::kDevCoreFile;
  for (const auto& entry : fs::recursive_directory_iterator(scratch.work)) {
    const std::string name = entry.path().filename().string();
    // "<file>.<six random characters>", such as "queue.dat.a1B2c3", but not
    // the core's signing record.
    if (name.size() > 7 && name.rfind('.') == name.size() - 7 &&
        name.substr(0, name.size() - 7).find('.') != std::string::npos &&
        name != core + ".signed") {
      ++leftovers;
      EXPECT_NE(name.rfind(core, 0), 0u) << name << " left behind";
    }
  }
  std::cout << "[ kills    ] temporaries left by cut saves " << leftovers << "\n";
  std::cout << "[ kills    ] kills during a core download or install " << downloadKills
            << "\n";
  std::cout << "[ kills    ] units seen finished at a kill " << cycles.finishedSeen()
            << ", results taken by the server " << cycles.Accepted().size() << "\n";
}

}  // namespace
