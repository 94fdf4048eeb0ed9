// The store, the same cases against SQLite and against a private PostgreSQL
// cluster: the real engines are the oracle for what a transaction keeps.
#include "projectserver/store.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "projectserver/test_databases.h"
#include "testsupport/scratch_folder.h"

namespace {

constexpr uint32_t kCore = 0xA7;
constexpr uint64_t kUserA = 0x1122334455667788ull;
constexpr uint64_t kUserB = 0xF000000000000001ull;  // above 2^63: kept bit for bit

class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    test_databases::ChooseDatabase(GetParam(), folder_.path(), &db_);
    if (IsSkipped() || HasFatalFailure()) return;
    std::string error;
    store_ = Store::OpenAndMigrate(db_, &error);
    ASSERT_TRUE(store_) << error;
  }

  void TearDown() override { store_.reset(); }

  uint64_t Add(const std::string& payload, int32_t deadline = 0, uint32_t core = kCore) {
    uint64_t number = 0;
    EXPECT_EQ(store_->AddUnit({core, payload, deadline, "unit " + payload}, 0, &number),
              "");
    return number;
  }

  // The unit handed out, or 0 for none.
  uint64_t HandOut(uint64_t user, uint32_t machine, int64_t now,
                   HandedUnit* unit = nullptr) {
    HandedUnit got;
    bool found = false;
    EXPECT_EQ(store_->HandOut(user, machine, now, &got, &found), "");
    if (unit != nullptr) *unit = got;
    return found ? got.number : 0;
  }

  UploadVerdict Upload(uint64_t user, uint32_t machine, std::string_view bytes,
                       int64_t now, uint32_t core = kCore) {
    return store_->TakeResult({user, machine, core, static_cast<uint32_t>(bytes.size()),
                               bytes, "volunteer", "team"},
                              now);
  }

  StoreCounts Counts(int64_t now) {
    StoreCounts c{};
    EXPECT_EQ(store_->Counts(now, &c), "");
    return c;
  }

  const testsupport::ScratchFolder folder_{"tvx-store"};  // for a SQLite store
  std::string db_;
  std::unique_ptr<Store> store_;
};

TEST_P(StoreTest, MigratingAgainChangesNothingAndOpenWantsACurrentSchema) {
  Add("x");
  std::string error;
  EXPECT_TRUE(Store::OpenAndMigrate(db_, &error)) << error;
  EXPECT_TRUE(Store::Open(db_, &error)) << error;
  EXPECT_EQ(Counts(0).queued, 1);
  if (GetParam() == "sqlite") {
    EXPECT_FALSE(Store::Open((folder_ / "fresh.db").string(), &error));
    EXPECT_NE(error.find("tvx-project init"), std::string::npos) << error;
  }
}

TEST_P(StoreTest, UnitsGoOutOldestFirstEachToOneHost) {
  const uint64_t first = Add("one");
  const uint64_t second = Add("two");
  EXPECT_LT(first, second);
  HandedUnit unit;
  EXPECT_EQ(HandOut(kUserA, 1, 100, &unit), first);
  EXPECT_EQ(unit.payload, "one");
  EXPECT_EQ(unit.core, kCore);
  EXPECT_EQ(unit.name, "unit one");
  EXPECT_EQ(HandOut(kUserB, 2, 100), second);
  EXPECT_EQ(HandOut(kUserB, 2, 100), 0u);
  StoreCounts c = Counts(100);
  EXPECT_EQ(c.queued, 0);
  EXPECT_EQ(c.out, 2);
}

TEST_P(StoreTest, AUnitPastItsDeadlineGoesOutAgainAndItsLateResultGets440) {
  const uint64_t unit = Add("work", 10);
  EXPECT_EQ(HandOut(kUserA, 1, 100), unit);
  EXPECT_EQ(HandOut(kUserB, 1, 110), 0u) << "still within its deadline";
  EXPECT_EQ(Counts(111).expired, 1);
  EXPECT_EQ(HandOut(kUserB, 1, 111), unit);
  EXPECT_EQ(Upload(kUserA, 1, "late", 112).code, 440u);
  UploadVerdict v = Upload(kUserB, 1, "in time", 112);
  EXPECT_EQ(v.code, 400u);
  EXPECT_EQ(v.unit, unit);
  StoreCounts c = Counts(112);
  EXPECT_EQ(c.done, 1);
  EXPECT_EQ(c.results, 1);
  EXPECT_EQ(c.expired + c.out + c.queued, 0);
}

TEST_P(StoreTest, ALateResultOfAUnitNobodyElseTookExpiresIt) {
  const uint64_t unit = Add("work", 5);
  EXPECT_EQ(HandOut(kUserA, 1, 100), unit);
  EXPECT_EQ(Upload(kUserA, 1, "late", 200).code, 440u);
  EXPECT_EQ(Counts(200).expired, 1);
  EXPECT_EQ(HandOut(kUserB, 3, 201), unit);
}

