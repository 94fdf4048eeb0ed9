// The throttle on a clock of its own: lines beyond the burst are counted
// and told once their window ends, each key apart, each with its kind.
#include "serverwire/log_throttle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Clock = LogThrottle::Clock;
using std::chrono::seconds;

class LogThrottleTest : public ::testing::Test {
 protected:
  LogThrottle throttle_{[this](LogKind kind, const std::string& line) {
    lines_.push_back((kind == LogKind::Fault ? "fault " : "") + line);
  }};
  std::vector<std::string> lines_;
  const Clock::time_point start_ = Clock::now();
};

TEST_F(LogThrottleTest, ABurstIsLoggedAndTheRestToldWhenItsWindowEnds) {
  for (int i = 0; i < 25; ++i)
    throttle_.Line(LogKind::Traffic, "dropped=x", "from=" + std::to_string(i) + " dropped=x",
                   start_ + seconds(i));
  ASSERT_EQ(lines_.size(), kThrottleBurst);
  EXPECT_EQ(lines_.front(), "from=0 dropped=x");
  EXPECT_EQ(lines_.back(), "from=9 dropped=x");
  EXPECT_EQ(throttle_.NextFlush(), start_ + kThrottleWindow);
  throttle_.Flush(start_ + kThrottleWindow - seconds(1), false);
  EXPECT_EQ(lines_.size(), kThrottleBurst) << "the window has not ended";
  throttle_.Flush(start_ + kThrottleWindow, false);
  ASSERT_EQ(lines_.size(), kThrottleBurst + 1);
  EXPECT_EQ(lines_.back(), "dropped=x unlogged=15 within=60s");
  EXPECT_EQ(throttle_.NextFlush(), Clock::time_point::max());
  // A new window logs again.
  throttle_.Line(LogKind::Traffic, "dropped=x", "from=a dropped=x",
                 start_ + kThrottleWindow + seconds(1));
  EXPECT_EQ(lines_.back(), "from=a dropped=x");
}

TEST_F(LogThrottleTest, KeysAreCountedApartAndKeepTheirKind) {
  for (int i = 0; i < 12; ++i) {
    throttle_.Line(LogKind::Traffic, "a", "line a", start_);
    throttle_.Line(LogKind::Fault, "b", "line b", start_ + seconds(30));
  }
  EXPECT_EQ(lines_.size(), 2 * kThrottleBurst);
  EXPECT_EQ(throttle_.NextFlush(), start_ + kThrottleWindow);
  // A line after its window ended tells the count first, then itself.
  throttle_.Line(LogKind::Traffic, "a", "line a", start_ + kThrottleWindow);
  ASSERT_EQ(lines_.size(), 2 * kThrottleBurst + 2);
  EXPECT_EQ(lines_[2 * kThrottleBurst], "a unlogged=2 within=60s");
  EXPECT_EQ(lines_.back(), "line a");
  EXPECT_EQ(throttle_.NextFlush(), start_ + seconds(30) + kThrottleWindow);
  // At the end every count is told, whether its window ended or not.
  throttle_.Flush(start_ + kThrottleWindow, true);
  EXPECT_EQ(lines_.back(), "fault b unlogged=2 within=60s");
  const size_t told = lines_.size();
  throttle_.Flush(start_ + 10 * kThrottleWindow, true);
  EXPECT_EQ(lines_.size(), told) << "nothing is told twice";
}

TEST_F(LogThrottleTest, ABurstThatFillsNoWindowIsNeverSummed) {
  for (uint32_t i = 0; i < kThrottleBurst; ++i)
    throttle_.Line(LogKind::Traffic, "k", "line", start_);
  EXPECT_EQ(throttle_.NextFlush(), Clock::time_point::max());
  throttle_.Flush(start_ + kThrottleWindow, true);
  EXPECT_EQ(lines_.size(), kThrottleBurst);
}

}  // namespace
