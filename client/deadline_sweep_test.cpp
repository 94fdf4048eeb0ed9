// The deadline sweep: units past their deadline reported and, when deadlines
// are honoured, removed through their core's clean-up run.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "client/queue_upkeep.h"
#include "cores/cores.h"
#include "facts/settings.h"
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

}  // namespace
