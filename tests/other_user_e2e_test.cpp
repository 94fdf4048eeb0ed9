// Another user of the machine against a running tvx4: names of the client's
// or its core's signal semaphores made ahead of them, and a "$TEMP/tvx"
// folder taken before the client made it. The client and its core run as an
// ordinary user (root could remove the other user's names and would never
// meet the fault); the names are made by root and handed to a third uid.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/core_e2e_support.h"

namespace {

namespace fs = std::filesystem;
using core_e2e::Unit;
using e2e::Scratch;

constexpr uid_t kClientUid = 47111;
constexpr uid_t kSquatterUid = 47112;
constexpr const char* kLastLine = "\nTarvex Client Shutdown.\n";
constexpr const char* kSuffixes[] = {"-SIGINT", "-SIGTERM"};

std::string SemaphoreName(pid_t pid, const char* suffix) {
  char name[64];
  snprintf(name, sizeof name, "/%016llX%s", static_cast<unsigned long long>(pid), suffix);
  return name;
}

std::string SemaphoreFile(const std::string& name) {
  return "/dev/shm/sem." + name.substr(1);
}

// The names of pid's semaphores, made ahead of it by kSquatterUid with mode,
// and removed again at the end of the test.
class Squat {
 public:
  void Take(pid_t pid, mode_t mode) {
    for (const char* suffix : kSuffixes) {
      const std::string name = SemaphoreName(pid, suffix);
      sem_unlink(name.c_str());
      sem_t* semaphore = sem_open(name.c_str(), O_CREAT | O_EXCL, mode, 0);
      if (semaphore == SEM_FAILED) {
        ADD_FAILURE() << "cannot make " << name;
        continue;
      }
      sem_close(semaphore);
      names_.push_back(name);
      const std::string file = SemaphoreFile(name);
      if (chown(file.c_str(), kSquatterUid, kSquatterUid) != 0 ||
          chmod(file.c_str(), mode) != 0)
        ADD_FAILURE() << "cannot hand " << file << " to the squatter";
    }
  }
  ~Squat() {
    for (const std::string& name : names_) sem_unlink(name.c_str());
  }

  // True while every name made is still the squatter's.
  bool StillTheSquattersOwn() const {
    for (const std::string& name : names_) {
      struct stat info;
      if (stat(SemaphoreFile(name).c_str(), &info) != 0 || info.st_uid != kSquatterUid)
        return false;
    }
    return !names_.empty();
  }

 private:
  std::vector<std::string> names_;
};

// Launches the scratch's client as kClientUid.
void RunAsClientUser(Scratch& scratch) {
  scratch.GiveTo(kClientUid, kClientUid);
  scratch.launch.asUser = true;
  scratch.launch.uid = kClientUid;
  scratch.launch.gid = kClientUid;
}

// Skips the test unless this process can run others as another user.
#define SKIP_UNLESS_ROOT()                                                  \
  if (geteuid() != 0) {                                                     \
    GTEST_SKIP() << "needs root to run the client as one user and to make " \
                    "names as another";                                     \
  }

// Waits for text; skips the test when the client could not be launched as
// the other user at all (a folder on the way to the build closed to others).
#define WAIT_OR_SKIP(client, text)                                                \
  if (!(client)->WaitForOutput(text)) {                                           \
    const e2e::ClientResult early = (client)->Wait();                             \
    if (early.status == e2e::kCannotLaunch) {                                     \
      GTEST_SKIP() << "uid " << kClientUid << " cannot run the client from here"; \
    }                                                                             \
    FAIL() << "no \"" << (text) << "\"\n" << early.console << early.errors;       \
  }

struct NamesCase {
  const char* what;
  int signal;
  mode_t mode;
  const char* logged;  // the handler's level-6 line
};

void PrintTo(const NamesCase& c, std::ostream* out) {
  *out << c.what;
}

class TakenClientNames : public testing::TestWithParam<NamesCase> {};

TEST_P(TakenClientNames, ClientKeepsRunningAndStopsInOrder) {
  SKIP_UNLESS_ROOT();
  const NamesCase c = GetParam();
  Scratch scratch;
  scratch.Install();
  RunAsClientUser(scratch);
  Squat squat;
  scratch.launch.prepare = [&](pid_t pid) { squat.Take(pid, c.mode); };

  auto client = scratch.Start({"-verbosity", "6"});
  WAIT_OR_SKIP(client,
               "Warning: Could not create this client's signal names (another "
               "user may hold them); it will still stop on SIGINT and SIGTERM\n");
  ASSERT_TRUE(client->WaitForOutput("- Preparing to get new work unit...\n"))
      << client->Output();
  ASSERT_TRUE(fs::exists(scratch.temp / "tvx" / "f3"));
  client->Signal(c.signal);
  const e2e::ClientResult result = client->Wait();

  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.errors, "");
  // The client thread goes on while the handler ends the process, so its
  // lines may come between the handler's and the last one.
  EXPECT_NE(result.console.find(c.logged), std::string::npos) << result.console;
  EXPECT_TRUE(result.console.ends_with(kLastLine)) << result.console;
  EXPECT_EQ(result.console.find("Signal registration failed"), std::string::npos);
  EXPECT_FALSE(fs::exists(scratch.temp / "tvx" / "f3"));
  EXPECT_TRUE(squat.StillTheSquattersOwn());
}

