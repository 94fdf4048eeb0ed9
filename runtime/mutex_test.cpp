// The binary-semaphore lock: creation on first lock, release rules, release
// by another thread, and threads racing to create it.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <semaphore.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "runtime/process.h"

namespace {

TEST(MutexTest, ZeroFilledLocksAndReleasesOnce) {
  Mutex m{};
  MutexLock(&m);
  EXPECT_EQ(m.marker, MUTEX_CREATED);
  EXPECT_EQ(MutexUnlock(&m), 0);
  EXPECT_EQ(MutexUnlock(&m), -1) << "released twice";
  MutexLock(&m);
  EXPECT_EQ(MutexUnlock(&m), 0);

  MutexDestroy(&m);
  EXPECT_NE(m.marker, MUTEX_CREATED);
  EXPECT_EQ(MutexUnlock(&m), -1) << "destroyed";
  MutexLock(&m);
  EXPECT_EQ(MutexUnlock(&m), 0) << "created again";
  MutexDestroy(&m);

  MutexLock(nullptr);
  EXPECT_EQ(MutexUnlock(nullptr), -1);
  MutexDestroy(nullptr);
}

TEST(MutexTest, NeverLockedIsNotReleasedAndDestroyingItChangesNothing) {
  Mutex m{};
  EXPECT_EQ(MutexUnlock(&m), -1);
  unsigned char before[sizeof m];
  memcpy(before, static_cast<void*>(&m), sizeof m);
  MutexDestroy(&m);
  EXPECT_EQ(memcmp(before, static_cast<void*>(&m), sizeof m), 0);
}

TEST(MutexTest, AnotherThreadMayRelease) {
  Mutex m{};
  MutexLock(&m);
  int released = -1;
  std::thread([&] { released = MutexUnlock(&m); }).join();
  EXPECT_EQ(released, 0);

  // Locking again must not wait; should it wait, the waiter is left behind.
  auto relock = std::async(std::launch::async, [&] { MutexLock(&m); });
  ASSERT_EQ(relock.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(MutexUnlock(&m), 0);
  MutexDestroy(&m);
}

// Creation is observed by standing in for sem_init in this program: calls
// for the watched lock are counted and made slow, which holds open the moment
// in which a second thread could begin a second creation.
std::atomic<sem_t*> watchedSemaphore{nullptr};
std::atomic<int> creations{0};

}  // namespace

extern "C" int sem_init(sem_t* semaphore, int shared, unsigned value) {
  using Init = int (*)(sem_t*, int, unsigned);
  static const Init realInit = reinterpret_cast<Init>(dlsym(RTLD_NEXT, "sem_init"));
  if (semaphore == watchedSemaphore.load()) {
    ++creations;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return realInit(semaphore, shared, value);
}

namespace {

// Two threads lock the same fresh Mutex at once, round after round: each
// round creates exactly one semaphore, the lock excludes, and both releases
// succeed with the count back at 1.
TEST(MutexTest, ThreadsRacingOnAFreshMutexCreateOneLock) {
  constexpr int kRounds = 100;
  Mutex m{};
  watchedSemaphore = &m.semaphore;
  std::atomic<int> inside{0};
  std::atomic<int> faults{0};
  std::barrier start(3), end(3);
  auto contend = [&] {
    for (int r = 0; r < kRounds; ++r) {
      start.arrive_and_wait();
      MutexLock(&m);
      if (inside.fetch_add(1) != 0) ++faults;
      inside.fetch_sub(1);
      if (MutexUnlock(&m) != 0) ++faults;
      end.arrive_and_wait();
    }
  };
  std::thread first(contend), second(contend);
  for (int r = 0; r < kRounds; ++r) {
    start.arrive_and_wait();
    end.arrive_and_wait();
    EXPECT_EQ(creations.exchange(0), 1) << "round " << r;
    int count = -1;
    EXPECT_EQ(sem_getvalue(&m.semaphore, &count), 0);
    EXPECT_EQ(count, 1) << "round " << r;
    MutexDestroy(&m);
  }
  first.join();
  second.join();
  watchedSemaphore = nullptr;
  EXPECT_EQ(faults, 0);
}

}  // namespace
