// RunCore and UnitCleanup with a stand-in core (core_probe_testprog) that
// reports how it was started and plays the core's part as each test asks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cores/cores_internal.h"
#include "facts/options.h"
#include "facts/settings.h"
#include "output/log.h"
#include "output/log_test_support.h"
#include "queue/queue.h"
#include "testsupport/files.h"
#include "testsupport/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kProbe = TVX_TESTPROG_DIR "/core_probe_testprog";
constexpr const char* kCore = "TvxCore_7.exe";

using testsupport::ReadWholeFile;
using testsupport::WriteWholeFile;

// The lines of the probe's report that begin with key, without the key.
std::vector<std::string> Reported(const std::string& report, const std::string& key) {
  std::vector<std::string> values;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + " ", 0) == 0) values.push_back(line.substr(key.size() + 1));
  }
  return values;
}

// Whether done() came true within a bound generous enough for any load.
template <typename Done>
bool WaitUntil(Done done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

bool Holds(const fs::path& path, const std::string& text) {
  return ReadWholeFile(path).find(text) != std::string::npos;
}

// A scratch directory with "work/" and the probe as core 7, made current for
// the test; the queue is a fresh one of the test's own.
class RunCoreTest : public testsupport::ScratchFolderTest {
 protected:
  void SetUp() override {
    fs::create_directories("work");
    fs::copy_file(kProbe, kCore);
    queue_ = {};
    queue_.version = QUEUE_VERSION;
    ClientQueue = &queue_;
    for (const char* name :
         {"PROBE_EXIT", "PROBE_LOG", "PROBE_PROGRESS", "PROBE_HOLD", "PROBE_DEAF"}) {
      unsetenv(name);
    }
  }
  void TearDown() override {
    ClientQueue = nullptr;
    LogVerbosity = 3;
  }

  // Runs the probe as a normal run for unit 03 and returns what it logged.
  std::string RunCaptured(int* code, bool cleanup = false) {
    return log_test::CaptureLog([&] { *code = RunCore(kCore, "work/", "03", cleanup); });
  }

  std::string Report() const { return ReadWholeFile(scratch_ / "work" / "probe_03.txt"); }

  // Unit 03 is the current, active one, and its deadline passes a second
  // from now.
  void ActiveUnitDueInASecond() {
    QueueSlot& slot = queue_.slots[3];
    queue_.currentSlot = 3;
    slot.state = ACTIVE;
    slot.hasDeadline = 1;
    TimeNow(&slot.deadlineTime);
    slot.deadlineTime = TimeAddSeconds(slot.deadlineTime, 1);
    DeadlineInterrupt = false;
  }

  WorkQueue queue_;
};

TEST_F(RunCoreTest, StartsTheCoreDirectlyAtTheLowestPriorityInASessionOfItsOwn) {
  // Opened without close-on-exec, as a careless library might.
  const int stray = open("/dev/zero", O_RDONLY);
  ASSERT_GE(stray, 0);
  setenv("PROBE_EXIT", "100", 1);
  int code = 0;
  RunCaptured(&code);
  close(stray);
  EXPECT_EQ(code, FINISHED_UNIT);

  const std::string report = Report();
  const std::vector<std::string> expected = {
      kCore,      "-dir",      "work/",
      "-suffix",  "03",        "-checkpoint",
      "15",       "-lifeline", std::to_string(getpid()),
      "-version", "400"};
  EXPECT_EQ(Reported(report, "arg"), expected);
  EXPECT_EQ(Reported(report, "nice"), std::vector<std::string>{"19"});
  EXPECT_EQ(Reported(report, "idle"), std::vector<std::string>{"1"});
  EXPECT_EQ(Reported(report, "leader"), std::vector<std::string>{"1"});
  EXPECT_EQ(Reported(report, "fd"),
            (std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"}));
  errno = 0;
  EXPECT_EQ(getpriority(PRIO_PROCESS, 0), 0) << "the client's own priority is untouched";
}

TEST_F(RunCoreTest, PublishesTheRunningCoreOnlyDuringANormalRun) {
  setenv("PROBE_LOG", "first|second\n", 1);
  std::atomic<bool> seenRunning{false};
  std::atomic<uint64_t> seenPid{0};
  std::thread watcher([&] {
    for (int i = 0; i < 100 && !seenRunning; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (coreRunning.load()) {
        seenPid = CoreProcessId.load();
        seenRunning = true;
      }
    }
  });
  int code = 0;
  RunCaptured(&code);
  watcher.join();
  EXPECT_TRUE(seenRunning.load());
  EXPECT_EQ(std::to_string(seenPid.load()), Reported(Report(), "pid").at(0));
  EXPECT_FALSE(coreRunning.load());

  // A clean-up run leaves the published core alone.
  CoreProcessId = 4242;
  RunCaptured(&code, true);
  EXPECT_FALSE(coreRunning.load());
  EXPECT_EQ(CoreProcessId.load(), 4242u);
}

struct ExitCase {
  const char* probeExit;
  int expected;
};

class RunCoreExit : public RunCoreTest, public testing::WithParamInterface<ExitCase> {};

TEST_P(RunCoreExit, TurnsTheProcessEndIntoTheLoopsCode) {
  setenv("PROBE_EXIT", GetParam().probeExit, 1);
  int code = 0;
  const std::string out = RunCaptured(&code);
  EXPECT_EQ(code, GetParam().expected);
  const bool killed = std::string(GetParam().probeExit) == "kill";
  EXPECT_EQ(out.find("- The core was ended by signal 9\n") != std::string::npos, killed)
      << out;
}

INSTANTIATE_TEST_SUITE_P(Codes, RunCoreExit,
                         testing::Values(ExitCase{"0", START_FAILED}, ExitCase{"7", 7},
                                         ExitCase{"101", SPECIAL_EXIT},
                                         ExitCase{"114", RETURN_RESULT},
                                         ExitCase{"kill", START_FAILED}));

TEST_F(RunCoreTest, ACoreThatCannotStartCountsAsAStartFailure) {
  fs::remove(kCore);
  EXPECT_EQ(RunCore(kCore, "work/", "03", false), START_FAILED);
  fs::create_directory(kCore);  // not a program
  EXPECT_EQ(RunCore(kCore, "work/", "03", false), START_FAILED);
}

TEST_F(RunCoreTest, CopiesTheCoreLogLineByLineAndNeverSplitsALineBeingWritten) {
  // "beta" is half written when the first half ends; the last line has no
  // line feed at all.
  setenv("PROBE_LOG", "alpha\nbe|ta\ngamma", 1);
  int code = 0;
  const std::string out = RunCaptured(&code);
  const size_t alpha = out.find("] alpha\n");
  const size_t beta = out.find("] beta\n");
  const size_t gamma = out.find("] gamma");
  EXPECT_NE(alpha, std::string::npos) << out;
  EXPECT_NE(beta, std::string::npos) << out;
  EXPECT_NE(gamma, std::string::npos) << out;
  EXPECT_LT(alpha, beta);
  EXPECT_LT(beta, gamma);
  EXPECT_EQ(out.find("] be\n"), std::string::npos) << out;
  const std::string working = "Working on Unit 03 [";
  EXPECT_NE(out.find(working), std::string::npos) << out;
  EXPECT_NE(out.find("+ Working ...\n"), std::string::npos) << out;
}

struct ProgressLineCase {
  const char* log;
  bool pageWritten;
};

class ProgressLine : public RunCoreTest,
                     public testing::WithParamInterface<ProgressLineCase> {};

TEST_P(ProgressLine, RefreshesTheProgressPageOnlyForLinesThatBeginWithTheMarks) {
  QueueSlot& slot = queue_.slots[3];
  queue_.currentSlot = 3;
  slot.state = ACTIVE;
  slot.receivedTime = TimeFromUnixSeconds(1700000000);  // November 14 22:13:20
  setenv("PROBE_PROGRESS", "villin,10,5", 1);
  setenv("PROBE_LOG", GetParam().log, 1);
  int code = 0;
  RunCaptured(&code);
  if (GetParam().pageWritten) {
    EXPECT_EQ(ReadWholeFile(PROGRESS_PAGE_NAME),
              "Current Work Unit\n-----------------\nName: villin\n"
              "Download time: November 14 22:13:20\nProgress: 50%  [|||||_____]\n");
  } else {
    EXPECT_FALSE(fs::exists(PROGRESS_PAGE_NAME));
  }
}

INSTANTIATE_TEST_SUITE_P(Marks, ProgressLine,
                         testing::Values(ProgressLineCase{"Finished 5 of 10\n", true},
                                         ProgressLineCase{"Writing local files\n", true},
                                         ProgressLineCase{"Step 5 Finished\n", false},
                                         ProgressLineCase{" Finished 5 of 10\n", false}));

TEST_F(RunCoreTest, ThePartnerEditionAlsoPublishesNameAndRoundedPercentInTheRegistry) {
  const fs::path registry = scratch_ / "registry";
  setenv("TVX_REGISTRY_USER", registry.c_str(), 1);
  ClientSubtype = CLIENT_SUBTYPE_PARTNER;
  queue_.currentSlot = 3;
  queue_.slots[3].state = ACTIVE;
  setenv("PROBE_PROGRESS", "villin,3,2", 1);
  setenv("PROBE_LOG", "Finished 2 of 3\n", 1);
  int code = 0;
  RunCaptured(&code);
  ClientSubtype = CLIENT_SUBTYPE_CONSOLE;
  unsetenv("TVX_REGISTRY_USER");
  const fs::path key = registry / "Software" / "Vantor" / "DeRudezo";
  EXPECT_EQ(ReadWholeFile(key / "ProteinName.sz"), "villin");
  EXPECT_EQ(ReadWholeFile(key / "PercentComplete.sz"), "67");  // the page cuts: 66
  EXPECT_NE(ReadWholeFile(PROGRESS_PAGE_NAME).find("Progress: 66%"), std::string::npos);
}

struct DeadlineCase {
  const char* name;
  uint32_t state;
  bool honoured;
  bool stops;
};

class PassedDeadline : public RunCoreTest,
                       public testing::WithParamInterface<DeadlineCase> {};

TEST_P(PassedDeadline, StopsTheRunningCoreOnlyForTheActiveUnitWhenDeadlinesCount) {
  QueueSlot& slot = queue_.slots[3];
  queue_.currentSlot = 3;
  slot.state = GetParam().state;
  slot.hasDeadline = 1;
  slot.deadlineTime = TimeFromUnixSeconds(1000000000);  // long past
  Settings.deadlinesHonoured = GetParam().honoured;
  DeadlineInterrupt = false;
  setenv("PROBE_PROGRESS", "villin,10,10", 1);
  setenv("PROBE_LOG", "Finished\n", 1);
  // The probe listens on no stop semaphore, so the stop reaches it as the
  // real SIGINT, which ends it. Where it is to be stopped it is held until
  // then, so that it cannot end first; otherwise it ends in its own time.
  const std::string never = (scratch_ / "never").string();
  if (GetParam().stops) setenv("PROBE_HOLD", never.c_str(), 1);
  int code = 0;
  const std::string out = RunCaptured(&code);
  Settings.deadlinesHonoured = true;
  EXPECT_EQ(code, GetParam().stops ? START_FAILED : FINISHED_UNIT);
  EXPECT_EQ(out.find("- The core was ended by signal 2\n") != std::string::npos,
            GetParam().stops)
      << out;
  EXPECT_EQ(DeadlineInterrupt.exchange(false), GetParam().stops);
  const std::string notice =
      "Unit 3's deadline (September 9 01:46) has passed.\n"
      "Going to interrupt core and move on to next unit...\n";
  EXPECT_EQ(log_test::WithoutStamps(out).find(notice) != std::string::npos,
            GetParam().stops)
      << out;
  // A stopped core's page is not refreshed; otherwise it shows the due time.
  EXPECT_EQ(fs::exists(PROGRESS_PAGE_NAME), !GetParam().stops);
  if (!GetParam().stops) {
    EXPECT_NE(
        ReadWholeFile(PROGRESS_PAGE_NAME).find("\nDue time: September 9 01:46:40\n"),
        std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PassedDeadline,
                         testing::Values(DeadlineCase{"Active", ACTIVE, true, true},
                                         DeadlineCase{"Ready", READY, true, false},
                                         DeadlineCase{"Ignored", ACTIVE, false, false}),
                         [](const auto& param) { return std::string(param.param.name); });

// A normal run on another thread, with the client's log open, whose core
// holds until the test releases it: whatever reached the client meanwhile
// came while the core still ran.
class HeldRunTest : public RunCoreTest {
 protected:
  void Start() {
    setenv("PROBE_HOLD", (scratch_ / "release").c_str(), 1);
    OpenLog();
    run_ = std::thread([this] { code_ = RunCore(kCore, "work/", "03", false); });
  }
  int Release() {
    WriteWholeFile(scratch_ / "release", "\n");
    run_.join();
    CloseLog();
    return code_;
  }

  std::thread run_;
  int code_ = 0;
};

class FollowedLog : public HeldRunTest,
                    public testing::WithParamInterface<CoreFollowMode> {
 protected:
  void TearDown() override {
    CoreFollow = CORE_FOLLOW_AUTO;
    HeldRunTest::TearDown();
  }
};

// With events only the thread never wakes by itself, so a line that arrives
// was brought by inotify; the polling fall-back must bring it as well.
TEST_P(FollowedLog, BringsALogLineToTheClientLogAndTheProgressPageWhileTheCoreRuns) {
  if (GetParam() == CORE_FOLLOW_EVENTS) {
    const int probe = inotify_init1(IN_CLOEXEC);
    if (probe < 0) GTEST_SKIP() << "inotify cannot be had here";
    close(probe);
  }
  CoreFollow = GetParam();
  queue_.currentSlot = 3;
  queue_.slots[3].state = ACTIVE;
  queue_.slots[3].receivedTime = TimeFromUnixSeconds(1700000000);
  setenv("PROBE_PROGRESS", "villin,10,5", 1);
  // The second line comes once the thread follows the open log.
  setenv("PROBE_LOG", "Started\n|Finished 5 of 10\n", 1);
  Start();
  const bool arrived = WaitUntil([] {
    return Holds(LOG_FILE_NAME, "] Finished 5 of 10\r\n") &&
           Holds(PROGRESS_PAGE_NAME, "Progress: 50%");
  });
  EXPECT_EQ(Release(), FINISHED_UNIT);
  EXPECT_TRUE(arrived) << ReadWholeFile(LOG_FILE_NAME);
  EXPECT_EQ(ReadWholeFile(PROGRESS_PAGE_NAME),
            "Current Work Unit\n-----------------\nName: villin\n"
            "Download time: November 14 22:13:20\nProgress: 50%  [|||||_____]\n");
}

INSTANTIATE_TEST_SUITE_P(Modes, FollowedLog,
                         testing::Values(CORE_FOLLOW_EVENTS, CORE_FOLLOW_POLLING),
                         [](const auto& param) {
                           return std::string(param.param == CORE_FOLLOW_EVENTS
                                                  ? "Inotify"
                                                  : "PollingFallBack");
                         });

TEST_F(HeldRunTest, ACoreThatWritesNothingIsStillStoppedWhenItsDeadlinePasses) {
  ActiveUnitDueInASecond();
  Start();
  // The probe has no stop semaphore: it is told, and holds on regardless.
  const bool stopped = WaitUntil([] { return DeadlineInterrupt.load(); });
  Release();
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(
      Holds(LOG_FILE_NAME, "Going to interrupt core and move on to next unit...\r\n"))
      << ReadWholeFile(LOG_FILE_NAME);
  DeadlineInterrupt = false;
}

// A core that hears no stop and ignores SIGTERM is killed, with the child it
// started, and the run ends as one stopped for its deadline. The test
// process adopts the orphaned child, so it can tell how that ended.
TEST_F(RunCoreTest, ACoreThatIgnoresEveryStopIsKilledWithWhatItStartedAndTheRunEnds) {
  const CoreStopWaits saved = CoreStopTimes;
  CoreStopTimes.term = std::chrono::milliseconds(200);
  CoreStopTimes.kill = std::chrono::milliseconds(200);
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ActiveUnitDueInASecond();
  setenv("PROBE_DEAF", "1", 1);
  int code = 0;
  const std::string out = log_test::WithoutStamps(RunCaptured(&code));
  CoreStopTimes = saved;

  EXPECT_EQ(code, INTERRUPTED);
  EXPECT_TRUE(DeadlineInterrupt.exchange(false));
  size_t at = 0;
  for (const char* line :
       {"Going to interrupt core and move on to next unit...\n",
        "- The core has not stopped a minute after it was asked; sending it SIGTERM\n",
        "- The core has not ended 0 s after SIGTERM; killing it and all it started\n",
        "- The core was ended by signal 9\n"}) {
    at = out.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << out;
  }
  const std::vector<std::string> child = Reported(Report(), "child");
  ASSERT_EQ(child.size(), 1u) << Report();
  int status = 0;
  ASSERT_EQ(waitpid(std::stoi(child[0]), &status, 0), std::stoi(child[0]));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_FALSE(coreRunning.load());
}

class UnitCleanupTest : public RunCoreTest {
 protected:
  void PlaceUnit(uint32_t position) {
    queue_.slots[position].state = DONE;
    WorkHeaderSet32(&queue_.slots[position], WORK_HEADER_CORE_NUMBER, 7);
    WriteWholeFile(scratch_ / "work" / "logfile_03.txt", "old log\n");
  }
  std::string Cleanup(uint32_t position, int* status) {
    LogVerbosity = 6;
    return log_test::CaptureLog([&] { *status = UnitCleanup(position); });
  }
};

TEST_F(UnitCleanupTest, ConfirmedCleanupFreesTheSlotAndRemovesTheCoreLog) {
  PlaceUnit(3);
  setenv("PROBE_EXIT", "101", 1);
  int status = -1;
  const std::string out = Cleanup(3, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(queue_.slots[3].state, EMPTY);
  EXPECT_FALSE(fs::exists("work/logfile_03.txt"));
  const std::vector<std::string> args = Reported(Report(), "arg");
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[5], "-cleanup");
  EXPECT_EQ(args.back(), "400");
  EXPECT_EQ(out.find("Working on Unit"), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(QUEUE_FILE_NAME));
}

struct CleanupFailure {
  const char* name;
  bool corePresent;
  const char* message;
};

class UnitCleanupFailure : public UnitCleanupTest,
                           public testing::WithParamInterface<CleanupFailure> {};

TEST_P(UnitCleanupFailure, StillFreesTheSlotAndSaysWhy) {
  PlaceUnit(3);
  if (!GetParam().corePresent) fs::remove(kCore);
  setenv("PROBE_EXIT", "100", 1);
  int status = 0;
  const std::string out = Cleanup(3, &status);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(queue_.slots[3].state, EMPTY);
  EXPECT_NE(
      out.find(std::string("- Warning: Could not delete all work unit files (3): ") +
               GetParam().message + "\n"),
      std::string::npos)
      << out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnitCleanupFailure,
    testing::Values(CleanupFailure{"OtherCode", true, "Core returned invalid code"},
                    CleanupFailure{"CoreAbsent", false, "Core file absent"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(UnitCleanupTest, RefusesAPositionOutsideTheQueue) {
  int status = 0;
  Cleanup(QUEUE_SLOT_COUNT, &status);
  EXPECT_EQ(status, -1);
  ClientQueue = nullptr;
  EXPECT_EQ(UnitCleanup(0), -1);
}

}  // namespace
