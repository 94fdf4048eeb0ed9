/*
 * Exercises UnitBook against real files in a scratch folder. Each test starts from an empty book
 * opened by SetUp. Issue records units issued at kStart. Upload builds an UploadFacts whose
 * declared size matches its bytes, so only the tests that pass sizes themselves reach the 450 and
 * 454 checks. Reopen loads the same files into a new object, to show which decisions survive a
 * restart. Some tests break the folders on purpose, to check that a failed write leaves the book
 * unchanged.
 */
#include "tools/devserver/unit_book.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "testsupport/files.h"
#include "testsupport/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kAlice = 0x1111;
constexpr uint64_t kBob = 0x2222;
constexpr uint32_t kCore = 0xd1;
constexpr int64_t kStart = 1000000;
constexpr int32_t kDay = 86400;

using testsupport::ReadWholeFile;
using testsupport::WriteWholeFile;

class UnitBookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Accept writes results into this folder, so it must exist before any upload is judged.
    fs::create_directory(dir_ / "results");
    ASSERT_EQ(Reopen(), "");
  }

  std::string Reopen() {
    // A fresh object drops all in-memory state, so anything still known afterwards came from the
    // files.
    book_ = UnitBook();
    return book_.Open((dir_ / "units.txt").string(), (dir_ / "results").string());
  }

  uint64_t Issue(uint64_t user, uint32_t machine, uint32_t core, int32_t deadline) {
    uint64_t n = 0;
    EXPECT_EQ(book_.Issue(user, machine, core, kStart, deadline, "src", &n), "");
    return n;
  }

  Verdict Upload(uint64_t user, uint32_t machine, uint32_t core,
                 const std::string& result, int64_t now,
                 std::optional<uint64_t> claim = std::nullopt) {
    // result outlives the Judge call, so the string_view in UploadFacts stays valid.
    UploadFacts f{user,   machine, core, static_cast<uint32_t>(result.size()),
                  result, claim};
    return book_.Judge(f, now);
  }

  const testsupport::ScratchFolder dir_{"tvx-book"};
  UnitBook book_;
};

TEST_F(UnitBookTest, AcceptedResultIsKeptAndItsUnitClosed) {
  uint64_t n = Issue(kAlice, 1, kCore, kDay);
  EXPECT_EQ(n, 1u);
  Verdict v = Upload(kAlice, 1, kCore, "the result", kStart + 10);
  EXPECT_EQ(v.code, 400u);
  EXPECT_EQ(v.unit, 1u);
  // The file holds exactly the uploaded bytes, under the six-digit padded name.
  EXPECT_EQ(ReadWholeFile(dir_ / "results" / "unit_000001.dat"), "the result");
  EXPECT_EQ(book_.Units()[0].state, UnitState::Returned);
}

TEST_F(UnitBookTest, SecondReturnOfTheSameResultIs434EvenWithAnotherUnitOpen) {
  Issue(kAlice, 1, kCore, kDay);
  Issue(kAlice, 1, kCore, kDay);
  ASSERT_EQ(Upload(kAlice, 1, kCore, "first", kStart).code, 400u);
  Verdict again = Upload(kAlice, 1, kCore, "first", kStart);
  EXPECT_EQ(again.code, 434u);
  EXPECT_EQ(again.unit, 1u);
  // The duplicate search runs before the open-unit search, so the repeat is matched to unit 1 and
  // never takes unit 2.
  EXPECT_EQ(book_.Units()[1].state, UnitState::Open);  // unit 2 is not taken by it
  // Surviving a restart: the duplicate is still known from the kept file.
  ASSERT_EQ(Reopen(), "");
  // After the restart, the hash is read from the book and the bytes come from the kept result
  // file.
  EXPECT_EQ(Upload(kAlice, 1, kCore, "first", kStart).code, 434u);
  EXPECT_EQ(Upload(kAlice, 1, kCore, "second", kStart).code, 400u);
}

TEST_F(UnitBookTest, LateResultIs440AndClosesTheUnit) {
  Issue(kAlice, 1, kCore, kDay);
  // The unit was issued at kStart with a one-day deadline, so kStart + kDay + 1 is one second
  // late.
  Verdict late = Upload(kAlice, 1, kCore, "late", kStart + kDay + 1);
  EXPECT_EQ(late.code, 440u);
  EXPECT_EQ(late.unit, 1u);
  EXPECT_EQ(book_.Units()[0].state, UnitState::Expired);
  EXPECT_FALSE(fs::exists(dir_ / "results" / "unit_000001.dat"));
  // The unit is closed, so nothing is left for a further result.
  EXPECT_EQ(Upload(kAlice, 1, kCore, "late", kStart + kDay + 2).code, 404u);
}

