/*
 * Tests ConsoleEventsInstall by raising real signals in the process and checking where each one
 * lands. Both routes push what they received, and the thread that ran them, into one shared queue
 * under a mutex and wake the waiting test thread. NextDelivery pops entries in arrival order.
 * Installation is process-wide state: the second install in a test is expected to be refused, and
 * a later test installs again only so it can also run alone.
 */
#include "platform/console_events.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <vector>

namespace {

// One call of either route, with the thread that ran it.
struct Delivery {
  bool isSignal;
  uint32_t value;
  pthread_t thread;
};

// Guards deliveries; arrived is signalled under it whenever an entry is added.
std::mutex lock;
std::condition_variable arrived;
std::vector<Delivery> deliveries;

// Records and wakes every waiter while still holding the lock, so a waiter cannot miss the entry.
void Record(bool isSignal, uint32_t value) {
  std::lock_guard<std::mutex> guard(lock);
  deliveries.push_back({isSignal, value, pthread_self()});
  arrived.notify_all();
}

int EventRoute(uint32_t event) {
  Record(false, event);
  return 1;
}

void SignalRoute(int signal) {
  Record(true, static_cast<uint32_t>(signal));
}

// Waits (generously) for the next delivery and takes it.
bool NextDelivery(Delivery* out) {
  std::unique_lock<std::mutex> guard(lock);
  // The predicate also covers entries that arrived before the wait began. The timeout turns a lost
  // delivery into a failure rather than a hang.
  if (!arrived.wait_for(guard, std::chrono::seconds(30),
                        [] { return !deliveries.empty(); }))
    return false;
  *out = deliveries.front();
  // Taking from the front keeps the checks in arrival order.
  deliveries.erase(deliveries.begin());
  return true;
}

TEST(ConsoleEvents, RefusesMissingRoutes) {
  EXPECT_EQ(ConsoleEventsInstall(nullptr, SignalRoute), -1);
  EXPECT_EQ(ConsoleEventsInstall(EventRoute, nullptr), -1);
}

TEST(ConsoleEvents, MapsEachSignalOntoItsRouteOnAnotherThread) {
  ASSERT_EQ(ConsoleEventsInstall(EventRoute, SignalRoute), 0);
  EXPECT_EQ(ConsoleEventsInstall(EventRoute, SignalRoute), -1);

  struct Case {
    int raised;
    bool isSignal;
    uint32_t value;
  };
  const Case cases[] = {
      {SIGINT, true, 2},
      {SIGTERM, true, 15},
      {SIGHUP, false, CONSOLE_EVENT_LOGOFF},
      {SIGQUIT, false, CONSOLE_EVENT_BREAK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raised);
    ASSERT_EQ(raise(c.raised), 0);
    Delivery d{};
    ASSERT_TRUE(NextDelivery(&d));
    EXPECT_EQ(d.isSignal, c.isSignal);
    EXPECT_EQ(d.value, c.value);
    // The route must not run on the thread that raised the signal.
    EXPECT_FALSE(pthread_equal(d.thread, pthread_self()));
  }
}

TEST(ConsoleEvents, SignalsRaisedTogetherAreAllDelivered) {
  // Installed by the previous test when run in order; install if alone.
  ConsoleEventsInstall(EventRoute, SignalRoute);
  // All five are raised before any is read, so each must arrive as its own delivery rather than
  // being merged.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(raise(SIGHUP), 0);
  for (int i = 0; i < 5; ++i) {
    Delivery d{};
    ASSERT_TRUE(NextDelivery(&d));
    EXPECT_EQ(d.value, CONSOLE_EVENT_LOGOFF);
  }
}

}  // namespace
