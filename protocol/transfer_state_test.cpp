// The process-wide transfer state: the rate means, the retry back-off and
// the connect prompt.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/protocol.h"
#include "protocol/protocol_internal.h"
#include "protocol/protocol_test_support.h"

namespace {

class BandwidthTest : public ptest::ScratchTest {
 protected:
  // Runs update(start) on a copy of *queue with start seconds before now,
  // again until the clock's whole second did not change meanwhile, so that
  // the elapsed time the update saw is known; keeps the last log.
  static void Update(WorkQueue* queue, int64_t seconds,
                     const std::function<void(TimeValue, WorkQueue*)>& update,
                     std::string* log = nullptr) {
    const WorkQueue original = *queue;
    for (;;) {
      *queue = original;
      TimeValue before{}, after{};
      TimeNow(&before);
      // A fraction past the current one: only whole seconds may count.
      const TimeValue start{before.seconds - seconds, ~uint64_t{0}};
      const std::string printed = ptest::CaptureLog([&] { update(start, queue); });
      TimeNow(&after);
      if (after.seconds == before.seconds) {
        if (log != nullptr) *log = printed;
        return;
      }
    }
  }
};

TEST_F(BandwidthTest, AConversationWithinOneSecondCountsAtHalfWeight) {
  WorkQueue queue{};
  std::string log;
  Update(
      &queue, 0,
      [](TimeValue start, WorkQueue* q) { BandwidthUpdate(start, 1048576, 0, q); }, &log);
  EXPECT_EQ(queue.downloadRate, 2097152u);
  EXPECT_EQ(queue.downloadCount, 1u);
  EXPECT_EQ(queue.uploadRate, 0u);
  EXPECT_EQ(queue.uploadCount, 0u);
  EXPECT_NE(log.find("Conversation time very short, giving reduced weight in bandwidth "
                     "avg\n- Downloaded at ~2048 kB/s\n- Averaged speed for that "
                     "direction ~2048 kB/s\n"),
            std::string::npos)
      << log;
}

TEST_F(BandwidthTest, TheMeanIsWeightedByTheCountWhichStopsAtFour) {
  WorkQueue queue{};
  queue.uploadRate = 1000;
  queue.uploadCount = 4;
  // 40,000 bytes in 4 whole seconds: 10,000 bytes a second.
  Update(&queue, 4,
         [](TimeValue start, WorkQueue* q) { BandwidthUpdate(start, 40000, 1, q); });
  EXPECT_EQ(queue.uploadRate, (1000u * 4 + 10000) / 5);
  EXPECT_EQ(queue.uploadCount, 4u);
  // Half weight from a count of 1: (m + r/2) / 1.5.
  queue.downloadRate = 3000;
  queue.downloadCount = 1;
  Update(&queue, 0,
         [](TimeValue start, WorkQueue* q) { BandwidthUpdate(start, 3000, 0, q); });
  EXPECT_EQ(queue.downloadRate, static_cast<uint32_t>((3000.0 + 6000 * 0.5) / 1.5));
  EXPECT_EQ(queue.downloadCount, 2u);
}

TEST_F(BandwidthTest, NoBytesChangeNothing) {
  WorkQueue queue{};
  queue.uploadRate = 77;
  std::string log;
  Update(
      &queue, 3, [](TimeValue start, WorkQueue* q) { BandwidthUpdate(start, 0, 1, q); },
      &log);
  EXPECT_EQ(queue.uploadRate, 77u);
  EXPECT_EQ(queue.uploadCount, 0u);
  EXPECT_EQ(log, "Cannot update bandwidth measure based on a 0 bytes conversation.\n");
}

TEST_F(BandwidthTest, MessagesOnlyFromVerbositySix) {
  WorkQueue queue{};
  LogVerbosity = 5;
  std::string log;
  Update(
      &queue, 1,
      [](TimeValue start, WorkQueue* q) { BandwidthUpdate(start, 5000, 1, q); }, &log);
  EXPECT_EQ(log, "");
  EXPECT_EQ(queue.uploadRate, 5000u);
}

std::vector<uint32_t> slept;
int RecordSleep(uint32_t ms) {
  slept.push_back(ms);
  return 0;
}

class RetryWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    slept.clear();
    RetryWaitSetSleep(RecordSleep);
  }
  void TearDown() override { RetryWaitSetSleep(nullptr); }
};

