// The step after a unit's core has finished, on a real "queue.dat" in a
// scratch folder: the result leaves the work folder and reaches the disk
// before the queue is saved with the unit DONE. Batch mode with two more
// units waiting keeps the step off the network.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "client/work_loop_internal.h"
#include "cores/core_contract.h"
#include "cores/unit_result.h"
#include "facts/settings.h"
#include "queue/queue.h"
#include "runtime/memory.h"
#include "testsupport/files.h"
#include "testsupport/scratch_folder.h"
#include "testsupport/sync_record.h"

namespace {

namespace fs = std::filesystem;
using testsupport::SyncRecord;

class FinishUnitTest : public testsupport::ScratchFolderTest {
 protected:
  void SetUp() override {
    fs::create_directory("work");
    ASSERT_EQ(ResultsFolderPrepare(), 0);
    queue_ = QueueCreate();
    ASSERT_NE(queue_, nullptr);
    for (const uint32_t i : {3u, 5u, 6u}) {
      queue_->slots[i].state = READY;
      queue_->slots[i].receivedTime = TimeValue{100 + i, 0};
    }
    queue_->slots[3].state = ACTIVE;
    Settings.batchMode = true;
  }
  void TearDown() override {
    SyncRecord::Stop();
    Settings.batchMode = false;
    MemFree(queue_);
  }

  WorkQueue* queue_ = nullptr;
};

// The index of the first call that starts with prefix and holds part, or
// the number of calls when there is none.
size_t Find(const std::vector<std::string>& calls, const std::string& prefix,
            const std::string& part = "") {
  const auto at = std::find_if(calls.begin(), calls.end(), [&](const std::string& c) {
    return c.starts_with(prefix) && c.find(part) != std::string::npos;
  });
  return static_cast<size_t>(at - calls.begin());
}

TEST_F(FinishUnitTest, TheResultIsOnTheDiskOutsideTheWorkFolderBeforeTheUnitIsDone) {
  testsupport::WriteWholeFile("work/wuresults_03.dat", "result of unit 3");
  WorkLoop loop{};
  loop.queue = queue_;
  loop.position = 3;
  loop.exitCode = FINISHED_UNIT;

  SyncRecord::Start();
  EXPECT_EQ(FinishUnit(&loop), PassNext::kGoOn);
  const std::vector<std::string> calls = SyncRecord::Stop();

  WorkQueue* saved = QueueLoad();
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(saved->slots[3].state, DONE);
  MemFree(saved);
  EXPECT_EQ(testsupport::ReadWholeFile("results/wuresults_03.dat"), "result of unit 3");
  EXPECT_FALSE(testsupport::FileExists("work/wuresults_03.dat"));

  const std::string here = fs::current_path().string();
  const size_t dataSynced = Find(calls, "fsync " + here + "/results/wuresults_03.dat.");
  const size_t named = Find(calls, "rename results/wuresults_03.dat.",
                            " results/wuresults_03.dat");
  const size_t folderSynced =
      std::find(calls.begin(), calls.end(), "fsync " + here + "/results") - calls.begin();
  const size_t doneSaved = Find(calls, "rename queue.dat.", " queue.dat");
  ASSERT_LT(doneSaved, calls.size()) << testing::PrintToString(calls);
  EXPECT_LT(dataSynced, named) << testing::PrintToString(calls);
  EXPECT_LT(named, folderSynced) << testing::PrintToString(calls);
  EXPECT_LT(folderSynced, doneSaved) << testing::PrintToString(calls);
}

}  // namespace
