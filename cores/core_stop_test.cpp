// Stopping a core that does not stop: the follow-up of a deadline stop, and
// the stop at shutdown; how the stop reaches a core that listens on its
// semaphore and one that does not; and the pause, which holds a core and
// lets it go to stop. The "cores" are forked children, and the kernel's
// account of how they ended (waitpid) tells which signal came. Cores that
// must be killed lead a session with a child of their own, which has to
// die with them; the test process is their subreaper, so it can tell.
#include <gtest/gtest.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "cores/cores_internal.h"
#include "output/log.h"
#include "output/log_test_support.h"
#include "runtime/process.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How a stand-in core answers the stops.
enum class Answer {
  kNothing,    // deaf to the stop (ignores the real SIGINT); SIGTERM ends it
  kSigterm,    // ignores the real SIGINT and SIGTERM, as its whole group does
  kRealStop,   // ends with INTERRUPTED on the real SIGINT, as a script core
  kSemaphore,  // ends with INTERRUPTED when its semaphore carries the stop,
               // and is ended by the real SIGINT, as a core built on the
               // runtime that does not bridge real signals
};

// The core and the child it started, in a session of their own.
struct Core {
  pid_t pid = -1;
  pid_t child = -1;
};

// The stand-in's handler of the stop its semaphore carries; it removes its
// own semaphores, as a core's orderly end does.
void EndOnSemaphoreStop(int) {
  for (const char* suffix : {"-SIGINT", "-SIGTERM"}) {
    char name[64];
    std::snprintf(name, sizeof name, "/%016llX%s",
                  static_cast<unsigned long long>(getpid()), suffix);
    sem_unlink(name);
  }
  _exit(INTERRUPTED);
}

[[noreturn]] void PlayCore(Answer answer, int report) {
  setsid();
  if (answer == Answer::kSigterm) signal(SIGTERM, SIG_IGN);
  if (answer == Answer::kSigterm || answer == Answer::kNothing) signal(SIGINT, SIG_IGN);
  if (answer == Answer::kSemaphore && SignalHandlerSet(2, EndOnSemaphoreStop) != 0)
    _exit(1);
  if (answer == Answer::kRealStop) {
    struct sigaction stop = {};
    stop.sa_handler = [](int) { _exit(INTERRUPTED); };
    sigaction(SIGINT, &stop, nullptr);
  }
  const pid_t child = fork();
  if (child == 0) {
    for (;;) pause();
  }
  [[maybe_unused]] const ssize_t sent = write(report, &child, sizeof child);
  for (;;) pause();
}

Core StartCore(Answer answer) {
  int ends[2];
  if (pipe(ends) != 0) return {};
  Core core;
  core.pid = fork();
  if (core.pid == 0) PlayCore(answer, ends[1]);
  close(ends[1]);
  if (read(ends[0], &core.child, sizeof core.child) != sizeof core.child) core.child = -1;
  close(ends[0]);
  return core;
}

// How the process ended: the signal, or 1000 + its exit status.
int Reap(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFSIGNALED(status) ? WTERMSIG(status) : 1000 + WEXITSTATUS(status);
}

void KillAndReap(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

class CoreStopTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

  void SetUp() override { saved_ = CoreStopTimes; }

  void TearDown() override {
    CorePauseSet(false);
    CoreStopTimes = saved_;
    coreRunning.store(false);
    CoreProcessId.store(0);
  }

  static std::string FollowUpCaptured(Clock::time_point now) {
    return log_test::CaptureLog([&] { CoreStopFollowUp(now); });
  }

  CoreStopWaits saved_{};
};

// A core without a child, deaf to the stop, for the follow-up's timing. It
// ignores SIGINT from its first moment on (the disposition is inherited).
pid_t ForkCore() {
  struct sigaction ignore = {};
  struct sigaction saved = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &saved);
  const pid_t pid = fork();
  if (pid == 0) {
    for (;;) pause();
  }
  sigaction(SIGINT, &saved, nullptr);
  return pid;
}

