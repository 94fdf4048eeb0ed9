// Batched changes on a real SQLite store: many threads' hand-outs share
// transactions, none gets a unit twice, and each is committed once Run
// returns (a second connection sees it).
#include "projectserver/write_batch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(WriteBatchTest, ThreadsHandOutThroughOneBatchEachUnitOnceAndCommitted) {
  char pattern[] = "/tmp/tvx-batch-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string db = std::string(pattern) + "/project.db";
  std::string error;
  std::unique_ptr<Store> store = Store::OpenAndMigrate(db, &error);
  ASSERT_TRUE(store) << error;
  constexpr int kThreads = 8, kEach = 15;
  for (int i = 0; i < kThreads * kEach; ++i) {
    uint64_t n = 0;
    ASSERT_EQ(store->AddUnit({0xD1, "p", 600, "u"}, 0, &n), "");
  }
  std::unique_ptr<Store> observer = Store::Open(db, &error);
  ASSERT_TRUE(observer) << error;
  std::mutex lock;
  std::vector<uint64_t> handed;
  {
    WriteBatch batch(*store);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          HandedUnit unit;
          bool found = false;
          ASSERT_EQ(batch.Run([&](Store& s) {
            return s.HandOut(100 + t, 1, 50, &unit, &found);
          }),
                    "");
          ASSERT_TRUE(found);
          std::lock_guard<std::mutex> hold(lock);
          handed.push_back(unit.number);
        }
      });
    }
    for (std::thread& t : threads) t.join();
    StoreCounts seen{};
    ASSERT_EQ(observer->Counts(50, &seen), "");
    EXPECT_EQ(seen.out, kThreads * kEach) << "committed before Run returned";
  }
  EXPECT_EQ(std::set<uint64_t>(handed.begin(), handed.end()).size(),
            static_cast<size_t>(kThreads * kEach));
  std::filesystem::remove_all(pattern);
}

}  // namespace
