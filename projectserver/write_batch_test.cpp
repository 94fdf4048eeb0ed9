// Batched changes on the real engines: many threads' hand-outs share
// transactions, two batches on their own connections (two servers sharing
// one database) never hand out a unit twice, and each change is committed
// once Run returns (a further connection sees it).
#include "projectserver/write_batch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "projectserver/test_databases.h"
#include "testsupport/scratch_folder.h"

namespace {

class WriteBatchTest : public ::testing::TestWithParam<std::string> {
 protected:
  // ChooseDatabase fills db_ for the engine named by the parameter; it may also skip the test or
  // fail it fatally, which IsSkipped and HasFatalFailure report.
  void SetUp() override {
    test_databases::ChooseDatabase(GetParam(), folder_.path(), &db_);
    if (IsSkipped() || HasFatalFailure()) return;
  }

  std::string db_;
  const testsupport::ScratchFolder folder_{"tvx-batch"};  // for a SQLite store
};

TEST_P(WriteBatchTest, TwoBatchesHandOutEachUnitOnceAndCommitBeforeAnswering) {
  // Eight threads each take 15 units, 120 in all, with four threads on each of the two batches;
  // exactly 120 units are added, so every hand-out must succeed.
  constexpr int kBatches = 2, kThreads = 8, kEach = 15;
  std::string error;
  std::unique_ptr<Store> observer = Store::OpenAndMigrate(db_, &error);
  ASSERT_TRUE(observer) << error;
  // The observer migrates the schema before the batch connections open it with plain Open;
  // afterwards it reads on its own connection, outside either batch.
  for (int i = 0; i < kThreads * kEach; ++i) {
    uint64_t n = 0;
    ASSERT_EQ(observer->AddUnit({0xD1, "p", 600, "u"}, 0, &n), "");
  }
  std::vector<std::unique_ptr<Store>> connections;
  std::vector<std::unique_ptr<WriteBatch>> batches;
  for (int b = 0; b < kBatches; ++b) {
    connections.push_back(Store::Open(db_, &error));
    ASSERT_TRUE(connections.back()) << error;
    connections.back()->SetOpenPerHost(kEach);  // each thread is a host of its own
    batches.push_back(
        std::make_unique<WriteBatch>(std::vector{connections.back().get()}));
  }
  std::vector<uint64_t> users(kThreads);
  for (uint64_t& user : users) ASSERT_EQ(observer->IssueUserId("v", "t", 0, &user), "");
  std::mutex lock;
  std::vector<uint64_t> handed;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Threads alternate between the batches by parity, so each batch's single connection serves
      // four threads at once.
      WriteBatch& batch = *batches[t % kBatches];
      for (int i = 0; i < kEach; ++i) {
        HandedUnit unit;
        HandOutcome outcome{};
        ASSERT_EQ(batch.Run([&](Store& s) {
          return s.HandOut({users[t], 1, "v", "t"}, 50, &unit, &outcome);
        }),
                  "");
        ASSERT_EQ(outcome, HandOutcome::Handed);
        // The lock makes pushing a unit and reading the observer's count one step: every unit
        // pushed so far had its Run return, so its commit must already show in seen.out.
        std::lock_guard<std::mutex> hold(lock);
        handed.push_back(unit.number);
        StoreCounts seen{};
        ASSERT_EQ(observer->Counts(&seen), "");
        EXPECT_GE(seen.out, static_cast<int64_t>(handed.size()))
            << "a unit answered as handed out is committed";
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Destroying the batches joins their writers before the final checks.
  batches.clear();
  EXPECT_EQ(handed.size(), static_cast<size_t>(kThreads * kEach));
  // A set as large as the list means no unit number was handed out twice across the two
  // connections.
  EXPECT_EQ(std::set<uint64_t>(handed.begin(), handed.end()).size(), handed.size());
}

INSTANTIATE_TEST_SUITE_P(Engines, WriteBatchTest,
                         ::testing::Values("sqlite", "postgresql"),
                         [](const ::testing::TestParamInfo<std::string>& engine) {
                           return engine.param;
                         });

}  // namespace
