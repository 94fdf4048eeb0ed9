// What the client does to its queue with the cores' clean-up runs: the
// start-up check, the purge, and the choice of the next unit when one is
// ready.
#include "client/queue_upkeep.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>

#include "output/log.h"
#include "queue/queue_test_support.h"

namespace {

using queue_test::CaptureLog;
using queue_test::GetLE;
using queue_test::NewQueue;
using queue_test::QueuePtr;
using queue_test::QueueWith;
using queue_test::ReadWholeFile;
using queue_test::WriteWholeFile;

class QueueUpkeepTest : public queue_test::ScratchDirTest {};

TEST_F(QueueUpkeepTest, CheckRemovesSlotsOfUnknownStateOnly) {
  QueuePtr queue(NewQueue());
  // One state per slot. 7 and 9 are above FETCHING, so only slots 4 and 8 should be emptied, while
  // READY and DONE stay.
  const uint32_t states[] = {EMPTY, FETCHING, READY, DONE, 7,
                             EMPTY, EMPTY,    EMPTY, 9,    READY};
  for (uint32_t i = 0; i < QUEUE_SLOT_COUNT; ++i) queue->slots[i].state = states[i];
  ASSERT_EQ(QueueSave(queue.get()), 0);
  // UnitCleanup works on ClientQueue, so it must point at the queue under test.
  ClientQueue = queue.get();

  const std::string printed = CaptureLog([&] { QueueCheck(queue.get()); });
  const uint32_t after[] = {EMPTY, FETCHING, READY, DONE,  EMPTY,
                            EMPTY, EMPTY,    EMPTY, EMPTY, READY};
  const std::string file = ReadWholeFile("queue.dat");
  for (uint32_t i = 0; i < QUEUE_SLOT_COUNT; ++i) {
    EXPECT_EQ(queue->slots[i].state, after[i]) << i;
    // Each slot's state is stored as 4 little-endian bytes at 8 + 704 * i in the saved file, so
    // slot 4's state is at offset 2824.
    EXPECT_EQ(GetLE(file, 8 + 704 * i, 4), after[i]) << i;
  }
  EXPECT_EQ(printed,
            "Deleting unknown item (7) from queue position #4\n"
            "Deleting unknown item (9) from queue position #8\n");
}

TEST_F(QueueUpkeepTest, PurgeCleansUpEverySlotInOrderButTheFinishedOnes) {
  // The odd state 11 in slot 9 is purged like any other state that is not DONE.
  QueuePtr queue =
      QueueWith({{0, READY}, {3, DONE}, {5, ACTIVE}, {6, FETCHING}, {8, DONE}, {9, 11}});
  ClientQueue = queue.get();
  std::filesystem::create_directory("work");
  for (const char* name : {"work/wudata_03.dat", "work/wuresults_03.dat",
                           "work/wudata_08.dat", "work/wuresults_08.dat"}) {
    WriteWholeFile(name, name);
  }
  // The warnings expected below are captured at verbosity 6.
  LogVerbosity = 6;
  int status = 0;
  const std::string printed = CaptureLog([&] { status = QueuePurge(queue.get()); });
  const std::string file = ReadWholeFile("queue.dat");
  for (uint32_t i = 0; i < QUEUE_SLOT_COUNT; ++i) {
    const uint32_t expected = i == 3 || i == 8 ? static_cast<uint32_t>(DONE) : EMPTY;
    EXPECT_EQ(queue->slots[i].state, expected) << i;
    EXPECT_EQ(GetLE(file, 8 + 704 * i, 4), expected) << i;
  }
  for (const char* name : {"work/wudata_03.dat", "work/wuresults_03.dat",
                           "work/wudata_08.dat", "work/wuresults_08.dat"}) {
    // The DONE slots' data and result files are untouched, byte for byte.
    EXPECT_EQ(ReadWholeFile(name), name);
  }
  // There is no core here, so no clean-up can be confirmed.
  EXPECT_EQ(status, -1);
  std::string expected;
  // Every slot that is not DONE is handed to the clean-up in ascending order, the already EMPTY
  // ones included, and each fails for want of a core.
  for (int i : {0, 1, 2, 4, 5, 6, 7, 9}) {
    expected += "- Warning: Could not delete all work unit files (" + std::to_string(i) +
                "): Core file absent\n";
  }
  EXPECT_EQ(printed, expected);
}

// From position 2 the next READY slot is 5. The DONE slot 7 is passed over, nothing is fetched or
// logged, and the new current slot is saved at offset 4 of the file.
TEST_F(QueueUpkeepTest, NextUnitMovesToTheNextReadySlotWithoutFetching) {
  QueuePtr queue = QueueWith({{2, READY}, {5, READY}, {7, DONE}});
  queue->currentSlot = 2;
  uint32_t position = 2;
  std::string printed;
  int status = -1;
  printed = CaptureLog([&] { status = QueueNextUnit(queue.get(), &position); });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(position, 5u);
  EXPECT_EQ(queue->currentSlot, 5u);
  EXPECT_EQ(GetLE(ReadWholeFile("queue.dat"), 4, 4), 5u);
  EXPECT_EQ(printed, "");
}

}  // namespace
