// Threads as the kernel and the threads library see them: their id, their
// detached state and their stack size come from gettid and
// pthread_getattr_np inside the new thread.

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "runtime/process.h"

namespace {

struct Observed {
  uint32_t asked;
  pid_t thread = 0;
  size_t stackSize = 0;
  int detachState = -1;
  std::atomic<bool> done{false};
};

void Observe(void* arg) {
  auto* seen = static_cast<Observed*>(arg);
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    pthread_attr_getstacksize(&attributes, &seen->stackSize);
    pthread_attr_getdetachstate(&attributes, &seen->detachState);
    pthread_attr_destroy(&attributes);
  }
  seen->thread = gettid();
  seen->done = true;
  seen->done.notify_one();
}

TEST(ThreadTest, StartsDetachedWithItsIdAndAtLeastTheAskedStack) {
  for (uint32_t asked : {0u, 4096u, 8192u, 16385u, 5242880u, 5242881u}) {
    Observed seen{asked};
    ThreadId id = 0;
    ASSERT_EQ(ThreadStart(&id, Observe, &seen, asked), 0) << asked;
    seen.done.wait(false);
    EXPECT_EQ(id, static_cast<ThreadId>(seen.thread)) << asked;
    EXPECT_NE(id, static_cast<ThreadId>(gettid())) << asked;
    EXPECT_EQ(seen.detachState, PTHREAD_CREATE_DETACHED) << asked;
    EXPECT_GE(seen.stackSize, std::max<size_t>(asked, THREAD_STACK_FLOOR)) << asked;
    EXPECT_GE(seen.stackSize, static_cast<size_t>(sysconf(_SC_THREAD_STACK_MIN)))
        << asked;
  }
}

// A service thread asks for 4,096 bytes and then does real work: formatting,
// file and network calls. Here it touches a quarter of a megabyte.
void UseDeepStack(void* arg) {
  volatile char frame[256 * 1024];
  memset(const_cast<char*>(frame), 1, sizeof frame);
  auto* done = static_cast<std::atomic<int>*>(arg);
  *done = frame[sizeof frame - 1];
  done->notify_one();
}

TEST(ThreadTest, SmallAskedStackLeavesRoomForRealWork) {
  std::atomic<int> done{0};
  ThreadId id = 0;
  ASSERT_EQ(ThreadStart(&id, UseDeepStack, &done, 4096), 0);
  done.wait(0);
  EXPECT_EQ(done, 1);
}

TEST(ThreadTest, MissingArgumentsStartNothing) {
  ThreadId id = 12345;
  EXPECT_EQ(ThreadStart(&id, nullptr, nullptr, 4096), -1);
  EXPECT_EQ(id, 0u);
  Observed seen{4096};
  EXPECT_EQ(ThreadStart(nullptr, Observe, &seen, 4096), -1);
}

}  // namespace
