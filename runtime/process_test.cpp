// Probing and killing other processes, and the paths that act on the own
// process. Processes to probe are forked here; the kernel's account of them
// (waitid, waitpid) is the oracle. Paths that end the process run as death
// tests, each in a fresh copy of this program.

#include "runtime/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

pid_t ForkWaiting() {
  const pid_t pid = fork();
  if (pid == 0) {
    for (;;) pause();
  }
  return pid;
}

void KillAndReap(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Waits until pid has ended, leaving it unreaped.
bool WaitEndedUnreaped(pid_t pid) {
  siginfo_t info = {};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0;
}

TEST(ProcessProbeTest, RunningProcessesAnswer) {
  EXPECT_EQ(ProcessIdGet(), static_cast<uint64_t>(getpid()));
  EXPECT_EQ(ProcessSignal(ProcessIdGet(), 0), 0);
  const pid_t child = ForkWaiting();
  ASSERT_GT(child, 0);
  EXPECT_EQ(ProcessSignal(child, 0), 0);
  KillAndReap(child);
}

// A process that has exited but is not yet reaped no longer runs.
TEST(ProcessProbeTest, EndedProcessesDoNotRunReapedOrNot) {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(WaitEndedUnreaped(child));
  EXPECT_EQ(ProcessSignal(child, 0), -1) << "exited, not reaped";
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_EQ(ProcessSignal(child, 0), -1) << "reaped";
}

TEST(ProcessProbeTest, IdsThatNameNoProcess) {
  const uint64_t self = ProcessIdGet();
  const struct {
    uint64_t pid;
    const char* what;
  } cases[] = {
      {0, "zero, a process group to kill()"},
      {0xFFFFFFFFu, "-1 as a pid_t, every process to kill()"},
      {0x100000000u | self, "the own id once the high half is cut off"},
      {0x7FFFFFFFu, "above any pid_max"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProcessSignal(c.pid, 0), -1) << c.what;

  std::atomic<pid_t> thread{0};
  std::atomic<bool> done{false};
  std::thread other([&] {
    thread = gettid();
    thread.notify_one();
    done.wait(false);
  });
  thread.wait(0);
  EXPECT_EQ(ProcessSignal(static_cast<uint64_t>(thread.load()), 0), -1) << "a thread id";
  done = true;
  done.notify_one();
  other.join();
}

TEST(ProcessKillTest, KillEndsAnotherProcessThatRuns) {
  const pid_t child = ForkWaiting();
  ASSERT_GT(child, 0);
  EXPECT_EQ(ProcessSignal(child, SIGNAL_KILL), 0);
  ASSERT_TRUE(WaitEndedUnreaped(child));
  EXPECT_EQ(ProcessSignal(child, SIGNAL_KILL), -1) << "already ended";
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// Run in a child that leads a process group of its own, so that a faulty
// kill() of "group 0" could end nobody but that child.
TEST(ProcessKillTest, GroupIdZeroIsNeverKilled) {
  const pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);
    _exit(ProcessSignal(0, SIGNAL_KILL) == -1 ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ProcessSignalTest, OtherSignalsAreRefusedAndChangeNothing) {
  const pid_t child = ForkWaiting();
  ASSERT_GT(child, 0);
  for (int signal : {1, 3, 9, 14, SIGNAL_KILL + 1, -2}) {
    EXPECT_EQ(ProcessSignal(child, signal), -1) << signal;
    EXPECT_EQ(ProcessSignal(ProcessIdGet(), signal), -1) << signal;
  }
  EXPECT_EQ(ProcessSignal(child, 0), 0);
  KillAndReap(child);
}

// The real signal, whatever the receiver installed: a process with the
// default handling ends by it, as the kernel reports.
TEST(ProcessSignalRealTest, SendsTheRealSignalToAnotherProcess) {
  for (int signal : {2, 15}) {
    const pid_t child = ForkWaiting();
    ASSERT_GT(child, 0);
    EXPECT_EQ(ProcessSignalReal(child, signal), 0) << signal;
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << signal;
    EXPECT_EQ(ProcessSignalReal(child, signal), -1) << "ended and reaped";
  }
}

TEST(ProcessSignalRealTest, RefusesOtherSignalsAndTheOwnProcess) {
  const pid_t child = ForkWaiting();
  ASSERT_GT(child, 0);
  for (int signal : {0, 1, 3, 9, SIGNAL_KILL}) {
    EXPECT_EQ(ProcessSignalReal(child, signal), -1) << signal;
  }
  EXPECT_EQ(ProcessSignalReal(ProcessIdGet(), 2), -1);
  EXPECT_EQ(ProcessSignalReal(0, 15), -1);
  EXPECT_EQ(ProcessSignal(child, 0), 0) << "still running";
  KillAndReap(child);
}

std::atomic<int> handledSignal;
std::atomic<pid_t> handledOn;

void Record(int signal) {
  handledOn = gettid();
  handledSignal = signal;
}

TEST(OwnSignalTest, HandlerRunsOnTheCallingThreadBeforeReturn) {
  for (int signal : {2, 15}) {
    ASSERT_EQ(SignalHandlerSet(signal, Record), 0);
    handledSignal = 0;
    handledOn = 0;
    EXPECT_EQ(ProcessSignal(ProcessIdGet(), signal), 0);
    EXPECT_EQ(handledSignal, signal);
    EXPECT_EQ(handledOn, gettid());
  }
}

TEST(OwnSignalTest, RefusesOtherSignalsAndMissingHandlers) {
  for (int signal : {0, 1, 3, 9, SIGNAL_KILL}) {
    EXPECT_EQ(SignalHandlerSet(signal, Record), -1) << signal;
    EXPECT_EQ(SignalBridgeSet(signal), -1) << signal;
  }
  EXPECT_EQ(SignalHandlerSet(2, nullptr), -1);
}

class OwnSignalDeathTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(OwnSignalDeathTest, SecondRaiseWithoutReinstallingEndsWithStatus3) {
  EXPECT_EXIT(
      {
        if (SignalHandlerSet(2, Record) != 0) _exit(10);
        if (ProcessSignal(ProcessIdGet(), 2) != 0 || handledSignal != 2) _exit(11);
        ProcessSignal(ProcessIdGet(), 2);
        _exit(12);
      },
      testing::ExitedWithCode(3), "");
}

TEST_F(OwnSignalDeathTest, KillEndsTheOwnProcessWithStatusMinus1) {
  EXPECT_EXIT(ProcessSignal(ProcessIdGet(), SIGNAL_KILL), testing::ExitedWithCode(255),
              "");
}

void SayExitHandlerRan() {
  fputs("exit handler ran\n", stderr);
}

TEST_F(OwnSignalDeathTest, ProgramExitRunsExitHandlersAndFlushesStreams) {
  EXPECT_EXIT(
      {
        // A fully buffered stream that only a flush at exit empties.
        FILE* buffered = fdopen(dup(STDERR_FILENO), "w");
        if (buffered == nullptr || setvbuf(buffered, nullptr, _IOFBF, 4096) != 0)
          _exit(10);
        fputs("buffered text\n", buffered);
        atexit(SayExitHandlerRan);
        ProgramExit(7);
      },
      testing::ExitedWithCode(7), "exit handler ran\n(.|\n)*buffered text");
}

std::atomic<bool> insideExit;

void SlowExitHandler() {
  insideExit = true;
  insideExit.notify_all();
  std::this_thread::sleep_for(milliseconds(300));
}

// A second thread that asks to end while the first is running the exit
// handlers waits for that end; the first status stands.
TEST_F(OwnSignalDeathTest, ProgramExitFromASecondThreadWaitsForTheFirst) {
  EXPECT_EXIT(
      {
        atexit(SlowExitHandler);
        std::thread([] {
          insideExit.wait(false);
          ProgramExit(6);
        }).detach();
        ProgramExit(5);
      },
      testing::ExitedWithCode(5), "");
}

TEST(SleepTest, SleepsAtLeastTheTimeAskedEvenWhenInterrupted) {
  struct sigaction ignore = {};
  ignore.sa_handler = [](int) {};  // no SA_RESTART: nanosleep is interrupted
  sigemptyset(&ignore.sa_mask);
  struct sigaction previous;
  ASSERT_EQ(sigaction(SIGUSR1, &ignore, &previous), 0);
  const pthread_t sleeper = pthread_self();
  std::thread interrupter([sleeper] {
    std::this_thread::sleep_for(milliseconds(50));
    pthread_kill(sleeper, SIGUSR1);
  });

  const auto start = steady_clock::now();
  EXPECT_EQ(SleepMs(200), 0);
  EXPECT_GE(steady_clock::now() - start, milliseconds(200));
  interrupter.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(SleepMs(0), 0);
}

}  // namespace