TEST_F(UnitBookTest, DeadlineBoundaryAndUnitsWithoutDeadline) {
  Issue(kAlice, 1, kCore, kDay);
  // Each unit goes to its own machine, so each upload can match only one unit.
  Issue(kAlice, 2, kCore, 0);                                          // none
  Issue(kAlice, 3, kCore, -5);                                         // none either
  // kStart + kDay equals issued plus deadline, which the strict comparison still counts as in
  // time.
  EXPECT_EQ(Upload(kAlice, 1, kCore, "a", kStart + kDay).code, 400u);  // at the deadline
  EXPECT_EQ(Upload(kAlice, 2, kCore, "b", kStart + 100 * kDay).code, 400u);
  EXPECT_EQ(Upload(kAlice, 3, kCore, "c", kStart + 100 * kDay).code, 400u);
}

TEST_F(UnitBookTest, ResultGoesToAUnitStillInTimeBeforeALateOne) {
  Issue(kAlice, 1, kCore, 10);    // unit 1: soon late
  Issue(kAlice, 1, kCore, kDay);  // unit 2
  // At kStart + 100, unit 1 is 90 seconds past its 10-second deadline. The result therefore goes
  // to unit 2, which is still in time, although unit 1 is older.
  Verdict v = Upload(kAlice, 1, kCore, "b", kStart + 100);
  EXPECT_EQ(v.code, 400u);
  EXPECT_EQ(v.unit, 2u);
  // Only unit 1 is open now, so it is taken as the late candidate and closed with 440.
  Verdict w = Upload(kAlice, 1, kCore, "a", kStart + 100);
  EXPECT_EQ(w.code, 440u);
  EXPECT_EQ(w.unit, 1u);
}

struct Refusal {
  const char* what;
  uint64_t user;
  uint32_t machine;
  uint32_t core;
  uint32_t declared;
  std::string result;
  uint32_t code;
};

TEST_F(UnitBookTest, RefusalsNameTheirReason) {
  Issue(kAlice, 1, kCore, kDay);
  // Each row is judged alone against the one open unit. The size rows fail before ownership is
  // checked, and the last row finds Alice's unit on a different core.
  const Refusal refusals[] = {
      {"size 0", kAlice, 1, kCore, 0, "", 450},
      {"fewer bytes than said", kAlice, 1, kCore, 10, "short", 454},
      {"more bytes than said", kAlice, 1, kCore, 2, "long", 454},
      {"another user", kBob, 1, kCore, 1, "x", 404},
      {"another machine of the user", kAlice, 2, kCore, 1, "x", 404},
      {"another core", kAlice, 1, 0x7a, 1, "x", 430},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    UploadFacts f{r.user, r.machine, r.core, r.declared, r.result, std::nullopt};
    EXPECT_EQ(book_.Judge(f, kStart).code, r.code);
  }
  EXPECT_EQ(book_.Units()[0].state, UnitState::Open);  // none of them touched it
}

TEST_F(UnitBookTest, ClaimedUnitDecidesByItself) {
  Issue(kAlice, 1, kCore, kDay);  // 1
  Issue(kAlice, 1, kCore, kDay);  // 2
  Issue(kBob, 1, kCore, kDay);    // 3
  // The claim is followed even though unit 1 is older and open.
  EXPECT_EQ(Upload(kAlice, 1, kCore, "two", kStart, 2).unit, 2u);
  EXPECT_EQ(book_.Units()[0].state, UnitState::Open);
  // A claimed unit that is already returned answers 434 without comparing bytes.
  EXPECT_EQ(Upload(kAlice, 1, kCore, "two again, other bytes", kStart, 2).code, 434u);
  // These are refused as unknown: a unit owned by Bob, a number past the end of the book, and 0.
  EXPECT_EQ(Upload(kAlice, 1, kCore, "x", kStart, 3).code, 404u);  // Bob's
  EXPECT_EQ(Upload(kAlice, 1, kCore, "x", kStart, 4).code, 404u);  // never issued
  EXPECT_EQ(Upload(kAlice, 1, kCore, "x", kStart, 0).code, 404u);
  // The claimed unit is open but of another core.
  EXPECT_EQ(Upload(kAlice, 1, 0x7a, "x", kStart, 1).code, 430u);
  // The first late claim closes unit 1. The next claim reaches the Expired state and is refused
  // again, whereas an unclaimed upload would get 404.
  EXPECT_EQ(Upload(kAlice, 1, kCore, "x", kStart + kDay + 1, 1).code, 440u);
  EXPECT_EQ(Upload(kAlice, 1, kCore, "x", kStart + kDay + 2, 1).code, 440u);
}

