// Operations on the ten slots: search, counts, freeing, the oldest unit and
// the count of finished units for one result server.
#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>

#include "queue/queue.h"
#include "queue/queue_test_support.h"

namespace {

using queue_test::CaptureLog;
using queue_test::GetLE;
using queue_test::NewQueue;
using queue_test::QueuePtr;
using queue_test::QueueWith;
using queue_test::ReadWholeFile;
using queue_test::WriteWholeFile;

class QueueSlotsTest : public queue_test::ScratchDirTest {};

struct FindCase {
  const char* name;
  std::initializer_list<uint32_t> ready;
  uint32_t from;
  int status;
  uint32_t found;  // the position afterwards
};

// Each case marks the listed slots READY and searches from the given position; from 3 with 1 and 7
// ready, slots 4 to 6 fail and 7 is found.
TEST_F(QueueSlotsTest, FindNextSearchesRoundRobinWithItsOwnPositionLast) {
  // 0xFFFFFFFF and 15 both lie past the last slot and start at 0; with nothing found, the position
  // stays as given.
  const FindCase cases[] = {
      {"after the position", {1, 7}, 3, 0, 7},
      {"wraps round", {1, 7}, 7, 0, 1},
      {"own position last", {3}, 3, 0, 3},
      {"from 9 starts at 0", {0, 9}, 9, 0, 0},
      {"from 9 reaches 9", {9}, 9, 0, 9},
      {"out of range starts at 0", {0, 5}, 15, 0, 0},
      {"huge position", {4}, 0xFFFFFFFF, 0, 4},
      {"none", {}, 4, -1, 4},
  };
  for (const FindCase& c : cases) {
    SCOPED_TRACE(c.name);
    QueuePtr queue(NewQueue());
    for (const uint32_t i : c.ready) queue->slots[i].state = READY;
    uint32_t position = c.from;
    EXPECT_EQ(QueueFindNext(queue.get(), READY, &position), c.status);
    EXPECT_EQ(position, c.found);
  }
}

TEST_F(QueueSlotsTest, FindNextFrom9VisitsSlots0To9InOrder) {
  // With every slot in the state, repeated searches walk the whole ring.
  QueuePtr queue(NewQueue());
  for (QueueSlot& slot : queue->slots) slot.state = DONE;
  // Starting from 9, the first search wraps to slot 0; each later search starts one past the last
  // find.
  uint32_t position = 9;
  for (uint32_t expected = 0; expected < QUEUE_SLOT_COUNT; ++expected) {
    ASSERT_EQ(QueueFindNext(queue.get(), DONE, &position), 0);
    EXPECT_EQ(position, expected);
  }
}

TEST_F(QueueSlotsTest, CountCountsEverySlotIncludingTheFirst) {
  // State 12 is not a named state; it is counted like any other value.
  QueuePtr queue = QueueWith({{0, READY}, {5, READY}, {9, DONE}, {4, 12}});
  EXPECT_EQ(QueueCount(queue.get(), READY), 2u);
  EXPECT_EQ(QueueCount(queue.get(), DONE), 1u);
  EXPECT_EQ(QueueCount(queue.get(), EMPTY), 6u);
  EXPECT_EQ(QueueCount(queue.get(), 12), 1u);
  EXPECT_EQ(QueueCount(queue.get(), ACTIVE), 0u);
}

TEST_F(QueueSlotsTest, FreeSlotEmptiesAndSavesButLeavesTheUnitsFiles) {
  QueuePtr queue = QueueWith({{3, DONE}, {4, READY}});
  std::filesystem::create_directory("work");
  WriteWholeFile("work/wuresults_03.dat", "result");
  ASSERT_EQ(QueueFreeSlot(queue.get(), 3), 0);
  EXPECT_EQ(queue->slots[3].state, static_cast<uint32_t>(EMPTY));
  EXPECT_EQ(queue->slots[4].state, static_cast<uint32_t>(READY));
  const std::string file = ReadWholeFile("queue.dat");
  // Each slot's state is the first four bytes of a 704-byte record after the first 8 bytes, so
  // slot 3's starts at byte 2120.
  EXPECT_EQ(GetLE(file, 8 + 704 * 3, 4), static_cast<uint32_t>(EMPTY));
  EXPECT_EQ(GetLE(file, 8 + 704 * 4, 4), static_cast<uint32_t>(READY));
  // Freeing changes only the state; the unit's result file stays in work/.
  EXPECT_EQ(ReadWholeFile("work/wuresults_03.dat"), "result");
}

TEST_F(QueueSlotsTest, FreeSlotAboveNineChangesNothing) {
  QueuePtr queue = QueueWith({{9, DONE}});
  EXPECT_EQ(QueueFreeSlot(queue.get(), 10), -1);
  EXPECT_EQ(queue->slots[9].state, static_cast<uint32_t>(DONE));
  // The index is rejected before anything is saved, so no queue file appears.
  EXPECT_FALSE(std::filesystem::exists("queue.dat"));
}

// Receipt times are set relative to now because the search only accepts times earlier than the
// current time.
TEST_F(QueueSlotsTest, FindOldestTakesTheEarliestReceiptTime) {
  TimeValue now = {};
  TimeNow(&now);
  struct Slot {
    uint32_t index;
    uint32_t state;
    TimeValue received;
  };
  // The oldest unit of all, and the oldest one that can be given up
  // without losing a result or the unit in work (99: none).
  struct OldestCase {
    const char* name;
    std::initializer_list<Slot> slots;
    uint32_t oldest;
    uint32_t droppable;
  };
  const TimeValue hourAgo = TimeAddSeconds(now, -3600);
  const TimeValue future = TimeAddSeconds(now, 3600);
  // Slot 6 wins the first case, received two hours ago against slot 2's one hour; ACTIVE and DONE
  // are never droppable, while other non-empty states are.
  const OldestCase cases[] = {
      {"earliest wins",
       {{2, READY, hourAgo}, {6, DONE, TimeAddSeconds(now, -7200)}},
       6,
       2},
      {"fraction decides", {{2, READY, {1000, 5}}, {6, DONE, {1000, 4}}}, 6, 2},
      {"tie keeps lower index", {{7, DONE, {1000, 4}}, {3, READY, {1000, 4}}}, 3, 3},
      {"empty slots ignored", {{1, EMPTY, {0, 0}}, {8, READY, hourAgo}}, 8, 8},
      {"fetching has time zero", {{1, READY, hourAgo}, {5, FETCHING, {0, 0}}}, 5, 5},
      {"unit in work kept", {{4, ACTIVE, {0, 0}}, {9, READY, hourAgo}}, 4, 9},
      {"only results",
       {{0, DONE, hourAgo}, {4, DONE, {5, 0}}, {5, ACTIVE, {0, 0}}},
       5,
       99},
      {"unknown state droppable", {{2, 7, {10, 0}}, {3, DONE, {5, 0}}}, 3, 2},
      {"future never chosen", {{4, READY, future}}, 99, 99},
      {"all empty", {}, 99, 99},
  };
  for (const OldestCase& c : cases) {
    SCOPED_TRACE(c.name);
    QueuePtr queue(NewQueue());
    for (const Slot& s : c.slots) {
      queue->slots[s.index].state = s.state;
      queue->slots[s.index].receivedTime = s.received;
    }
    // 99 is no slot index, so a failed search must leave it as it was.
    uint32_t index = 99;
    EXPECT_EQ(QueueFindOldest(queue.get(), &index), c.oldest == 99 ? -1 : 0);
    EXPECT_EQ(index, c.oldest);
    index = 99;
    EXPECT_EQ(QueueFindOldestDroppable(queue.get(), &index), c.droppable == 99 ? -1 : 0);
    EXPECT_EQ(index, c.droppable);
  }
}

TEST_F(QueueSlotsTest, CountDoneForCountsTheSavedQueueOnly) {
  constexpr uint32_t kServer = 0xC0A80005;  // 192.168.0.5
  constexpr uint32_t kOther = 0x0A000001;
  QueuePtr queue = QueueWith({{0, DONE}, {2, DONE}, {3, READY}, {6, DONE}, {9, DONE}});
  // Slot 3 has the server's address but is READY, so only DONE slots 0, 6 and 9 count.
  for (const uint32_t i : {0u, 3u, 6u, 9u}) {
    WorkHeaderSet32(&queue->slots[i], WORK_HEADER_RESULT_ADDRESS, kServer);
  }
  WorkHeaderSet32(&queue->slots[2], WORK_HEADER_RESULT_ADDRESS, kOther);
  ASSERT_EQ(QueueSave(queue.get()), 0);
  // A change not yet saved does not count.
  queue->slots[9].state = EMPTY;

  uint32_t count = 0;
  // Slot 9 was emptied after the save, yet the count read from disk is still 3.
  const std::string printed = CaptureLog([&] { count = QueueCountDoneFor(kServer); });
  EXPECT_EQ(count, 3u);
  // The load during the count writes its own line to the log.
  EXPECT_EQ(printed, "Loaded queue successfully.\n");
  // Only slot 2 carries the other address.
  EXPECT_EQ(QueueCountDoneFor(kOther), 1u);
  EXPECT_EQ(QueueCountDoneFor(0x01020304), 0u);
}

TEST_F(QueueSlotsTest, CountDoneForIsZeroWithoutAReadableQueue) {
  // No queue.dat exists yet in the scratch folder, so nothing can be loaded.
  EXPECT_EQ(QueueCountDoneFor(0), 0u);
  // Every 4-byte field of this file would read 0x02020202, but 100 bytes are not a loadable queue,
  // so the count is still 0.
  WriteWholeFile("queue.dat", std::string(100, '\x02'));
  EXPECT_EQ(QueueCountDoneFor(0x02020202), 0u);
}

}  // namespace
