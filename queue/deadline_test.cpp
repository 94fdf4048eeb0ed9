// Deadlines (against the system clock) and the running performance fraction.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "config/settings.h"
#include "cores/cores.h"
#include "queue/queue.h"
#include "queue/queue_test_support.h"

namespace {

using queue_test::CaptureLog;
using queue_test::GetLE;
using queue_test::NewQueue;
using queue_test::PlatformCalendar;
using queue_test::QueuePtr;
using queue_test::ReadWholeFile;
using queue_test::WriteWholeFile;

class DeadlineTest : public queue_test::ScratchDirTest {
 protected:
  void TearDown() override {
    Settings.deadlinesHonoured = true;
    ScratchDirTest::TearDown();
  }
};

TimeValue Now() {
  TimeValue now = {};
  TimeNow(&now);
  return now;
}

TEST_F(DeadlineTest, PassedOnlyWhenNowIsStrictlyLater) {
  const TimeValue now = Now();
  EXPECT_EQ(DeadlinePassed(TimeAddSeconds(now, -1)), 1);
  EXPECT_EQ(DeadlinePassed(TimeAddSeconds(now, 3600)), 0);
  EXPECT_EQ(DeadlinePassed({INT64_MIN, 0}), 1);
  EXPECT_EQ(DeadlinePassed({INT64_MAX, 0}), 0);
}

TEST_F(DeadlineTest, WithinTheSameSecondTheFractionDecides) {
  // The clock's fraction is whole milliseconds, so the last instant of the
  // current second is still ahead and the first one is behind. The check is
  // only judged when the clock stayed in one second around it.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const TimeValue before = Now();
    const int lastInstant = DeadlinePassed({before.seconds, UINT64_MAX});
    const int firstInstant = DeadlinePassed({before.seconds, 0});
    const TimeValue after = Now();
    if (after.seconds != before.seconds || after.fraction == 0) continue;
    EXPECT_EQ(lastInstant, 0);
    EXPECT_EQ(firstInstant, 1);
    return;
  }
  FAIL() << "the clock never stayed within one second";
}

QueueSlot* UnitWithDeadline(WorkQueue* queue, uint32_t index, uint32_t state,
                            TimeValue deadline) {
  QueueSlot* slot = &queue->slots[index];
  slot->state = state;
  slot->hasDeadline = 1;
  slot->deadlineTime = deadline;
  return slot;
}

struct SweepQueue {
  QueuePtr queue;
  TimeValue past;
};

// DONE and READY units past their deadline at 5 and 1, and units the sweep
// must leave alone: in the future, without a deadline, ACTIVE, FETCHING.
SweepQueue QueueForSweep() {
  SweepQueue made{QueuePtr(NewQueue()), TimeAddSeconds(Now(), -1)};
  made.past.fraction = 0;
  WorkQueue* queue = made.queue.get();
  UnitWithDeadline(queue, 1, READY, made.past);
  UnitWithDeadline(queue, 5, DONE, made.past);
  UnitWithDeadline(queue, 3, READY, TimeAddSeconds(Now(), 3600));
  UnitWithDeadline(queue, 4, READY, made.past)->hasDeadline = 0;
  UnitWithDeadline(queue, 6, ACTIVE, made.past);
  UnitWithDeadline(queue, 7, FETCHING, made.past);
  UnitWithDeadline(queue, 8, DONE, {0, 0});
  return made;
}

std::string PassedLine(int index, const TimeValue& deadline) {
  return "Unit " + std::to_string(index) + "'s deadline (" +
         PlatformCalendar(deadline.seconds, false) + ") has passed.\n";
}