TEST_P(StoreTest, UploadsAreJudgedByTheirCodes) {
  Add("a");
  Add("b", 0, 0xB0);
  EXPECT_EQ(HandOut(kUserA, 1, 0), 1u);
  struct Case {
    const char* what;
    uint64_t user;
    uint32_t machine;
    uint32_t core;
    uint32_t declared;
    std::string bytes;
    uint32_t code;
  } cases[] = {
      {"size zero", kUserA, 1, kCore, 0, "", 450},
      {"fewer bytes than declared", kUserA, 1, kCore, 9, "short", 454},
      {"more bytes than declared", kUserA, 1, kCore, 2, "longer", 454},
      {"another machine of the user", kUserA, 2, kCore, 1, "r", 404},
      {"an unknown user", kUserB, 1, kCore, 1, "r", 404},
      {"another core", kUserA, 1, 0xB0, 1, "r", 430},
      {"the unit's result", kUserA, 1, kCore, 6, "result", 400},
      {"the same result again", kUserA, 1, kCore, 6, "result", 434},
      {"another result, no unit left", kUserA, 1, kCore, 5, "other", 404},
  };
  for (const Case& c : cases) {
    UploadVerdict v =
        store_->TakeResult({c.user, c.machine, c.core, c.declared, c.bytes, "n", "t"}, 0);
    EXPECT_EQ(v.code, c.code) << c.what << ": " << v.detail;
  }
  StoreCounts c = Counts(0);
  EXPECT_EQ(c.done, 1);
  EXPECT_EQ(c.results, 1);
  EXPECT_EQ(c.queued, 1);
}

TEST_P(StoreTest, AResultReturnedByAnotherHostFirstGets434) {
  const uint64_t unit = Add("work", 5);
  EXPECT_EQ(HandOut(kUserA, 1, 100), unit);
  EXPECT_EQ(HandOut(kUserB, 1, 106), unit);
  EXPECT_EQ(Upload(kUserB, 1, "b's", 107).code, 400u);
  EXPECT_EQ(Upload(kUserA, 1, "a's", 108).code, 434u);
}

TEST_P(StoreTest, UserIdsAreNeverZeroNorIssuedTwice) {
  std::set<uint64_t> seen;
  for (int i = 0; i < 50; ++i) {
    uint64_t id = 0;
    ASSERT_EQ(store_->IssueUserId("name", "team", 0, &id), "");
    EXPECT_NE(id, 0u);
    EXPECT_TRUE(seen.insert(id).second);
  }
  EXPECT_EQ(Counts(0).users, 50);
}

TEST_P(StoreTest, NamesThatAreNotUtf8AreKeptMended) {
  Add("a");
  ASSERT_EQ(HandOut(kUserA, 1, 0), 1u);
  const std::string name = "caf\xE9 \xFF";  // Latin-1 bytes
  EXPECT_EQ(store_->TakeResult({kUserA, 1, kCore, 1, "r", name, "\xC0\x80"}, 0).code,
            400u);
  std::vector<VolunteerTally> volunteers, teams;
  ASSERT_EQ(store_->Tallies(&volunteers, &teams), "");
  ASSERT_EQ(volunteers.size(), 1u);
  EXPECT_EQ(volunteers[0].label, "caf\xEF\xBF\xBD \xEF\xBF\xBD");
  ASSERT_EQ(teams.size(), 1u);
  EXPECT_EQ(teams[0].label, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_P(StoreTest, TalliesCountResultsPerVolunteerAndTeamAndResultsExportWhole) {
  const std::string big(300000, '\x01');
  for (int i = 0; i < 3; ++i) Add("u" + std::to_string(i));
  ASSERT_EQ(HandOut(kUserA, 1, 0), 1u);
  ASSERT_EQ(HandOut(kUserA, 1, 0), 2u);
  ASSERT_EQ(HandOut(kUserB, 1, 0), 3u);
  EXPECT_EQ(store_->TakeResult({kUserA, 1, kCore, 1, "1", "ann", "blue"}, 0).code, 400u);
  EXPECT_EQ(store_->TakeResult({kUserA, 1, kCore, 2, "22", "ann", "blue"}, 0).code, 400u);
  EXPECT_EQ(store_->TakeResult({kUserB, 1, kCore, 300000, big, "", "0"}, 0).code, 400u);
  std::vector<VolunteerTally> volunteers, teams;
  ASSERT_EQ(store_->Tallies(&volunteers, &teams), "");
  ASSERT_EQ(volunteers.size(), 2u);
  EXPECT_EQ(volunteers[0].label, "ann");
  EXPECT_EQ(volunteers[0].results, 2);
  EXPECT_EQ(volunteers[1].label, "F000000000000001");
  ASSERT_EQ(teams.size(), 1u) << "no team (\"0\") is not a team";
  EXPECT_EQ(teams[0].label, "blue");
  std::vector<StoredResult> results;
  ASSERT_EQ(store_->EachResult([&](const StoredResult& r) {
    results.push_back(r);
    return std::string();
  }),
            "");
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].bytes, "1");
  EXPECT_EQ(results[2].unit, 3u);
  EXPECT_EQ(results[2].bytes, big);
}

TEST_P(StoreTest, HostsRacingOverSeveralConnectionsNeverShareAUnit) {
  constexpr int kUnits = 60;
  for (int i = 0; i < kUnits; ++i) Add("u", 1000);
  std::mutex lock;
  std::vector<uint64_t> handed;
  std::vector<std::thread> hosts;
  for (int h = 0; h < 4; ++h) {
    hosts.emplace_back([&, h] {
      std::string error;
      std::unique_ptr<Store> own = Store::Open(db_, &error);
      ASSERT_TRUE(own) << error;
      for (;;) {
        HandedUnit unit;
        bool found = false;
        ASSERT_EQ(own->HandOut(kUserA + h, 1, 50, &unit, &found), "");
        if (!found) return;
        std::lock_guard<std::mutex> hold(lock);
        handed.push_back(unit.number);
      }
    });
  }
  for (std::thread& t : hosts) t.join();
  std::set<uint64_t> distinct(handed.begin(), handed.end());
  EXPECT_EQ(handed.size(), static_cast<size_t>(kUnits));
  EXPECT_EQ(distinct.size(), handed.size());
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, ::testing::Values("sqlite", "postgresql"),
                         [](const ::testing::TestParamInfo<std::string>& engine) {
                           return engine.param;
                         });

}  // namespace