TEST_F(UnitBookTest, BookSurvivesARestartUnchanged) {
  uint64_t n = 0;
  // The source contains a blank, which shows the escaping on the way into the book.
  ASSERT_EQ(book_.Issue(kAlice, 3, 0x7a, kStart, kDay, "payload one.dat", &n), "");
  ASSERT_EQ(book_.Issue(kBob, 8, kCore, kStart + 5, 0, "two", &n), "");
  // Returning unit 2 gives it a nonzero result hash, so the hash round trip is tested as well.
  ASSERT_EQ(Upload(kBob, 8, kCore, "r", kStart + 6).code, 400u);
  const std::vector<Unit> before = book_.Units();
  ASSERT_EQ(Reopen(), "");
  ASSERT_EQ(book_.Units().size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const Unit& a = before[i];
    const Unit& b = book_.Units()[i];
    EXPECT_EQ(a.number, b.number);
    EXPECT_EQ(a.user, b.user);
    EXPECT_EQ(a.machine, b.machine);
    EXPECT_EQ(a.core, b.core);
    EXPECT_EQ(a.issued, b.issued);
    EXPECT_EQ(a.deadline, b.deadline);
    EXPECT_EQ(a.state, b.state);
    EXPECT_EQ(a.resultHash, b.resultHash);
  }
  EXPECT_EQ(book_.Units()[0].source, "payload%20one.dat");  // kept escaped
  // NextNumber comes from the count of lines loaded.
  EXPECT_EQ(book_.NextNumber(), 3u);
}

TEST_F(UnitBookTest, ResultThatCannotBeKeptChangesNothing) {
  Issue(kAlice, 1, kCore, kDay);
  fs::remove_all(dir_ / "results");
  // A plain file now stands at the results path, so writing the result fails.
  WriteWholeFile(dir_ / "results", "in the way");  // a file where the folder was
  Verdict v = Upload(kAlice, 1, kCore, "r", kStart);
  // Code 0 marks a server-side failure. The detail carries the write error, and the unit stays
  // open.
  EXPECT_EQ(v.code, 0u);
  EXPECT_NE(v.detail, "");
  EXPECT_EQ(book_.Units()[0].state, UnitState::Open);
  fs::remove(dir_ / "results");
  fs::create_directory(dir_ / "results");
  // With the folder restored, the same upload is accepted, which shows the failure left nothing
  // behind.
  EXPECT_EQ(Upload(kAlice, 1, kCore, "r", kStart).code, 400u);
}

TEST_F(UnitBookTest, UnitThatCannotBeBookedIsNotHandedOut) {
  UnitBook elsewhere;
  // The book's folder does not exist, but a missing book still opens as empty. Only the first Save
  // fails.
  ASSERT_EQ(elsewhere.Open((dir_ / "gone" / "units.txt").string(), dir_.path().string()), "");
  uint64_t n = 99;
  // The failed Save rolls back the append. n is reset from 99 to 0, and the next number stays 1.
  EXPECT_NE(elsewhere.Issue(kAlice, 1, kCore, kStart, kDay, "src", &n), "");
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(elsewhere.Units().empty());
  EXPECT_EQ(elsewhere.NextNumber(), 1u);
}

TEST_F(UnitBookTest, DamagedBookIsRefused) {
  // The three lines are refused for different reasons: an unknown state letter, a first line
  // numbered 2, and a line missing its last fields.
  for (const char* text : {"1 0000000000001111 1 d1 1000000 86400 q 0000000000000000 s\n",
                           "2 0000000000001111 1 d1 1000000 86400 o 0000000000000000 s\n",
                           "1 0000000000001111 1 d1\n"}) {
    WriteWholeFile(dir_ / "units.txt", text);
    EXPECT_NE(Reopen(), "") << text;
  }
}

}  // namespace
