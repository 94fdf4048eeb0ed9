// The follow-up of a deadline stop that went unanswered. The "cores" are
// forked children that never install a handler: the stop by semaphore cannot
// reach them, and the kernel's account of how they ended (waitpid) tells
// whether the real SIGTERM came.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "cores/cores_internal.h"
#include "output/log.h"
#include "output/log_test_support.h"
#include "runtime/process.h"

namespace {

using Clock = std::chrono::steady_clock;

pid_t ForkCore() {
  const pid_t pid = fork();
  if (pid == 0) {
    for (;;) pause();
  }
  return pid;
}

bool EndedBySigterm(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) &&
         WTERMSIG(status) == SIGTERM;
}

void KillAndReap(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

class CoreStopTest : public testing::Test {
 protected:
  void TearDown() override {
    coreRunning.store(false);
    CoreProcessId.store(0);
  }

  static void Publish(pid_t core) {
    CoreProcessId.store(static_cast<uint64_t>(core));
    coreRunning.store(true);
  }

  static std::string FollowUpCaptured(Clock::time_point now) {
    return log_test::CaptureLog([&] { CoreStopFollowUp(now); });
  }
};

TEST_F(CoreStopTest, UnansweredStopIsFollowedByTheRealSigtermAfterTheGrace) {
  const pid_t core = ForkCore();
  ASSERT_GT(core, 0);
  Publish(core);
  const Clock::time_point before = Clock::now();
  CoreStopForDeadline();
  const Clock::time_point after = Clock::now();

  EXPECT_EQ(FollowUpCaptured(after), "");
  EXPECT_EQ(FollowUpCaptured(before + CORE_STOP_GRACE - std::chrono::seconds(1)), "");
  EXPECT_EQ(ProcessSignal(core, 0), 0) << "stopped before the grace was over";

  const std::string out = FollowUpCaptured(after + CORE_STOP_GRACE);
  EXPECT_NE(out.find("- The core has not stopped a minute after it was asked; sending "
                     "it SIGTERM\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(EndedBySigterm(core));
}

// The moment the output thread sets its timer for: a grace after the ask,
// while the asked core runs, and no longer once it has been followed up.
TEST_F(CoreStopTest, TheFollowUpFallsDueAGraceAfterTheAsk) {
  const pid_t core = ForkCore();
  ASSERT_GT(core, 0);
  Publish(core);
  Clock::time_point due;
  EXPECT_FALSE(CoreStopFollowUpDue(&due)) << "nothing asked of this core yet";
  const Clock::time_point before = Clock::now();
  CoreStopForDeadline();
  const Clock::time_point after = Clock::now();
  ASSERT_TRUE(CoreStopFollowUpDue(&due));
  EXPECT_GE(due, before + CORE_STOP_GRACE);
  EXPECT_LE(due, after + CORE_STOP_GRACE);
  FollowUpCaptured(due);
  EXPECT_TRUE(EndedBySigterm(core));
  EXPECT_FALSE(CoreStopFollowUpDue(&due));
}

// A core that keeps reporting is asked again and again; the grace still runs
// from the first ask.
TEST_F(CoreStopTest, GraceRunsFromTheFirstAsk) {
  const pid_t core = ForkCore();
  ASSERT_GT(core, 0);
  Publish(core);
  CoreStopForDeadline();
  const Clock::time_point firstAskDone = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  CoreStopForDeadline();

  FollowUpCaptured(firstAskDone + CORE_STOP_GRACE);
  EXPECT_TRUE(EndedBySigterm(core));
}

// The follow-up belongs to the core that was asked: not to the next run's
// core, and not once no core runs.
TEST_F(CoreStopTest, OnlyTheAskedCoreWhileItRunsIsFollowedUp) {
  const pid_t asked = ForkCore();
  const pid_t next = ForkCore();
  ASSERT_GT(asked, 0);
  ASSERT_GT(next, 0);
  Publish(asked);
  CoreStopForDeadline();
  const Clock::time_point late = Clock::now() + 2 * CORE_STOP_GRACE;

  coreRunning.store(false);
  EXPECT_EQ(FollowUpCaptured(late), "");
  Publish(next);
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
  Publish(core);
  std::thread([] { CoreStopForDeadline(); }).join();
  EXPECT_EQ(FollowUpCaptured(Clock::now() + 2 * CORE_STOP_GRACE), "");
  EXPECT_EQ(ProcessSignal(core, 0), 0);
  KillAndReap(core);
}

}  // namespace