// The state letter of pid in /proc: 'T' while stopped.
char StateOf(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) return '?';
  char line[512] = "";
  const bool read = std::fgets(line, sizeof line, file) != nullptr;
  std::fclose(file);
  const char* close = read ? std::strrchr(line, ')') : nullptr;
  return close != nullptr && close[1] == ' ' ? close[2] : '?';
}

// Waits up to a few seconds for pid to be in state (or, with !in, out of it).
bool AwaitState(pid_t pid, char state, bool in = true) {
  for (int i = 0; i < 500; ++i) {
    if ((StateOf(pid) == state) == in) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

TEST_F(CoreStopTest, UnansweredStopIsFollowedByTheRealSigtermAfterTheGrace) {
  const pid_t core = ForkCore();
  ASSERT_GT(core, 0);
  CorePublish(core);
  const Clock::time_point before = Clock::now();
  CoreStopForDeadline();
  const Clock::time_point after = Clock::now();

  EXPECT_EQ(FollowUpCaptured(after), "");
  EXPECT_EQ(FollowUpCaptured(before + CoreStopTimes.term - std::chrono::seconds(1)), "");
  EXPECT_EQ(ProcessSignal(core, 0), 0) << "stopped before the grace was over";

  const std::string out = FollowUpCaptured(after + CoreStopTimes.term);
  EXPECT_NE(out.find("- The core has not stopped a minute after it was asked; sending "
                     "it SIGTERM\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(Reap(core), SIGTERM);
}

// A core that ignores SIGTERM as well is killed a grace after it, with the
// child it started, and the kill is not repeated.
TEST_F(CoreStopTest, ACoreThatIgnoresSigtermIsKilledWithItsGroup) {
  const Core core = StartCore(Answer::kSigterm);
  ASSERT_GT(core.pid, 0);
  ASSERT_GT(core.child, 0);
  CorePublish(core.pid);
  CoreStopForDeadline();
  const Clock::time_point termAt = Clock::now() + CoreStopTimes.term;
  FollowUpCaptured(termAt);

  Clock::time_point due;
  ASSERT_TRUE(CoreStopFollowUpDue(&due));
  EXPECT_EQ(due, termAt + CoreStopTimes.kill) << "the kill grace runs from the SIGTERM";
  EXPECT_EQ(FollowUpCaptured(due - milliseconds(1)), "");
  EXPECT_EQ(ProcessSignal(core.pid, 0), 0) << "SIGTERM is ignored";

  const std::string out = log_test::WithoutStamps(FollowUpCaptured(due));
  EXPECT_EQ(out,
            "- The core has not ended 10 s after SIGTERM; killing it and all it "
            "started\n");
  EXPECT_EQ(Reap(core.pid), SIGKILL);
  EXPECT_EQ(Reap(core.child), SIGKILL);
  EXPECT_FALSE(CoreStopFollowUpDue(&due));
  EXPECT_TRUE(CoreUnpublish(core.pid)) << "the client killed it";
  EXPECT_FALSE(CoreUnpublish(core.pid)) << "told once";
}

// The moment the output thread sets its timer for: a grace after the ask,
// while the asked core runs.
TEST_F(CoreStopTest, TheFollowUpFallsDueAGraceAfterTheAsk) {
  const pid_t core = ForkCore();
  ASSERT_GT(core, 0);
  CorePublish(core);
  Clock::time_point due;
  EXPECT_FALSE(CoreStopFollowUpDue(&due)) << "nothing asked of this core yet";
  const Clock::time_point before = Clock::now();
  CoreStopForDeadline();
  const Clock::time_point after = Clock::now();
  ASSERT_TRUE(CoreStopFollowUpDue(&due));
  EXPECT_GE(due, before + CoreStopTimes.term);
  EXPECT_LE(due, after + CoreStopTimes.term);
  FollowUpCaptured(due);
  EXPECT_EQ(Reap(core), SIGTERM);
}

// A core that keeps reporting is asked again and again; the grace still runs
// from the first ask.
TEST_F(CoreStopTest, GraceRunsFromTheFirstAsk) {
  const pid_t core = ForkCore();
  ASSERT_GT(core, 0);
  CorePublish(core);
  CoreStopForDeadline();
  const Clock::time_point firstAskDone = Clock::now();
  std::this_thread::sleep_for(milliseconds(50));
  CoreStopForDeadline();

  FollowUpCaptured(firstAskDone + CoreStopTimes.term);
  EXPECT_EQ(Reap(core), SIGTERM);
}

// The follow-up belongs to the core that was asked: not to the next run's
// core, and not once no core runs; and nothing is killed that is not the
// published core.
TEST_F(CoreStopTest, OnlyTheAskedCoreWhileItRunsIsFollowedUp) {
  const pid_t asked = ForkCore();
  const pid_t next = ForkCore();
  ASSERT_GT(asked, 0);
  ASSERT_GT(next, 0);
  CorePublish(asked);
  CoreStopForDeadline();
  const Clock::time_point late = Clock::now() + 2 * CoreStopTimes.term;

  CoreUnpublish(asked);
  EXPECT_EQ(FollowUpCaptured(late), "");
  EXPECT_FALSE(CoreKill(static_cast<uint64_t>(asked)));
  CorePublish(next);
  EXPECT_EQ(FollowUpCaptured(late), "");
  EXPECT_EQ(ProcessSignal(asked, 0), 0);
  EXPECT_EQ(ProcessSignal(next, 0), 0);
  KillAndReap(asked);
  KillAndReap(next);
}

// Each run has an output thread of its own: what one thread asked is not
// followed up on another, even for a core with the same id.
TEST_F(CoreStopTest, AnAskBelongsToTheThreadThatMadeIt) {
  const pid_t core = ForkCore();
  ASSERT_GT(core, 0);
  CorePublish(core);
  std::thread([] { CoreStopForDeadline(); }).join();
  EXPECT_EQ(FollowUpCaptured(Clock::now() + 2 * CoreStopTimes.term), "");
  EXPECT_EQ(ProcessSignal(core, 0), 0);
  KillAndReap(core);
}

// At shutdown the client waits for its core, insisting as it must; a
// thread plays the client thread, which takes the core off when it ends.
struct ShutdownCase {
  const char* name;
  Answer answer;
  int ended;         // how the core ended (Reap)
  bool childKilled;  // the core's child went with it
  const char* log;   // what the stop logged
};

class ShutdownStop : public CoreStopTest,
                     public testing::WithParamInterface<ShutdownCase> {};

TEST_P(ShutdownStop, WaitsForTheCoreAndEndsItWithinTheGraces) {
  CoreStopTimes.shutdown = milliseconds(300);
  CoreStopTimes.kill = milliseconds(300);
  const Core core = StartCore(GetParam().answer);
  ASSERT_GT(core.pid, 0);
  CorePublish(core.pid);
  int ended = -1;
  std::thread client([&] {
    CoreProcessAwaitEnd(core.pid);
    CoreUnpublish(core.pid);
    ended = Reap(core.pid);
  });
  const std::string out =
      log_test::WithoutStamps(log_test::CaptureLog([] { CoreStopIfRunning(); }));
  EXPECT_FALSE(coreRunning.load()) << "returned before the core had ended";
  client.join();
  EXPECT_EQ(ended, GetParam().ended);
  EXPECT_EQ(out, GetParam().log);
  if (GetParam().childKilled) {
    EXPECT_EQ(Reap(core.child), SIGKILL);
  } else {
    EXPECT_EQ(ProcessSignal(core.child, 0), 0);
    KillAndReap(core.child);
  }
}

constexpr const char* kTermLine =
    "- The core has not stopped 0 s after it was asked; sending it SIGTERM\n";

INSTANTIATE_TEST_SUITE_P(
    Answers, ShutdownStop,
    testing::Values(
        ShutdownCase{"Honest", Answer::kRealStop, 1000 + INTERRUPTED, false, ""},
        ShutdownCase{"DeafToTheStop", Answer::kNothing, SIGTERM, false, kTermLine},
        ShutdownCase{"IgnoresEverything", Answer::kSigterm, SIGKILL, true,
                     "- The core has not stopped 0 s after it was asked; "
                     "sending it SIGTERM\n"
                     "- The core has not ended 0 s after SIGTERM; killing "
                     "it and all it started\n"}),
    [](const auto& param) { return std::string(param.param.name); });

// The stop is always the real SIGINT for a core that does not listen on its
// semaphore, and only the semaphore for one that does: the real signal
// would end the latter before it wrote its checkpoint.
INSTANTIATE_TEST_SUITE_P(Listeners, ShutdownStop,
                         testing::Values(ShutdownCase{"ListensOnItsSemaphore",
                                                      Answer::kSemaphore,
                                                      1000 + INTERRUPTED, false, ""}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(CoreStopTest, ThePauseHoldsTheCoreAndItsGroupAndLetsThemGo) {
  const Core core = StartCore(Answer::kRealStop);
  ASSERT_GT(core.pid, 0);
  ASSERT_GT(core.child, 0);
  CorePublish(core.pid);
  CorePauseSet(true);
  EXPECT_TRUE(AwaitState(core.pid, 'T'));
  EXPECT_TRUE(AwaitState(core.child, 'T'));
  CorePauseSet(false);
  EXPECT_TRUE(AwaitState(core.pid, 'T', false));
  EXPECT_TRUE(AwaitState(core.child, 'T', false));
  CoreUnpublish(core.pid);
  KillAndReap(core.pid);
  KillAndReap(core.child);
}

// A core that starts while the pause holds is held at once; the run after
// the pause is not.
TEST_F(CoreStopTest, ACorePublishedWhilePausedIsHeldAtOnce) {
  const pid_t first = ForkCore();
  ASSERT_GT(first, 0);
  CorePauseSet(true);
  CorePublish(first);
  EXPECT_TRUE(AwaitState(first, 'T'));
  CoreUnpublish(first);
  KillAndReap(first);
  CorePauseSet(false);
  const pid_t second = ForkCore();
  ASSERT_GT(second, 0);
  CorePublish(second);
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_NE(StateOf(second), 'T');
  CoreUnpublish(second);
  KillAndReap(second);
}

// A held core acts on no signal but SIGKILL: asked to stop, at shutdown or
// at its deadline, it is let go so that it can end in order, and a pause
// that comes later does not hold it again.
TEST_F(CoreStopTest, AHeldCoreAskedToStopIsLetGoAndEndsInOrder) {
  for (const bool deadline : {false, true}) {
    SCOPED_TRACE(deadline ? "deadline" : "shutdown");
    const Core core = StartCore(Answer::kRealStop);
    ASSERT_GT(core.pid, 0);
    CorePublish(core.pid);
    CorePauseSet(true);
    ASSERT_TRUE(AwaitState(core.pid, 'T'));
    int ended = -1;
    std::thread client([&] {
      CoreProcessAwaitEnd(core.pid);
      CoreUnpublish(core.pid);
      ended = Reap(core.pid);
    });
    std::string out;
    if (deadline) {
      CoreStopForDeadline();
      CorePauseSet(true);
    } else {
      out = log_test::CaptureLog([] { CoreStopIfRunning(); });
    }
    client.join();
    CorePauseSet(false);
    EXPECT_EQ(ended, 1000 + INTERRUPTED);
    EXPECT_EQ(out, "");
    KillAndReap(core.child);
  }
}

TEST_F(CoreStopTest, ShutdownWithoutACoreReturnsAtOnce) {
  CoreStopTimes.shutdown = std::chrono::hours(1);
  EXPECT_EQ(log_test::CaptureLog([] { CoreStopIfRunning(); }), "");
}

}  // namespace
