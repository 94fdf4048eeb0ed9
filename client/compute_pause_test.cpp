// The reasons of the pause: several hold at once, computing goes on only
// when none does, and the client thread's wait ends exactly then.
#include "client/compute_pause.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

using std::chrono::milliseconds;

class ComputePause : public testing::Test {
 protected:
  void TearDown() override {
    for (unsigned r = 0; r < PAUSE_REASON_COUNT; ++r)
      PauseSet(static_cast<PauseReason>(r), false);
  }
};

TEST_F(ComputePause, ReasonsAreBitsAndEachIsSetAndClearedAlone) {
  EXPECT_EQ(PauseReasonsNow(), 0u);
  PauseSet(PauseReason::kOnBattery, true);
  PauseSet(PauseReason::kVolunteer, true);
  PauseSet(PauseReason::kVolunteer, true);  // twice is once
  EXPECT_EQ(PauseReasonsNow(), (1u << 2) | (1u << 0));
  PauseSet(PauseReason::kOnBattery, false);
  EXPECT_EQ(PauseReasonsNow(), 1u << 0);
  PauseSet(PauseReason::kMachineInUse, false);  // not held: nothing changes
  EXPECT_EQ(PauseReasonsNow(), 1u << 0);
  PauseSet(static_cast<PauseReason>(PAUSE_REASON_COUNT), true);  // no such reason
  EXPECT_EQ(PauseReasonsNow(), 1u << 0);
}

TEST_F(ComputePause, TheWaitEndsOnlyWhenTheLastReasonClears) {
  PauseAwaitCompute();  // nothing holds: returns at once
  PauseSet(PauseReason::kVolunteer, true);
  PauseSet(PauseReason::kOutsideHours, true);
  std::atomic<bool> returned{false};
  std::thread client([&] {
    PauseAwaitCompute();
    returned.store(true);
  });
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(returned.load());
  PauseSet(PauseReason::kVolunteer, false);
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(returned.load()) << "one reason still holds";
  PauseSet(PauseReason::kOutsideHours, false);
  client.join();
  EXPECT_TRUE(returned.load());
}

TEST_F(ComputePause, EveryReasonHasWordsAndAKey) {
  for (unsigned r = 0; r < PAUSE_REASON_COUNT; ++r) {
    const auto reason = static_cast<PauseReason>(r);
    EXPECT_STRNE(PauseReasonText(reason), "") << r;
    EXPECT_STRNE(PauseReasonKey(reason), "") << r;
    EXPECT_EQ(std::string(PauseReasonKey(reason)).find(' '), std::string::npos) << r;
  }
}

}  // namespace