TEST_F(RetryWaitTest, WaitsDoubleUpToTheCeilingWithARandomAddition) {
  EXPECT_EQ(RetryWait(5000, 2880000, 15000), 0u);
  EXPECT_TRUE(slept.empty());
  for (uint32_t attempt = 1; attempt <= 12; ++attempt) {
    EXPECT_EQ(RetryWait(0, 0, 0), attempt);
  }
  ASSERT_EQ(slept.size(), 12u);
  uint32_t base = 5000;
  bool anyAddition = false;
  for (const uint32_t ms : slept) {
    EXPECT_GE(ms, base);
    // r * 15000 / 256 with r at most 255.
    EXPECT_LE(ms, base + 255 * 15000 / 256);
    anyAddition = anyAddition || ms != base;
    base = base * 2 < 2880000 ? base * 2 : 2880000;
  }
  EXPECT_TRUE(anyAddition);
  EXPECT_GE(slept[10], 2880000u);  // 5 s doubled ten times passes 48 minutes
}

TEST_F(RetryWaitTest, AResetStartsAgainAndABadResetOnlyWaits) {
  RetryWait(5000, 2880000, 0);
  RetryWait(0, 0, 0);
  RetryWait(0, 0, 0);
  EXPECT_EQ(RetryWait(1000, 4000, 0), 0u);
  EXPECT_EQ(RetryWait(0, 0, 0), 1u);
  EXPECT_EQ(slept.back(), 1000u);
  // First above the ceiling is no reset: it waits like a plain call.
  EXPECT_EQ(RetryWait(6000, 5000, 0), 2u);
  EXPECT_EQ(slept.back(), 2000u);
  EXPECT_EQ(RetryWait(0, 0, 0), 3u);
  EXPECT_EQ(slept.back(), 4000u);
  EXPECT_EQ(RetryWait(0, 0, 0), 4u);
  EXPECT_EQ(slept.back(), 4000u);
}

class ConnectPromptTest : public ptest::ScratchTest {
 protected:
  // Runs the prompt with standard input on /dev/null, as under a service.
  static std::string PromptWithoutTerminal() {
    const int saved = dup(STDIN_FILENO);
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    dup2(null, STDIN_FILENO);
    close(null);
    const std::string log = ptest::CaptureLog([] { ConnectPrompt(); });
    dup2(saved, STDIN_FILENO);
    close(saved);
    return log;
  }
};

TEST_F(ConnectPromptTest, WithoutATerminalTheNoticeIsLoggedAndPassed) {
  Settings.askBeforeConnecting = true;
  Settings.connectionPermitted = false;
  EXPECT_EQ(PromptWithoutTerminal(), "Ready to connect to network.\n");
  EXPECT_TRUE(Settings.connectionPermitted);
  // Once permitted, nobody is asked again.
  EXPECT_EQ(PromptWithoutTerminal(), "");
}

TEST_F(ConnectPromptTest, NobodyIsAskedWhenAsknetIsOff) {
  Settings.askBeforeConnecting = false;
  Settings.connectionPermitted = false;
  EXPECT_EQ(PromptWithoutTerminal(), "");
  EXPECT_TRUE(Settings.connectionPermitted);
}

TEST_F(ConnectPromptTest, OnATerminalTheClientWaitsForEnter) {
  int master = -1;
  int terminal = -1;
  ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
  const int savedIn = dup(STDIN_FILENO);
  dup2(terminal, STDIN_FILENO);
  Settings.askBeforeConnecting = true;
  Settings.connectionPermitted = false;

  testing::internal::CaptureStdout();
  std::atomic<bool> returned{false};
  std::thread prompt([&] {
    ConnectPrompt();
    returned = true;
  });
  // Nothing has been typed: the prompt must still be waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const bool waited = !returned && !Settings.connectionPermitted;
  ASSERT_EQ(write(master, "\n", 1), 1);
  prompt.join();
  const std::string shown = testing::internal::GetCapturedStdout();
  dup2(savedIn, STDIN_FILENO);
  close(savedIn);
  close(terminal);
  close(master);

  EXPECT_TRUE(waited);
  EXPECT_TRUE(Settings.connectionPermitted);
  EXPECT_NE(shown.find("Ready to connect to network."), std::string::npos) << shown;
  EXPECT_NE(shown.find("Press Enter"), std::string::npos) << shown;
}

}  // namespace