TEST_F(DeadlineTest, SweepRemovesPassedDoneThenReadyUnitsWhenHonoured) {
  SweepQueue made = QueueForSweep();
  ClientQueue = made.queue.get();
  LogVerbosity = 6;
  const std::string printed = CaptureLog([&] { DeadlineSweep(made.queue.get()); });
  const std::string absent = "): Core file absent\n";
  EXPECT_EQ(printed, PassedLine(5, made.past) +
                         "- Warning: Could not delete all work unit files (5" + absent +
                         PassedLine(8, {0, 0}) +
                         "- Warning: Could not delete all work unit files (8" + absent +
                         PassedLine(1, made.past) +
                         "- Warning: Could not delete all work unit files (1" + absent);
  const uint32_t after[] = {EMPTY, EMPTY, EMPTY,    READY, READY,
                            EMPTY, READY, FETCHING, EMPTY, EMPTY};
  const std::string file = ReadWholeFile("queue.dat");
  for (uint32_t i = 0; i < QUEUE_SLOT_COUNT; ++i) {
    // The ACTIVE unit is left alone, even after the sweep's own saves, which
    // write it as READY.
    EXPECT_EQ(made.queue->slots[i].state,
              i == 6 ? static_cast<uint32_t>(ACTIVE) : after[i])
        << i;
    EXPECT_EQ(GetLE(file, 8 + 704 * i, 4), after[i]) << i;
  }
}

TEST_F(DeadlineTest, SweepOnlyReportsWhenDeadlinesAreIgnored) {
  Settings.deadlinesHonoured = false;
  SweepQueue made = QueueForSweep();
  ClientQueue = made.queue.get();
  const std::string expected =
      PassedLine(5, made.past) + PassedLine(8, {0, 0}) + PassedLine(1, made.past);
  for (int sweep = 0; sweep < 2; ++sweep) {
    EXPECT_EQ(CaptureLog([&] { DeadlineSweep(made.queue.get()); }), expected);
  }
  EXPECT_EQ(made.queue->slots[1].state, static_cast<uint32_t>(READY));
  EXPECT_EQ(made.queue->slots[5].state, static_cast<uint32_t>(DONE));
  EXPECT_EQ(QueueCount(made.queue.get(), EMPTY), 3u);
}

TEST_F(DeadlineTest, SweepRemovesThePassedUnitsFilesThroughItsCore) {
  // A stand-in core that knows only its clean-up run: it removes the unit
  // files named by its suffix and confirms with the special exit status.
  WriteWholeFile("TvxCore_2a.exe",
                 "#!/bin/sh\n"
                 "while [ $# -gt 0 ]; do\n"
                 "  if [ \"$1\" = -suffix ]; then suffix=$2; fi; shift\n"
                 "done\n"
                 "rm -f work/wudata_$suffix.dat work/wuinfo_$suffix.dat\n"
                 "exit 101\n");
  std::filesystem::permissions("TvxCore_2a.exe", std::filesystem::perms::owner_all);
  std::filesystem::create_directory("work");
  for (const char* name : {"wudata_04.dat", "wuinfo_04.dat", "logfile_04.txt",
                           "wudata_06.dat", "wuinfo_06.dat", "logfile_06.txt"}) {
    WriteWholeFile(std::string("work/") + name, name);
  }
  QueuePtr queue(NewQueue());
  const TimeValue past = TimeAddSeconds(Now(), -60);
  WorkHeaderSet32(UnitWithDeadline(queue.get(), 4, READY, past), WORK_HEADER_CORE_NUMBER,
                  0x2a);
  WorkHeaderSet32(UnitWithDeadline(queue.get(), 6, READY, TimeAddSeconds(Now(), 3600)),
                  WORK_HEADER_CORE_NUMBER, 0x2a);
  ClientQueue = queue.get();

  DeadlineSweep(queue.get());
  EXPECT_EQ(queue->slots[4].state, static_cast<uint32_t>(EMPTY));
  EXPECT_EQ(GetLE(ReadWholeFile("queue.dat"), 8 + 704 * 4, 4),
            static_cast<uint32_t>(EMPTY));
  for (const char* name : {"wudata_04.dat", "wuinfo_04.dat", "logfile_04.txt"}) {
    EXPECT_FALSE(std::filesystem::exists(std::string("work/") + name)) << name;
  }
  EXPECT_EQ(queue->slots[6].state, static_cast<uint32_t>(READY));
  for (const char* name : {"wudata_06.dat", "wuinfo_06.dat", "logfile_06.txt"}) {
    EXPECT_TRUE(std::filesystem::exists(std::string("work/") + name)) << name;
  }
}

