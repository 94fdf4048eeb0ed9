// The queue file is always one whole saved record: under two threads that
// change and save at once, and when the saving process is killed at any
// moment.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "queue/queue.h"
#include "queue/queue_test_support.h"

namespace {

using queue_test::GetLE;
using queue_test::NewQueue;
using queue_test::QueuePtr;
using queue_test::ReadWholeFile;

class QueueConcurrencyTest : public queue_test::ScratchDirTest {};

// The mark every slot of the file carries, or -1 (with the reason in
// *why) when the file is not one whole record of a single change.
int64_t WholeMark(const std::string& file, std::string* why) {
  if (file.size() != 7072) {
    *why = "size " + std::to_string(file.size());
    return -1;
  }
  const uint64_t mark = GetLE(file, 8 + 8, 8);
  for (size_t i = 0; i < 10; ++i) {
    const size_t base = 8 + 704 * i;
    for (const size_t offset : {8, 24, 688}) {
      if (GetLE(file, base + offset, 8) != mark) {
        *why = "slot " + std::to_string(i) + " offset " + std::to_string(offset);
        return -1;
      }
    }
  }
  return static_cast<int64_t>(mark);
}

// Marks every slot with mark, one slot at a time, yielding in between so
// that a save that did not wait for the lock would catch a half change.
void MarkSlots(WorkQueue* queue, int64_t mark) {
  for (QueueSlot& slot : queue->slots) {
    slot.receivedTime.seconds = mark;
    slot.completedTime.seconds = mark;
    slot.deadlineTime.seconds = mark;
    std::this_thread::yield();
  }
}

// Reads the file until done is set, checking every version seen.
void WatchFile(const std::atomic<bool>& done, int* checked) {
  while (!done) {
    const std::string file = ReadWholeFile("queue.dat");
    if (file.empty()) continue;  // not saved yet
    std::string why;
    ASSERT_GE(WholeMark(file, &why), 0) << why;
    ++*checked;
  }
}

TEST_F(QueueConcurrencyTest, TwoThreadsChangingAndSavingNeverTearTheFile) {
  QueuePtr queue(NewQueue());
  constexpr int kRounds = 60;
  auto changer = [&](int64_t base) {
    for (int64_t k = 0; k < kRounds; ++k) {
      QueueChangeGuard guard;
      MarkSlots(queue.get(), base + k);
      ASSERT_EQ(QueueSave(queue.get()), 0);
    }
  };
  std::atomic<bool> done{false};
  int checked = 0;
  std::thread watcher(WatchFile, std::cref(done), &checked);
  std::thread first(changer, 1000);
  std::thread second(changer, 2000);
  first.join();
  second.join();
  done = true;
  watcher.join();

  std::string why;
  EXPECT_EQ(WholeMark(ReadWholeFile("queue.dat"), &why),
            queue->slots[0].receivedTime.seconds)
      << why;
  EXPECT_GT(checked, 0);
}

TEST_F(QueueConcurrencyTest, ASaveWaitsForAChangeInProgress) {
  QueuePtr queue(NewQueue());
  std::atomic<bool> done{false};
  std::atomic<int> saves{0};
  std::thread saver([&] {
    // Saves without holding the lock itself, as a caller that only saves,
    // and checks what it saved (no other thread writes the file here).
    while (!done) {
      ASSERT_EQ(QueueSave(queue.get()), 0);
      std::string why;
      ASSERT_GE(WholeMark(ReadWholeFile("queue.dat"), &why), 0) << why;
      ++saves;
    }
  });
  // Changes go on until the saver has saved often enough between them.
  constexpr int kSaves = 50;
  for (int64_t mark = 1; saves < kSaves && mark < 10000000; ++mark) {
    {
      QueueChangeGuard guard;
      MarkSlots(queue.get(), mark);
    }
    std::this_thread::yield();
  }
  done = true;
  saver.join();
  EXPECT_GE(saves, kSaves);
}

// Starts the saver program in the scratch folder; its pid, with its
// standard output at *out.
pid_t StartSaver(const std::string& folder, int* out) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeEnds[1], STDOUT_FILENO);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    const std::string program = std::string(TVX_TESTPROG_DIR) + "/queue_saver_testprog";
    execl(program.c_str(), program.c_str(), folder.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipeEnds[1]);
  *out = pipeEnds[0];
  return pid;
}

TEST_F(QueueConcurrencyTest, AKilledSaveAlwaysLeavesAWholeQueue) {
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    int out = -1;
    const pid_t pid = StartSaver(scratch_.string(), &out);
    ASSERT_GT(pid, 0);
    char line[8] = {};
    ASSERT_EQ(read(out, line, 7), 7);
    ASSERT_STREQ(line, "saving\n");
    close(out);
    // Kill at varied points of the series of saves.
    usleep(static_cast<useconds_t>(round * 3000));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver ended on its own: " << status;

    const std::string file = ReadWholeFile("queue.dat");
    std::string why;
    EXPECT_GT(WholeMark(file, &why), 0) << why;
    QueuePtr loaded(QueueLoad());
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->version, 401u);
    EXPECT_EQ(loaded->uploadRate,
              static_cast<uint32_t>(loaded->slots[9].receivedTime.seconds));
  }
}

}  // namespace