INSTANTIATE_TEST_SUITE_P(
    Squatters, TakenClientNames,
    testing::Values(NamesCase{"PrivateNamesThenSigterm", SIGTERM, 0600,
                              "] ***** Got an Activate signal (15) from OS\n"},
                    NamesCase{"OpenNamesThenSigint", SIGINT, 0666,
                              "] ***** Got a SIGTERM signal (2) from OS\n"}),
    [](const testing::TestParamInfo<NamesCase>& param) { return param.param.what; });

// The development core behind a gate: the script that the client starts as
// the core writes its process ID, waits for the test to open the gate, and
// then becomes the real core under the same ID. A confined core may run no
// program of the client's folder but its own, so the gate needs cores
// unconfined; the names, not the confinement, are under test here.
void InstallGatedCore(Scratch& scratch) {
  core_e2e::SwitchSandboxOff(scratch);
  fs::rename(scratch.work / core_e2e::kDevCoreFile, scratch.work / "devcore.bin");
  testsupport::WriteWholeFile(scratch.work / core_e2e::kDevCoreFile,
                              "#!/bin/sh\n"
                              "echo $$ > core-pid.new && mv core-pid.new core-pid\n"
                              "while [ ! -e core-go ]; do sleep 0.1; done\n"
                              "exec ./devcore.bin \"$@\"\n");
  fs::permissions(scratch.work / core_e2e::kDevCoreFile, fs::perms::owner_all);
}

// Waits for the gated core, takes its names and lets it go on; its id.
pid_t OpenGateAfterSquatting(Scratch& scratch, Squat* squat) {
  const fs::path pidFile = scratch.work / "core-pid";
  if (!core_e2e::WaitFor([&] { return fs::exists(pidFile); })) return -1;
  const pid_t core = static_cast<pid_t>(std::stol(testsupport::ReadWholeFile(pidFile)));
  squat->Take(core, 0600);
  testsupport::WriteWholeFile(scratch.work / "core-go", "");
  return core;
}

constexpr const char* kCoreWarning =
    "Warning: the stop signal names cannot be created (another user may hold them); "
    "stopping on real signals only";

TEST(TakenCoreNames, PassedDeadlineStillStopsTheCore) {
  SKIP_UNLESS_ROOT();
  Scratch scratch;
  core_e2e::InstallClient(scratch);
  InstallGatedCore(scratch);
  Unit unit;
  unit.payload.totalSteps = 4000;  // 400 blocks, half a second apart
  unit.payload.pauseMs = 500;
  unit.deadline = core_e2e::Now2000() + 8;
  core_e2e::PlaceUnits(scratch, {unit});
  RunAsClientUser(scratch);

  auto client = scratch.Start({});
  WAIT_OR_SKIP(client, "Working on Unit 00");
  Squat squat;
  ASSERT_GT(OpenGateAfterSquatting(scratch, &squat), 0);
  ASSERT_TRUE(
      client->WaitForOutput("Going to interrupt core and move on to next unit...\n"))
      << client->Output();
  ASSERT_TRUE(client->WaitForOutput("- Preparing to get new work unit...\n"))
      << client->Output();
  client->Signal(SIGTERM);
  const e2e::ClientResult result = client->Wait();
  EXPECT_EQ(result.status, 0) << result.errors;

  EXPECT_NE(result.console.find(kCoreWarning), std::string::npos) << result.console;
  EXPECT_NE(result.console.find("Stop requested: stopping at step"), std::string::npos)
      << result.console;
  EXPECT_NE(result.console.find("CoreStatus = 66 (102)\n"), std::string::npos)
      << result.console;
  EXPECT_EQ(core_e2e::ReadQueue(scratch).State(0), core_e2e::kEmpty);
  EXPECT_TRUE(squat.StillTheSquattersOwn());
}