// A stand-in core whose clean-up run never ends by itself: it notes its
// process ID in the work folder (the one place a confined core may write)
// and waits for ever, ignoring SIGTERM when asked to.
void WriteHangingCore(const char* file, bool ignoresTerm) {
  std::filesystem::create_directory("work");
  WriteWholeFile(file, std::string("#!/bin/sh\n"
                                   "echo $$ > work/cleanup.pid\n") +
                           (ignoresTerm ? "trap '' TERM INT\n" : "") +
                           "while :; do sleep 1; done\n");
  std::filesystem::permissions(file, std::filesystem::perms::owner_all);
}

// The process ID the stand-in core noted, once it runs; 0 if it never does.
pid_t WaitForCleanupPid() {
  for (int i = 0; i < 1200; ++i) {
    const std::string text = ReadWholeFile("work/cleanup.pid");
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

TEST_F(DeadlineTest, AHangingCleanUpNeverHoldsTheQueueAndIsStoppedAfterItsLimit) {
  const struct {
    const char* name;
    bool ignoresTerm;   // so that only SIGKILL ends it
    bool slotReplaced;  // a new unit arrives in the slot during the clean-up
    uint32_t stateAfter;
  } cases[] = {
      {"ends on SIGTERM, slot unchanged", false, false, EMPTY},
      {"needs SIGKILL, slot taken meanwhile", true, true, READY},
  };
  CleanupTimeLimitSet(1000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove("work/cleanup.pid");
    WriteHangingCore("TvxCore_2b.exe", c.ignoresTerm);
    QueuePtr queue(NewQueue());
    WorkHeaderSet32(UnitWithDeadline(queue.get(), 4, READY, TimeAddSeconds(Now(), -60)),
                    WORK_HEADER_CORE_NUMBER, 0x2b);
    ClientQueue = queue.get();
    LogVerbosity = 3;

    std::string printed;
    std::future<void> sweep = std::async(std::launch::async, [&] {
      printed = CaptureLog([&] { DeadlineSweep(queue.get()); });
    });
    const pid_t core = WaitForCleanupPid();
    ASSERT_GT(core, 0);
    // While the clean-up runs, the other thread records a finished unit and
    // (in one case) fills the swept slot anew, as a send and a fetch would.
    std::future<void> change = std::async(std::launch::async, [&] {
      QueueChangeGuard guard;
      queue->slots[7].state = DONE;
      if (c.slotReplaced) {
        queue->slots[4] = QueueSlot{};
        queue->slots[4].state = READY;
        queue->slots[4].receivedTime = Now();
      }
      QueueSave(queue.get());
    });
    const bool changed =
        change.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(changed) << "the queue stayed locked while the clean-up ran";
    if (!changed) kill(core, SIGKILL);  // lets the sweep, and the change, end
    change.get();
    ASSERT_EQ(sweep.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    sweep.get();

    EXPECT_NE(printed.find("- Warning: Clean-up of work unit 04 has not ended after 1 s. "
                           "Stopping it.\n"),
              std::string::npos)
        << printed;
    // The core and everything it started are gone.
    EXPECT_NE(kill(-core, 0), 0);
    EXPECT_NE(kill(core, 0), 0);
    const std::string file = ReadWholeFile("queue.dat");
    EXPECT_EQ(queue->slots[4].state, c.stateAfter);
    EXPECT_EQ(GetLE(file, 8 + 704 * 4, 4), c.stateAfter);
    EXPECT_EQ(GetLE(file, 8 + 704 * 7, 4), static_cast<uint32_t>(DONE));
  }
  CleanupTimeLimitSet(0);
}

// --- Performance fraction ---

struct FractionCase {
  const char* name;
  uint32_t hasDeadline;
  int32_t allowed;
  int64_t received;
  int64_t completed;
  float fraction;  // before
  uint32_t count;  // before
  bool changes;
  float newFraction;
  uint32_t newCount;
};

TEST_F(DeadlineTest, PerformanceFractionCases) {
  const FractionCase cases[] = {
      {"quarter used, new queue", 1, 1000, 1000, 1250, 0.0f, 0, true, 0.75f, 1},
      {"fifth unit weighs a fifth", 1, 1000, 1000, 2000, 0.5f, 4, true, 0.4f, 4},
      {"count grows to 4", 1, 1000, 1000, 1500, 0.25f, 3, true, 0.3125f, 4},
      {"count from a damaged file", 1, 1000, 1000, 1000, 0.0f, 9, true, 0.2f, 4},
      {"finished at once", 1, 100, 50, 50, 0.5f, 1, true, 0.75f, 2},
      {"late", 1, 1000, 1000, 2100, 0.5f, 2, false, 0.5f, 2},
      {"completed before received", 1, 1000, 1000, 999, 0.5f, 2, false, 0.5f, 2},
      {"no deadline", 0, 1000, 1000, 1250, 0.5f, 2, false, 0.5f, 2},
      {"nothing allowed", 1, 0, 1000, 1000, 0.5f, 2, false, 0.5f, 2},
      {"negative allowance", 1, -10, 1000, 995, 0.5f, 2, false, 0.5f, 2},
      {"times far apart", 1, 1000, INT64_MIN, INT64_MAX, 0.5f, 2, false, 0.5f, 2},
  };
  LogVerbosity = 6;
  for (const FractionCase& c : cases) {
    SCOPED_TRACE(c.name);
    QueuePtr queue(NewQueue());
    queue->performanceFraction = c.fraction;
    queue->fractionCount = c.count;
    QueueSlot& slot = queue->slots[2];
    slot.state = DONE;
    slot.hasDeadline = c.hasDeadline;
    slot.receivedTime = {c.received, 0x1234};
    slot.completedTime = {c.completed, 0xFFFFFFFFFFFFFFFFu};
    WorkHeaderSet32(&slot, WORK_HEADER_DEADLINE_SECONDS,
                    static_cast<uint32_t>(c.allowed));

    const std::string printed =
        CaptureLog([&] { UpdatePerformanceFraction(queue.get(), 2); });
    EXPECT_FLOAT_EQ(queue->performanceFraction, c.newFraction);
    EXPECT_EQ(queue->fractionCount, c.newCount);
    if (!c.changes) {
      EXPECT_EQ(printed, "");
    }
  }
}

TEST_F(DeadlineTest, PerformanceFractionMessagesFollowTheVerbosity) {
  QueuePtr queue(NewQueue());
  QueueSlot& slot = queue->slots[3];
  slot.hasDeadline = 1;
  slot.receivedTime = {1000, 0};
  slot.completedTime = {1250, 0};
  WorkHeaderSet32(&slot, WORK_HEADER_DEADLINE_SECONDS, 1000);

  LogVerbosity = 6;
  EXPECT_EQ(CaptureLog([&] { UpdatePerformanceFraction(queue.get(), 3); }),
            "Unit 3 finished with 75 percent of time to deadline remaining.\n"
            "Updated performance fraction: 0.750000\n");
  LogVerbosity = 4;
  EXPECT_EQ(CaptureLog([&] { UpdatePerformanceFraction(queue.get(), 3); }),
            "Updated performance fraction: 0.750000\n");
  LogVerbosity = 3;
  EXPECT_EQ(CaptureLog([&] { UpdatePerformanceFraction(queue.get(), 3); }), "");
  EXPECT_EQ(queue->fractionCount, 3u);
}

}  // namespace
