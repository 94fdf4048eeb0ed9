// Deadlines (against the system clock) and the running performance fraction.
#include <gtest/gtest.h>

#include <string>

#include "output/log.h"
#include "queue/queue.h"
#include "queue/queue_test_support.h"

namespace {

using queue_test::CaptureLog;
using queue_test::NewQueue;
using queue_test::QueuePtr;

class DeadlineTest : public queue_test::ScratchDirTest {};

TimeValue Now() {
  TimeValue now = {};
  TimeNow(&now);
  return now;
}

TEST_F(DeadlineTest, PassedOnlyWhenNowIsStrictlyLater) {
  const TimeValue now = Now();
  // One second back is past and an hour ahead is not, whatever the fraction of now is.
  EXPECT_EQ(DeadlinePassed(TimeAddSeconds(now, -1)), 1);
  EXPECT_EQ(DeadlinePassed(TimeAddSeconds(now, 3600)), 0);
  // The extreme seconds still compare correctly: the earliest possible deadline is always past,
  // and the latest never is.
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
    // If the second changed, both checks are void. If after's fraction is 0 in the same second,
    // before was also at fraction 0, so the first instant equalled now and is not strictly later.
    if (after.seconds != before.seconds || after.fraction == 0) continue;
    EXPECT_EQ(lastInstant, 0);
    EXPECT_EQ(firstInstant, 1);
    return;
  }
  FAIL() << "the clock never stayed within one second";
}

// --- Performance fraction ---

struct FractionCase {
  // hasDeadline and allowed go into the slot, and received and completed are the seconds of its
  // two times. fraction and count are the queue's state before the update, newFraction and
  // newCount the state after it. changes says whether anything may be printed.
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
  // Take count grows to 4: used is 1500 - 1000 = 500 of 1000, which leaves 0.5, and n = 3 gives
  // (0.5 + 3 × 0.25) / 4 = 0.3125. For the damaged count, 9 is first capped to 4, so left 1 gives
  // (1 + 4 × 0) / 5 = 0.2. The late case leaves -0.1, and completed before received leaves 1.001;
  // both fall outside 0 to 1.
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
  // Verbosity 6 would print both messages, so the empty output checked for unchanged cases means
  // something.
  LogVerbosity = 6;
  for (const FractionCase& c : cases) {
    SCOPED_TRACE(c.name);
    QueuePtr queue(NewQueue());
    queue->performanceFraction = c.fraction;
    queue->fractionCount = c.count;
    QueueSlot& slot = queue->slots[2];
    slot.state = DONE;
    slot.hasDeadline = c.hasDeadline;
    // The fractions of both times are odd values that must have no effect, because only whole
    // seconds are counted.
    slot.receivedTime = {c.received, 0x1234};
    slot.completedTime = {c.completed, 0xFFFFFFFFFFFFFFFFu};
    // The allowance is signed but stored as a raw 32-bit word, so negative cases go in through the
    // cast.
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
  // Received at 1000 and completed at 1250 against 1000 allowed: 250 used leaves 0.75, and a mean
  // of 0.75s stays 0.75 on every call.
  WorkHeaderSet32(&slot, WORK_HEADER_DEADLINE_SECONDS, 1000);

  LogVerbosity = 6;
  // At verbosity 6 both lines are printed, and the percentage is printed rounded to a whole
  // number.
  EXPECT_EQ(CaptureLog([&] { UpdatePerformanceFraction(queue.get(), 3); }),
            "Unit 3 finished with 75 percent of time to deadline remaining.\n"
            "Updated performance fraction: 0.750000\n");
  // At verbosity 4 only the detail line is left.
  LogVerbosity = 4;
  EXPECT_EQ(CaptureLog([&] { UpdatePerformanceFraction(queue.get(), 3); }),
            "Updated performance fraction: 0.750000\n");
  LogVerbosity = 3;
  EXPECT_EQ(CaptureLog([&] { UpdatePerformanceFraction(queue.get(), 3); }), "");
  // The record changed on each of the three calls whatever the verbosity, so the count reached 3
  // even though the last call printed nothing.
  EXPECT_EQ(queue->fractionCount, 3u);
}

}  // namespace
