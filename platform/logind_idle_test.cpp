/*
 * Tests IdleWatch against a fake logind. SetUp points DBUS_SYSTEM_BUS_ADDRESS at the fake before
 * any connection, and TearDown clears it after closing the watch.
 */
#include "platform/logind_idle.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>

#include "testsupport/fake_logind.h"

namespace {

// Reads what arrives until watch->idle is want or 10 s have passed.
bool WaitForIdle(IdleWatch* watch, int want) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (watch->idle != want && std::chrono::steady_clock::now() < until) {
    pollfd ready = {watch->bus.fd, POLLIN, 0};
    // Polling in 100 ms steps lets the 10 s deadline be checked again. A lost connection ends the
    // wait as a failure.
    if (poll(&ready, 1, 100) > 0 && IdleWatchRead(watch) != 0) return false;
  }
  return watch->idle == want;
}

class LogindIdle : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", logind_.address().c_str(), 1);
  }
  void TearDown() override {
    IdleWatchClose(&watch_);
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  testsupport::FakeLogind logind_;
  IdleWatch watch_;
};

TEST_F(LogindIdle, AsksAtStartAndFollowsTheSignals) {
  ASSERT_EQ(IdleWatchOpen(&watch_, 5000), 0);
  EXPECT_EQ(watch_.idle, IDLE_BUSY);  // the mock starts busy
  EXPECT_FALSE(watch_.logind.empty());

  for (const bool idle : {true, false, true}) {
    ASSERT_TRUE(logind_.SetIdle(idle));
    EXPECT_TRUE(WaitForIdle(&watch_, idle ? IDLE_IDLE : IDLE_BUSY)) << idle;
  }
}

TEST_F(LogindIdle, AsksAgainOnRequest) {
  ASSERT_TRUE(logind_.SetIdle(true));
  ASSERT_EQ(IdleWatchOpen(&watch_, 5000), 0);
  EXPECT_EQ(watch_.idle, IDLE_IDLE);
  // What a new question brings, whatever signals said before.
  watch_.idle = IDLE_UNKNOWN;
  ASSERT_EQ(IdleWatchAsk(&watch_), 0);
  EXPECT_TRUE(WaitForIdle(&watch_, IDLE_IDLE));
}

TEST(LogindIdleWithoutBus, FailsWhenTheBusCannotBeReached) {
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tvx/system_bus_socket", 1);
  IdleWatch watch;
  // IdleWatchOpen closes the watch before connecting, so a failed connection leaves idle unknown
  // and, as checked below, no descriptor.
  EXPECT_EQ(IdleWatchOpen(&watch, 1000), -1);
  EXPECT_EQ(watch.idle, IDLE_UNKNOWN);
  EXPECT_EQ(watch.bus.fd, -1);
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