TEST(TakenCoreNames, ShutdownStillStopsTheCore) {
  SKIP_UNLESS_ROOT();
  Scratch scratch;
  core_e2e::InstallClient(scratch);
  InstallGatedCore(scratch);
  Unit unit;
  unit.payload.totalSteps = 100000;
  unit.payload.pauseMs = 200;
  core_e2e::PlaceUnits(scratch, {unit});
  RunAsClientUser(scratch);

  auto client = scratch.Start({});
  WAIT_OR_SKIP(client, "Working on Unit 00");
  Squat squat;
  const pid_t core = OpenGateAfterSquatting(scratch, &squat);
  ASSERT_GT(core, 0);
  ASSERT_TRUE(client->WaitForOutput("Finished 20 of 100000 steps")) << client->Output();
  client->Signal(SIGTERM);
  const e2e::ClientResult result = client->Wait();
  EXPECT_EQ(result.status, 0) << result.errors;
  EXPECT_TRUE(result.console.ends_with(kLastLine)) << result.console;

  // Told at once, not found out through the client's absence.
  EXPECT_TRUE(core_e2e::WaitFor([&] { return core_e2e::Ended(core); }));
  const std::string coreLog =
      testsupport::ReadWholeFile(core_e2e::UnitFile(scratch, "logfile", 0, ".txt"));
  EXPECT_NE(coreLog.find(kCoreWarning), std::string::npos) << coreLog;
  EXPECT_NE(coreLog.find("Stop requested: stopping at step"), std::string::npos)
      << coreLog;
  EXPECT_TRUE(fs::exists(core_e2e::UnitFile(scratch, "checkpoint", 0)));
  EXPECT_TRUE(squat.StillTheSquattersOwn());
}

// "$TEMP/tvx" made by another user before either client: both keep their
// markers in the folder of their own, and the second one meets the first.
TEST(TakenMarkerFolder, SecondClientWithTheSameMachineIdStillSeesTheFirst) {
  SKIP_UNLESS_ROOT();
  Scratch first;
  first.Install();
  const fs::path taken = first.temp / "tvx";
  fs::create_directories(taken);
  fs::permissions(taken, fs::perms::owner_all);
  ASSERT_EQ(chown(taken.c_str(), kSquatterUid, kSquatterUid), 0);
  const fs::path own = first.temp / ("tvx-" + std::to_string(geteuid()));

  auto running = first.Start({"-verbosity", "6"});
  ASSERT_TRUE(running->WaitForOutput(e2e::kBenchmarking)) << running->Output();
  EXPECT_NE(running->Output().find("Warning: " + taken.string() +
                                   " is not a private folder of this user; the "
                                   "instance marker is kept in " +
                                   own.string() + "\n"),
            std::string::npos)
      << running->Output();
  ASSERT_TRUE(fs::exists(own / "f3"));

  Scratch second;
  second.Install();
  second.temp = first.temp;
  const e2e::ClientResult conflict = second.Run({});
  EXPECT_EQ(conflict.status, 1) << conflict.console;
  EXPECT_NE(conflict.console.find("\nProcess " + std::to_string(running->pid()) +
                                  " is currently running and may also be a client "
                                  "with Mach. ID 3.\n"),
            std::string::npos)
      << conflict.console;

  running->Signal(SIGTERM);
  EXPECT_EQ(running->Wait().status, 0);
  EXPECT_TRUE(fs::is_empty(taken));
}

// Both "$TEMP/tvx" and "$TEMP/tvx-<uid>" made by another user: there is no
// marker at all, yet a second client in the same folder is still refused,
// as a second client always was, and the first one works on undisturbed.
TEST(TakenMarkerFolder, BothFoldersTakenStillKeepASecondClientOutOfTheFolder) {
  SKIP_UNLESS_ROOT();
  Scratch scratch;
  scratch.Install();
  const fs::path taken = scratch.temp / "tvx";
  const fs::path own = scratch.temp / ("tvx-" + std::to_string(geteuid()));
  for (const fs::path& folder : {taken, own}) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    ASSERT_EQ(chown(folder.c_str(), kSquatterUid, kSquatterUid), 0);
  }

  auto running = scratch.Start({"-verbosity", "6"});
  ASSERT_TRUE(running->WaitForOutput(e2e::kBenchmarking)) << running->Output();
  EXPECT_NE(running->Output().find("there is no instance check\n"), std::string::npos)
      << running->Output();
  const std::string queue = testsupport::ReadWholeFile(scratch.work / "queue.dat");

  const e2e::ClientResult second = scratch.Run({"-queueinfo"});
  EXPECT_EQ(second.status, 1) << second.console;
  EXPECT_NE(second.console.find("\nA potential conflict was detected:\n\nProcess " +
                                std::to_string(running->pid()) +
                                " is currently running and may also be a client "
                                "with Mach. ID 3.\n"),
            std::string::npos)
      << second.console;
  EXPECT_EQ(second.console.find("Loaded queue successfully."), std::string::npos)
      << second.console;
  EXPECT_EQ(testsupport::ReadWholeFile(scratch.work / "queue.dat"), queue);

  running->Signal(SIGTERM);
  EXPECT_EQ(running->Wait().status, 0);
  EXPECT_TRUE(fs::is_empty(taken));
  EXPECT_TRUE(fs::is_empty(own));
}

}  // namespace
