// The store, the same cases against SQLite and against a private PostgreSQL
// cluster: the real engines are the oracle for what a transaction keeps.
// Every transition runs on a fixed clock.
#include "projectserver/store.h"

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "projectserver/test_databases.h"
#include "projectserver/unit_ticket.h"
#include "projectserver/web_snapshot.h"
#include "testsupport/scratch_folder.h"

namespace {

constexpr uint32_t kCore = 0xA7;

struct Options {
  int32_t deadline = kDefaultDeadline;
  int32_t quorum = 1;
  int32_t maxCopies = 1;
  int64_t credit = 1;
  bool ticketed = true;
  std::string compare = {};
  uint32_t core = kCore;
  bool adaptive = false;
};

class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Each test starts from a new, empty store on the engine named by the test parameter.
  void SetUp() override { Fresh(folder_.path()); }

  // A new, empty store (SQLite: in folder).
  void Fresh(const std::filesystem::path& folder) {
    // The old store is dropped before a new database is chosen, so a test can call Fresh again, as
    // the quorum table does, without two stores open on one folder.
    store_.reset();
    std::filesystem::create_directories(folder);
    test_databases::ChooseDatabase(GetParam(), folder, &db_);
    // ChooseDatabase may skip the test or fail it fatally; either way store_ stays null and the
    // caller must stop.
    if (IsSkipped() || HasFatalFailure()) return;
    std::string error;
    // OpenAndMigrate both opens the store and brings its schema up to date, so every test starts
    // on the current schema.
    store_ = Store::OpenAndMigrate(db_, &error);
    ASSERT_TRUE(store_) << error;
  }

  void TearDown() override { store_.reset(); }

  // Returns the unit number AddUnit reports, or 0 when AddUnit failed; the failure is recorded as
  // a non-fatal expectation, so the test goes on.
  uint64_t Add(const std::string& payload, const Options& o = {}) {
    uint64_t number = 0;
    // The unit's name is always "unit " followed by its payload, which the oldest-first test
    // checks on the handed copy.
    NewUnit unit{o.core,      payload,  o.deadline, "unit " + payload, o.quorum,
                 o.maxCopies, o.credit, o.compare,  o.ticketed,        o.adaptive};
    EXPECT_EQ(store_->AddUnit(unit, 0, &number), "");
    return number;
  }

  // A user ID the store issued.
  uint64_t User(const std::string& name = "volunteer") {
    // Starts at 0 so a failed issue returns 0, which no issued ID equals.
    uint64_t id = 0;
    EXPECT_EQ(store_->IssueUserId(name, "team", 0, &id), "");
    return id;
  }

  // The copy handed to the host (its number is 0 when none was).
  HandedUnit HandOut(uint64_t user, uint32_t machine, int64_t now,
                     const std::string& name = "volunteer",
                     const std::string& team = "team") {
    HandedUnit got;
    HandOutcome outcome{};
    // Only an empty error string means the store call itself worked; the outcome then says whether
    // a copy was handed.
    EXPECT_EQ(store_->HandOut({user, machine, name, team}, now, &got, &outcome), "");
    // Any outcome but Handed clears the number, so a test can compare against 0 without checking
    // the outcome.
    if (outcome != HandOutcome::Handed) got.number = 0;
    return got;
  }

  // What a core returns for a copy: its ticket, when it has one, then bytes.
  static std::string Result(const HandedUnit& copy, const std::string& bytes) {
    // When the handed payload opens with a readable ticket, the result echoes its first
    // kTicketSize bytes and then the bytes; an unticketed payload, as the former schema's units
    // carry, gives the bytes alone.
    Ticket ticket{};
    return ReadTicket(copy.payload, &ticket) ? copy.payload.substr(0, kTicketSize) + bytes
                                             : bytes;
  }

  uint32_t Upload(uint64_t user, uint32_t machine, const std::string& sent, int64_t now,
                  uint32_t core = kCore, const std::string& name = "volunteer",
                  const std::string& team = "team") {
    // The declared size is the true length of sent; the direct TakeResult calls in the
    // ticketed-upload test differ from it on purpose.
    UploadVerdict v = store_->TakeResult(
        {user, machine, core, static_cast<uint32_t>(sent.size()), sent, name, team}, now);
    // A code of 0 is taken as a store failure, and its detail becomes the test's failure message.
    if (v.code == 0) ADD_FAILURE() << v.detail;
    return v.code;
  }

  uint32_t Return(uint64_t user, uint32_t machine, const HandedUnit& copy,
                  const std::string& bytes, int64_t now,
                  const std::string& name = "volunteer", const std::string& team = "team") {
    // Always uploads for kCore, the core every copy the tests return was added with.
    return Upload(user, machine, Result(copy, bytes), now, kCore, name, team);
  }

  // Store-wide counts of units by state, results and credit, as the store reports them.
  StoreCounts Counts() {
    StoreCounts c{};
    EXPECT_EQ(store_->Counts(&c), "");
    return c;
  }

  // Every result kept: unit -> "verdict:bytes" lines, canonical ones marked.
  std::map<uint64_t, std::vector<std::string>> Kept() {
    std::map<uint64_t, std::vector<std::string>> kept;
    // Passing true visits every kept result, marking the canonical one with "*"; the results of
    // one unit stay in the order EachResult gives them.
    EXPECT_EQ(store_->EachResult(true,
                                 [&](const StoredResult& r) {
                                   kept[r.unit].push_back(r.verdict + ":" + r.bytes +
                                                          (r.canonical ? "*" : ""));
                                   return std::string();
                                 }),
              "");
    return kept;
  }

  std::map<uint64_t, std::string> Canonical() {
    std::map<uint64_t, std::string> kept;
    // Passing false is expected to visit only the canonical result of each unit; were more
    // visited, the last one seen would overwrite the earlier ones in the map.
    EXPECT_EQ(store_->EachResult(false,
                                 [&](const StoredResult& r) {
                                   kept[r.unit] = r.bytes;
                                   return std::string();
                                 }),
              "");
    return kept;
  }

  // The SQLite file and every per-case subfolder live under this folder for the test's lifetime.
  const testsupport::ScratchFolder folder_{"tvx-store"};  // for a SQLite store
  std::string db_;
  std::unique_ptr<Store> store_;
};

TEST_P(StoreTest, MigratingAgainChangesNothingAndOpenWantsACurrentSchema) {
  // One queued unit, so the count after both reopenings shows the data outlived the second
  // migration.
  Add("x");
  std::string error;
  // A second OpenAndMigrate on a current schema must succeed and leave the unit queued.
  EXPECT_TRUE(Store::OpenAndMigrate(db_, &error)) << error;
  EXPECT_TRUE(Store::Open(db_, &error)) << error;
  EXPECT_EQ(Counts().queued, 1);
  if (GetParam() == "sqlite") {
    // fresh.db does not exist yet, so Open finds no current schema and must refuse it; its error
    // must point to the init command.
    EXPECT_FALSE(Store::Open((folder_ / "fresh.db").string(), &error));
    EXPECT_NE(error.find("tvx-project init"), std::string::npos) << error;
  }
}

// A store of the schema before tickets and quorums, with a unit queued, one
// expired, one done, and two out to one host: init upgrades it in place.
TEST_P(StoreTest, AStoreOfTheFormerSchemaUpgradesKeepingItsResults) {
  // The store SetUp opened is dropped, and a separate database under "old" is built by hand in the
  // former layout.
  store_.reset();
  std::filesystem::create_directories(folder_ / "old");
  test_databases::ChooseDatabase(GetParam(), folder_ / "old", &db_);
  if (IsSkipped() || HasFatalFailure()) return;
  std::string error;
  std::unique_ptr<SqlConnection> db = OpenDatabase(db_, &error);
  ASSERT_TRUE(db) << error;
  // Core 167 in these rows equals kCore (0xA7), so the uploads below with kCore match them.
  std::string script = R"(
CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at BIGINT NOT NULL);
INSERT INTO schema_migrations VALUES (1, 0), (2, 0);
CREATE TABLE users (id BIGINT PRIMARY KEY, name TEXT NOT NULL, team TEXT NOT NULL,
  issued_at BIGINT NOT NULL);
CREATE TABLE units (number SERIAL PRIMARY KEY, core BIGINT NOT NULL, payload BLOB NOT NULL,
  deadline BIGINT NOT NULL, name TEXT NOT NULL, state TEXT NOT NULL, user_id BIGINT,
  machine BIGINT, handed_at BIGINT, due_at BIGINT NOT NULL DEFAULT 0,
  added_at BIGINT NOT NULL);
CREATE INDEX units_by_state ON units (state, number);
CREATE INDEX units_by_due ON units (state, due_at);
CREATE TABLE handouts (id SERIAL PRIMARY KEY, unit BIGINT NOT NULL REFERENCES units (number),
  user_id BIGINT NOT NULL, machine BIGINT NOT NULL, core BIGINT NOT NULL,
  handed_at BIGINT NOT NULL, due_at BIGINT NOT NULL, closed INTEGER NOT NULL DEFAULT 0);
CREATE INDEX handouts_by_host ON handouts (user_id, machine, closed);
CREATE TABLE results (id SERIAL PRIMARY KEY,
  unit BIGINT NOT NULL UNIQUE REFERENCES units (number), user_id BIGINT NOT NULL,
  machine BIGINT NOT NULL, user_name TEXT NOT NULL, team TEXT NOT NULL, bytes BLOB NOT NULL,
  hash BIGINT NOT NULL, accepted_at BIGINT NOT NULL);
CREATE INDEX results_by_host ON results (user_id, machine, hash);
INSERT INTO units (core, payload, deadline, name, state, user_id, machine, handed_at,
  due_at, added_at) VALUES
  (167, 'p1', 0, 'n', 'done', 7, 1, 0, 0, 0),
  (167, 'p2', 10, 'n', 'expired', 7, 1, 0, 10, 0),
  (167, 'p3', 100, 'n', 'out', 9, 1, 0, 100, 0),
  (167, 'p4', 100, 'n', 'out', 9, 1, 0, 100, 0),
  (167, 'p5', 100, 'n', 'queued', NULL, NULL, NULL, 0, 0);
INSERT INTO handouts (unit, user_id, machine, core, handed_at, due_at, closed) VALUES
  (1, 7, 1, 167, 0, 0, 1), (2, 7, 1, 167, 0, 10, 1), (3, 9, 1, 167, 0, 100, 0),
  (4, 9, 1, 167, 0, 100, 0);
INSERT INTO results (unit, user_id, machine, user_name, team, bytes, hash, accepted_at)
  VALUES (1, 7, 1, 'early bird', 'old team', 'r1', 0, 0);
INSERT INTO users VALUES (9, 'nine', '', 0);
)";
  // The script is written with SERIAL and BLOB, and each is swapped for the engine's own spelling
  // before it runs.
  for (auto [from, to] : {std::pair<std::string, std::string>{"SERIAL", db->dialect().serialKey},
                          {"BLOB", db->dialect().blobType}}) {
    // The search resumes past the inserted text, so a replacement that itself contains the
    // searched word is not found and replaced again without end.
    for (size_t at = script.find(from); at != std::string::npos;
         at = script.find(from, at + to.size())) {
      script.replace(at, from.size(), to);
    }
  }
  if (GetParam() == "postgresql") {
    // Blob literals as bytes.
    for (const char* p : {"'p1'", "'p2'", "'p3'", "'p4'", "'p5'", "'r1'"}) {
      const std::string quoted = p;
      script.replace(script.find(quoted), quoted.size(), quoted + "::BYTEA");
    }
  }
  // The whole former schema, with its rows, is written before any store opens it.
  ASSERT_EQ(db->RunScript(script), "");
  // The raw connection closes first, so the migration runs with no other connection open.
  db.reset();
  // Migrating the old layout in place must keep its rows, as the counts below check.
  store_ = Store::OpenAndMigrate(db_, &error);
  ASSERT_TRUE(store_) << error;
  StoreCounts c = Counts();
  EXPECT_EQ(c.done, 1);
  // The expired unit has gone back to the queue, next to the one that was queued.
  EXPECT_EQ(c.queued, 2) << "the queued and the expired one";
  EXPECT_EQ(c.out, 2);
  EXPECT_EQ(c.valid, 1);
  EXPECT_EQ(c.creditGranted, 1);
  // User 9 was already a row; the user of the kept result, which had no row, now has one.
  EXPECT_EQ(c.users, 2) << "the volunteer of the kept result is one now";
  EXPECT_EQ(Canonical(), (std::map<uint64_t, std::string>{{1, "r1"}}));
  std::vector<VolunteerTally> volunteers, teams;
  ASSERT_EQ(store_->Tallies(&volunteers, &teams), "");
  ASSERT_EQ(volunteers.size(), 1u);
  // Labels carry the name, then " #" and a suffix, so only the start is compared.
  EXPECT_EQ(volunteers[0].label.rfind("early bird #", 0), 0u) << volunteers[0].label;
  // The pages' kept totals start from the results kept before; they list
  // only the volunteer whose result was judged.
  std::vector<VolunteerStanding> standings;
  ASSERT_EQ(store_->Standings(&standings), "");
  ASSERT_EQ(standings.size(), 1u);
  EXPECT_EQ(standings[0].name, "early bird");
  EXPECT_EQ(standings[0].credit, 1);
  EXPECT_EQ(standings[0].valid, 1);
  EXPECT_GT(standings[0].number, 0);
  // Host 9 holds two hand-outs that carry no ticket: its result could be
  // either's, so it is refused and changes nothing.
  EXPECT_EQ(Upload(9, 1, "which?", 50, kCore, "nine"), 404u);
  EXPECT_EQ(Counts().out, 2);
  // Machine 2 of user 9 is a host with no hand-outs, and the oldest queued unit is the formerly
  // expired number 2.
  const HandedUnit next = HandOut(9, 2, 50);
  EXPECT_EQ(next.number, 2u);
  EXPECT_EQ(next.payload, "p2") << "units stored before carry no ticket";
}

// A unit that never lapses is lost once its host goes silent: the store
// takes none without a deadline, nor one of more than a year.
TEST_P(StoreTest, EveryUnitHasADeadline) {
  // A deadline of 0, a negative one and one second past kLongestDeadline are each refused, with no
  // number given.
  for (const int32_t deadline : {0, -1, kLongestDeadline + 1}) {
    // Starts at 1 so the check below shows the refusal set the number back to 0.
    uint64_t number = 1;
    EXPECT_NE(store_->AddUnit({kCore, "p", deadline, "n"}, 0, &number), "") << deadline;
    EXPECT_EQ(number, 0u);
  }
  EXPECT_EQ(Counts().queued, 0);
  // kLongestDeadline itself is still taken.
  Add("longest", {.deadline = kLongestDeadline});
  EXPECT_EQ(Counts().queued, 1);
}

// Units an older version stored without a deadline, one queued and one out:
// the upgrade gives the queued one the default deadline, and the copy out
// comes back once that long has passed since the upgrade.
TEST_P(StoreTest, UnitsStoredWithoutADeadlineComeBackAfterTheUpgrade) {
  // Unit 1 goes out below; unit 2 stays queued.
  Add("out");
  Add("queued");
  const uint64_t a = User(), b = User(), c = User();
  ASSERT_EQ(HandOut(a, 1, 10).number, 1u);
  std::string error;
  std::unique_ptr<SqlConnection> db = OpenDatabase(db_, &error);
  ASSERT_TRUE(db) << error;
  // As the former schema kept them (0 meant none), before migration 6,
  // which gives every unit a deadline; the one after it undone as well.
  ASSERT_EQ(db->RunScript("UPDATE units SET deadline = 0; UPDATE handouts SET due_at = 0; "
                          "ALTER TABLE servers DROP COLUMN open_per_user; "
                          "DELETE FROM schema_migrations WHERE version >= 6"),
            "");
  db.reset();
  store_.reset();
  // The wall clock is read before and after the upgrade because the copy out gets its new due time
  // from the moment of migration, somewhere between the two readings.
  const int64_t before = std::time(nullptr);
  store_ = Store::OpenAndMigrate(db_, &error);
  const int64_t after = std::time(nullptr);
  ASSERT_TRUE(store_) << error;

  // The queued unit got kDefaultDeadline from the upgrade; its copy is handed to another user.
  const HandedUnit queued = HandOut(b, 1, before);
  EXPECT_EQ(queued.number, 2u);
  EXPECT_EQ(queued.deadlineSeconds, kDefaultDeadline);
  // The copy out lapses only after kDefaultDeadline has passed since the upgrade, which happened
  // no earlier than before, so at before plus the deadline it is still held.
  EXPECT_EQ(HandOut(c, 1, before + kDefaultDeadline).number, 0u)
      << "the copy out has its time from the upgrade";
  // One second past after plus the deadline lies beyond the latest moment the upgrade could have
  // set, so the copy must have lapsed.
  EXPECT_EQ(HandOut(c, 1, after + kDefaultDeadline + 1).number, 1u)
      << "then it goes out again";
}

TEST_P(StoreTest, OnlyIssuedUserIdsGetWorkAndUnitsGoOutOldestFirst) {
  const uint64_t first = Add("one");
  const uint64_t second = Add("two");
  HandedUnit none;
  HandOutcome outcome{};
  // 0x1234 was never issued, so the request gets UnknownUser even though units are queued.
  ASSERT_EQ(store_->HandOut({0x1234, 1, "x", "y"}, 100, &none, &outcome), "");
  EXPECT_EQ(outcome, HandOutcome::UnknownUser);
  const uint64_t a = User(), b = User();
  HandedUnit copy = HandOut(a, 1, 100);
  EXPECT_EQ(copy.number, first);
  EXPECT_EQ(copy.core, kCore);
  EXPECT_EQ(copy.name, "unit one");
  // A ticketed payload is the ticket followed by the unit's own payload: here kTicketSize plus the
  // three bytes of "one".
  ASSERT_EQ(copy.payload.size(), kTicketSize + 3);
  EXPECT_EQ(copy.payload.substr(kTicketSize), "one");
  Ticket ticket{};
  ASSERT_TRUE(ReadTicket(copy.payload, &ticket));
  EXPECT_EQ(ticket.unit, first);
  // User b gets the second unit, since each unit has a quorum of one and the first is already out.
  EXPECT_EQ(HandOut(b, 2, 100).number, second);
  // Both single-copy units are out, so nothing remains for a second request.
  EXPECT_EQ(HandOut(b, 2, 100).number, 0u);
  StoreCounts c = Counts();
  EXPECT_EQ(c.queued, 0);
  EXPECT_EQ(c.out, 2);
}

TEST_P(StoreTest, TicketsAreFreshForEveryHandOut) {
  // Deadline 10: the copy handed at 100 is held through 110 and lapses after.
  Add("u", {.deadline = 10});
  const uint64_t a = User(), b = User();
  const HandedUnit first = HandOut(a, 1, 100);
  // The unit goes out again to b at 111; the fresh ticket must differ while its leading 16 bytes
  // match the first.
  const HandedUnit again = HandOut(b, 1, 111);  // the first lapsed
  ASSERT_EQ(again.number, first.number);
  EXPECT_NE(first.payload.substr(0, kTicketSize), again.payload.substr(0, kTicketSize));
  EXPECT_EQ(first.payload.substr(0, 16), again.payload.substr(0, 16)) << "unit and magic";
}

// Host A (user a, machine 1) fills its limit of three open hand-outs; each
// row is one work request and what it finds.
TEST_P(StoreTest, AHostHoldsNoMoreThanItsLimitOfOpenHandOuts) {
  // The limit is set on this store object only.
  store_->SetOpenPerHost(3);
  for (int i = 0; i < 8; ++i) Add("u" + std::to_string(i), {.deadline = 100});
  const uint64_t a = User();
  std::vector<HandedUnit> held;
  struct Case {
    const char* what;
    uint32_t machine;
    int64_t now;
    // When set, host A uploads a result for its first held copy before the request.
    bool returnFirst;  // host A returns its first unit before asking
    HandOutcome outcome;
  } cases[] = {
      {"first", 1, 0, false, HandOutcome::Handed},
      {"second", 1, 0, false, HandOutcome::Handed},
      {"third", 1, 0, false, HandOutcome::Handed},
      {"one beyond the limit", 1, 1, false, HandOutcome::HostFull},
      {"another machine of the user is a host of its own", 2, 1, false, HandOutcome::Handed},
      {"a result returned frees a place", 1, 2, true, HandOutcome::Handed},
      {"and the limit holds again", 1, 3, false, HandOutcome::HostFull},
      {"on the deadline the hand-outs are still held", 1, 100, false, HandOutcome::HostFull},
      {"past their deadline they are held no longer", 1, 101, false, HandOutcome::Handed},
  };
  // Each case's outcome depends on every row before it, so the table must run in order.
  for (const Case& c : cases) {
    if (c.returnFirst) {
      // held[0] is the first copy handed to machine 1, returned at now 2; a 400 frees its place.
      ASSERT_EQ(Return(a, 1, held.at(0), "r", c.now), 400u);
    }
    HandedUnit got;
    HandOutcome outcome{};
    // Deadline 100 and hand-outs at 0 give due times of 100, so at 100 they still count and at 101
    // they do not.
    ASSERT_EQ(store_->HandOut({a, c.machine, "v", "t"}, c.now, &got, &outcome), "");
    EXPECT_EQ(outcome, c.outcome) << c.what;
    // Only machine 1's copies are kept, since only host A returns one.
    if (outcome == HandOutcome::Handed && c.machine == 1) held.push_back(got);
  }
}

// The hosts of one user ID share a limit of their own: many machine numbers
// of one user reach it, and another user is not touched.
TEST_P(StoreTest, TheHostsOfOneUserHoldNoMoreThanTheUsersLimitTogether) {
  // Host limit 3 and user limit 5: user a's fifth open copy is spread over four machines, so no
  // single host reaches its own limit first.
  store_->SetOpenPerHost(3);
  store_->SetOpenPerUser(5);
  for (int i = 0; i < 12; ++i) Add("u" + std::to_string(i), {.deadline = 100});
  const uint64_t a = User("a"), b = User("b");
  HandedUnit first{};
  struct Case {
    const char* what;
    uint64_t user;
    uint32_t machine;
    int64_t now;
    bool returnFirst;  // user A returns the first unit before asking
    HandOutcome outcome;
  } cases[] = {
      {"machine 1", a, 1, 0, false, HandOutcome::Handed},
      {"machine 1 again", a, 1, 0, false, HandOutcome::Handed},
      {"machine 2", a, 2, 0, false, HandOutcome::Handed},
      {"machine 3", a, 3, 0, false, HandOutcome::Handed},
      {"machine 4, the user's fifth", a, 4, 0, false, HandOutcome::Handed},
      {"machine 5, beyond the user's limit", a, 5, 1, false, HandOutcome::UserFull},
      {"machine 2, under its host's limit", a, 2, 1, false, HandOutcome::UserFull},
      {"another user", b, 5, 1, false, HandOutcome::Handed},
      {"a result returned frees a place", a, 8, 2, true, HandOutcome::Handed},
      {"and the limit holds again", a, 6, 3, false, HandOutcome::UserFull},
      {"past their deadline they are held no longer", a, 6, 101, false,
       HandOutcome::Handed},
  };
  for (const Case& c : cases) {
    if (c.returnFirst) {
      // Returning that copy drops user a from five open hand-outs to four, so machine 8 is handed
      // one.
      ASSERT_EQ(Return(a, 1, first, "r", c.now), 400u);
    }
    HandedUnit got;
    HandOutcome outcome{};
    ASSERT_EQ(store_->HandOut({c.user, c.machine, "v", "t"}, c.now, &got, &outcome), "");
    EXPECT_EQ(outcome, c.outcome) << c.what;
    // The first copy handed, to machine 1 of user a, is the one returned later.
    if (first.number == 0) first = got;
  }
}

// Host B returns a wrong result where hosts A and C agree: B's result is
// invalid, and B gets at most one unit a day until one of its results is
// judged valid.
TEST_P(StoreTest, AHostWithAnInvalidResultGetsOneUnitADayUntilAValidOne) {
  // A deadline of 1000000 keeps every copy open through the day-long schedule below; quorum 2 with
  // up to 3 copies lets a third go out after a disagreement.
  const Options twice{.deadline = 1000000, .quorum = 2, .maxCopies = 3};
  const uint64_t judged = Add("judged", twice);
  for (int i = 0; i < 6; ++i) Add("more" + std::to_string(i), twice);
  const uint64_t a = User("a"), b = User("b"), c = User("c");
  // B's copy is handed at 5, which is the lastHandedAt the slowed list reports.
  const HandedUnit toA = HandOut(a, 1, 0), toB = HandOut(b, 1, 5);
  ASSERT_EQ(toA.number, judged);
  ASSERT_EQ(toB.number, judged);
  ASSERT_EQ(Return(b, 1, toB, "wrong", 10, "b"), 400u);
  ASSERT_EQ(Return(a, 1, toA, "right", 11), 400u);
  // The two results disagree, so the unit wants a third copy, which goes to C.
  const HandedUnit toC = HandOut(c, 1, 12);
  ASSERT_EQ(toC.number, judged);
  std::vector<SlowedHost> slowed;
  ASSERT_EQ(store_->SlowedHosts(&slowed), "");
  // B's result is not judged invalid until a quorum forms, so nothing is slowed before C returns.
  EXPECT_TRUE(slowed.empty()) << "nothing judged yet";
  ASSERT_EQ(Return(c, 1, toC, "right", 13), 400u);
  ASSERT_EQ(store_->SlowedHosts(&slowed), "");
  ASSERT_EQ(slowed.size(), 1u);
  EXPECT_EQ(slowed[0].label.rfind("b #", 0), 0u) << slowed[0].label;
  EXPECT_EQ(slowed[0].machine, 1u);
  EXPECT_EQ(slowed[0].invalid, 1);
  // B's result was judged invalid when C's agreeing result came in at 13.
  EXPECT_EQ(slowed[0].lastInvalidAt, 13);
  EXPECT_EQ(slowed[0].lastHandedAt, 5);

  auto outcome = [&](uint64_t user, uint32_t machine, int64_t now) {
    HandedUnit got;
    HandOutcome o{};
    EXPECT_EQ(store_->HandOut({user, machine, "n", "t"}, now, &got, &o), "");
    return o;
  };
  // 14 falls within kSlowedSeconds of B's last hand-out at 5, so it is refused.
  EXPECT_EQ(outcome(b, 1, 14), HandOutcome::HostSlowed) << "B had a unit at 5";
  // The machine number is the client's to choose: a new one of B's user is
  // slowed as B is, with a unit a day of its own.
  EXPECT_EQ(outcome(b, 2, 14), HandOutcome::Handed) << "machine 2 of B's user had none";
  EXPECT_EQ(outcome(b, 2, 15), HandOutcome::HostSlowed) << "and is slowed as B is";
  EXPECT_EQ(outcome(a, 1, 14), HandOutcome::Handed) << "A is not slowed";
  // A day measured from B's last hand-out at 5.
  const int64_t day = 5 + kSlowedSeconds;
  EXPECT_EQ(outcome(b, 1, day - 1), HandOutcome::HostSlowed);
  HandedUnit next;
  HandOutcome o{};
  // Exactly a day later B is handed a unit, so the wait ends on the boundary itself; that hand-out
  // then starts the next day.
  ASSERT_EQ(store_->HandOut({b, 1, "b", "t"}, day, &next, &o), "");
  ASSERT_EQ(o, HandOutcome::Handed) << "a day after its last unit";
  EXPECT_EQ(outcome(b, 1, day + 1), HandOutcome::HostSlowed);
  EXPECT_EQ(outcome(b, 1, day + kSlowedSeconds - 1), HandOutcome::HostSlowed);
  // A's copy of the same unit agrees with B's: B's result is valid.
  const HandedUnit same = HandOut(a, 1, day + 2);
  ASSERT_EQ(same.number, next.number);
  ASSERT_EQ(Return(b, 1, next, "agreed", day + 3), 400u);
  ASSERT_EQ(Return(a, 1, same, "agreed", day + 4), 400u);
  ASSERT_EQ(store_->SlowedHosts(&slowed), "");
  // One valid result takes B off the slowed list.
  EXPECT_TRUE(slowed.empty());
  // No longer slowed, B is handed units twice at the same moment.
  EXPECT_EQ(outcome(b, 1, day + 5), HandOutcome::Handed);
  EXPECT_EQ(outcome(b, 1, day + 5), HandOutcome::Handed);
}

TEST_P(StoreTest, ServersPublishTheirLimitsUnderTheirNames) {
  // Fields go in order: name, start, update, host limit, the four rate settings, then the five
  // refusal counts.
  ServerLimits one{"10.0.0.1:8080", 5, 6, 10, 6000, 600, 2, 100, 1, 2, 3, 4, 5};
  ServerLimits two{"10.0.0.2:8080", 7, 8, 3, 60, 10, 1, 5, 0, 0, 0, 0, 0};
  ASSERT_EQ(store_->PublishLimits(two), "");
  // Publishing under a name already present replaces that server's row rather than adding one.
  ASSERT_EQ(store_->PublishLimits(one), "");
  one.updatedAt = 16;
  one.refusedSlowed = 50;
  // The second publish of the first server updates it, so only two rows remain.
  ASSERT_EQ(store_->PublishLimits(one), "");
  std::vector<ServerLimits> read;
  ASSERT_EQ(store_->ServerLimitsAll(&read), "");
  ASSERT_EQ(read.size(), 2u);
  // The read list comes back with the first server's name first, though it was published after the
  // second.
  const ServerLimits* expected[] = {&one, &two};
  for (size_t i = 0; i < 2; ++i) {
    const ServerLimits& e = *expected[i];
    const ServerLimits& r = read[i];
    EXPECT_EQ(std::tie(r.name, r.startedAt, r.updatedAt, r.openPerHost, r.requestRate,
                       r.requestBurst, r.idRate, r.idBurst, r.refusedAssignments,
                       r.refusedWork, r.refusedIds, r.refusedFull, r.refusedSlowed),
              std::tie(e.name, e.startedAt, e.updatedAt, e.openPerHost, e.requestRate,
                       e.requestBurst, e.idRate, e.idBurst, e.refusedAssignments,
                       e.refusedWork, e.refusedIds, e.refusedFull, e.refusedSlowed));
  }
}

// Each upload against the same hand-outs: host A holds unit 1 (deadline 50)
// of core A7; unit 2 is of core B0.
TEST_P(StoreTest, TicketedUploadsAreJudgedByTheirCodes) {
  // Host A holds unit 1 after the hand-out below; its deadline of 50 keeps the copy valid through
  // every upload at 10 and 11.
  const uint64_t unit = Add("a", {.deadline = 50});
  // Unit 2 of core 0xB0 is never handed out and stays queued.
  Add("b", {.core = 0xB0});
  const uint64_t a = User(), b = User();
  const HandedUnit copy = HandOut(a, 1, 0);
  ASSERT_EQ(copy.number, unit);
  std::string forged = Result(copy, "r");
  // Flipping one bit inside the ticket should make it fail to verify, so it matches no hand-out.
  forged[20] ^= 1;
  std::string otherUnit = Result(copy, "r");
  // The leading 16 bytes hold the unit and the magic, so rewriting byte 15 makes the ticket name
  // another unit.
  otherUnit[15] = 2;
  struct Case {
    const char* what;
    uint64_t user;
    uint32_t machine;
    uint32_t core;
    std::string bytes;
    int64_t now;
    uint32_t code;
  } cases[] = {
      {"no ticket", a, 1, kCore, "r", 10, 404},
      {"a forged ticket", a, 1, kCore, forged, 10, 404},
      {"the ticket naming another unit", a, 1, kCore, otherUnit, 10, 404},
      {"the ticket from another user", b, 1, kCore, Result(copy, "r"), 10, 434},
      {"the ticket from another machine", a, 2, kCore, Result(copy, "r"), 10, 434},
      {"the ticket with another core", a, 1, 0xB0, Result(copy, "r"), 10, 430},
      {"the ticket alone", a, 1, kCore, Result(copy, ""), 10, 400},
      {"the same again", a, 1, kCore, Result(copy, ""), 11, 434},
  };
  // The cases share the same hand-outs and run in order: only "the ticket alone" is accepted, and
  // the repeat after it gets 434.
  for (const Case& c : cases)
    EXPECT_EQ(Upload(c.user, c.machine, c.bytes, c.now, c.core), c.code) << c.what;
  // An empty upload gets 450 and one whose declared size (9) differs from the five bytes sent gets
  // 454; neither needs a hand-out.
  EXPECT_EQ(store_->TakeResult({a, 1, kCore, 0, "", "n", "t"}, 0).code, 450u);
  EXPECT_EQ(store_->TakeResult({a, 1, kCore, 9, "short", "n", "t"}, 0).code, 454u);
  StoreCounts c = Counts();
  EXPECT_EQ(c.done, 1);
  EXPECT_EQ(c.valid, 1);
  EXPECT_EQ(c.queued, 1);
  // The accepted upload was the ticket with no bytes after it, so the kept result is empty.
  EXPECT_EQ(Canonical().at(unit), "") << "the ticket is not part of the result";
}

TEST_P(StoreTest, ResultsReturnedOutOfOrderLandOnTheirOwnUnits) {
  for (const char* p : {"p1", "p2", "p3"}) Add(p, {.deadline = 100});
  const uint64_t a = User();
  // All three copies go to one host, so only their tickets tell the results apart.
  const HandedUnit c1 = HandOut(a, 1, 0), c2 = HandOut(a, 1, 0), c3 = HandOut(a, 1, 0);
  EXPECT_EQ(Return(a, 1, c3, "r3", 5), 400u);
  EXPECT_EQ(Return(a, 1, c1, "r1", 6), 400u);
  EXPECT_EQ(Return(a, 1, c2, "r2", 7), 400u);
  EXPECT_EQ(Canonical(), (std::map<uint64_t, std::string>{
                             {c1.number, "r1"}, {c2.number, "r2"}, {c3.number, "r3"}}));
}

TEST_P(StoreTest, AUnitTheClientDeletedLapsesAndNeverTakesTheNextResult) {
  Add("deleted", {.deadline = 10});
  Add("kept", {.deadline = 10});
  const uint64_t a = User(), b = User();
  // This copy is never returned, as though the client had deleted it.
  const HandedUnit lost = HandOut(a, 1, 100);
  const HandedUnit kept = HandOut(a, 1, 100);
  EXPECT_EQ(Return(a, 1, kept, "kept's", 105), 400u);
  // Returning one copy does not settle or free the other.
  EXPECT_EQ(Counts().out, 1) << "the deleted unit is still out";
  // Past its deadline it goes to another host, which settles it.
  const HandedUnit again = HandOut(b, 1, 111);
  EXPECT_EQ(again.number, lost.number);
  EXPECT_EQ(Return(b, 1, again, "b's", 112), 400u);
  // The unit was settled by b's result, so A's late result gets 440 and is not kept.
  EXPECT_EQ(Return(a, 1, lost, "late", 113), 440u);
  EXPECT_EQ(Canonical(), (std::map<uint64_t, std::string>{{lost.number, "b's"},
                                                          {kept.number, "kept's"}}));
}

TEST_P(StoreTest, ALateResultGets440AndItsUnitGoesOutAgain) {
  const uint64_t unit = Add("work", {.deadline = 10});
  const uint64_t a = User(), b = User();
  const HandedUnit first = HandOut(a, 1, 100);
  // Handed at 100 with deadline 10, the copy is still held at 110.
  EXPECT_EQ(HandOut(b, 1, 110).number, 0u) << "still within its deadline";
  // At 111 the result is late: 440, and the unit goes back to the queue.
  EXPECT_EQ(Return(a, 1, first, "late", 111), 440u);
  EXPECT_EQ(Counts().queued, 1);
  // The same late result sent again gets 434, since its hand-out was already answered.
  EXPECT_EQ(Return(a, 1, first, "late", 112), 434u) << "answered once";
  const HandedUnit second = HandOut(b, 1, 112);
  EXPECT_EQ(second.number, unit);
  EXPECT_EQ(Return(b, 1, second, "in time", 113), 400u);
  // Only the result returned in time is kept, and it is canonical.
  EXPECT_EQ(Kept().at(unit), std::vector<std::string>{"valid:in time*"});
}

// Units for cores that cannot echo a ticket: a host holds one of a core at a
// time, and a late result is refused, never taken for another unit.
TEST_P(StoreTest, UnticketedUnitsGoOneAtATimeAndALateResultTakesNoOtherUnit) {
  // Unticketed units are handed as their bare payloads, so an upload is matched by host and core
  // alone.
  const uint64_t x = Add("x", {.deadline = 10, .ticketed = false});
  const uint64_t y = Add("y", {.deadline = 10, .ticketed = false});
  const uint64_t a = User(), b = User();
  const HandedUnit copy = HandOut(a, 1, 100);
  EXPECT_EQ(copy.payload, "x") << "no ticket in front";
  // A host holds one unticketed unit of a core at a time, so y is not handed while x is out.
  EXPECT_EQ(HandOut(a, 1, 100).number, 0u) << "one unticketed unit of a core at a time";
  EXPECT_EQ(HandOut(b, 1, 111).number, x) << "lapsed, out again";
  // After x lapsed and went to b, host A still may not receive y, since x's late result could
  // otherwise be taken as y's.
  EXPECT_EQ(HandOut(a, 1, 112).number, 0u) << "x's late result may still come";
  EXPECT_EQ(Upload(a, 1, "x late", 113), 440u);
  // Once x's late result is answered with 440, host A is free to take y.
  EXPECT_EQ(HandOut(a, 1, 114).number, y);
  EXPECT_EQ(Upload(a, 1, "y's", 115), 400u);
  // A resend after a lost 400 gets 434.
  EXPECT_EQ(Upload(a, 1, "y's", 116), 434u) << "sent again after a lost 400";
  // Host A holds no unit now, so another upload matches nothing.
  EXPECT_EQ(Upload(a, 1, "stray", 117), 404u);
  // b holds x for kCore, so an upload for core 0xB0 matches none of its hand-outs.
  EXPECT_EQ(Upload(b, 1, "x's", 117, 0xB0), 430u);
  EXPECT_EQ(Upload(b, 1, "x's", 118), 400u);
  EXPECT_EQ(Canonical(), (std::map<uint64_t, std::string>{{x, "x's"}, {y, "y's"}}));
}

// Quorum 2, up to 3 results: what the results returned in turn make of the
// unit and of each result.
TEST_P(StoreTest, AQuorumSettlesAUnitOrFailsIt) {
  struct Case {
    const char* what;
    // Each result comes from a host of a new user, since copies of a unit go only to different
    // users.
    std::vector<std::string> results;     // from hosts of different users, in turn
    std::vector<std::string> afterEach;   // the unit's state after each
    std::vector<std::string> kept;        // verdict:bytes, canonical marked
  } cases[] = {
      {"two agree", {"r", "r"}, {"out", "done"}, {"valid:r*", "valid:r"}},
      {"a third settles a disagreement",
       {"r", "x", "r"},
       {"out", "queued", "done"},
       {"valid:r*", "invalid:x", "valid:r"}},
      {"the later two agree",
       {"x", "r", "r"},
       {"out", "queued", "done"},
       {"invalid:x", "valid:r*", "valid:r"}},
      {"three differ",
       {"a", "b", "c"},
       {"out", "queued", "failed"},
       {"inconclusive:a", "inconclusive:b", "inconclusive:c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own store in its own subfolder, so unit numbers and counts start from
    // nothing.
    Fresh(folder_ / c.what);
    // Credit 5 per unit, so granted credit is 5 times the valid results when the case ends.
    const uint64_t unit = Add(c.what, {.quorum = 2, .maxCopies = 3, .credit = 5});
    std::vector<std::pair<uint64_t, HandedUnit>> copies;
    for (size_t i = 0; i < c.results.size(); ++i) {
      // Every copy the unit wants goes out: two at first, a third only
      // after a disagreement.
      for (;;) {
        const uint64_t user = User();
        const HandedUnit copy = HandOut(user, 1, 0);
        if (copy.number == 0) break;
        ASSERT_EQ(copy.number, unit);
        copies.emplace_back(user, copy);
      }
      // Before the first result and after the second, two copies are out; after a disagreement a
      // third goes out, so the count is 2, 2, then 3.
      ASSERT_EQ(copies.size(), std::max<size_t>(2, i + 1));
      EXPECT_EQ(Return(copies[i].first, 1, copies[i].second, c.results[i], 1), 400u);
      StoreCounts n = Counts();
      // The store holds this one unit only, so whichever state count is non-zero names its state.
      const std::string state = n.done ? "done" : n.failed ? "failed" : n.queued ? "queued"
                                                                                 : "out";
      EXPECT_EQ(state, c.afterEach[i]) << "after result " << i;
      if (i == 0) {
        // The first result alone earns nothing yet; its credit is held as pending.
        EXPECT_EQ(n.creditPending, 5) << "pending until the unit validates";
        EXPECT_EQ(n.creditGranted, 0);
      }
    }
    // Once the unit is done or failed, or has three copies out, no further copy goes out.
    EXPECT_EQ(HandOut(User(), 1, 2).number, 0u) << "no copy beyond the need";
    EXPECT_EQ(Kept().at(unit), c.kept);
    StoreCounts n = Counts();
    // Each valid result earns the unit's credit of 5, and none stays pending once the unit is done
    // or failed.
    EXPECT_EQ(n.creditGranted, 5 * n.valid);
    EXPECT_EQ(n.creditPending, 0);
  }
}

TEST_P(StoreTest, CopiesOfAUnitGoToDifferentUsers) {
  const uint64_t unit = Add("u", {.quorum = 2, .maxCopies = 4});
  const uint64_t a = User(), b = User();
  EXPECT_EQ(HandOut(a, 1, 0).number, unit);
  // Another machine of the same user counts as the same user, so no second copy goes to it.
  EXPECT_EQ(HandOut(a, 2, 0).number, 0u) << "another machine of the same user";
  EXPECT_EQ(HandOut(b, 1, 0).number, unit);
}

TEST_P(StoreTest, TheLabsProgramJudgesOutsideTheUploadAndItsGroupsSettleTheUnit) {
  // A non-empty compare program makes the store wait for an outside judgment of each result
  // instead of comparing bytes itself.
  const uint64_t unit = Add("u", {.quorum = 2, .maxCopies = 4, .compare = "/bin/prog"});
  std::vector<std::pair<uint64_t, HandedUnit>> copies;
  for (int i = 0; i < 3; ++i) {
    const uint64_t user = User();
    copies.emplace_back(user, HandOut(user, 1, 0));
  }
  // The third user is refused: quorum 2 wants two copies at first.
  EXPECT_EQ(copies[2].second.number, 0u) << "two copies for a quorum of two";
  EXPECT_EQ(Return(copies[0].first, 1, copies[0].second, "1.00", 1), 400u);
  EXPECT_EQ(Return(copies[1].first, 1, copies[1].second, "1.01", 2), 400u);
  UncheckedResult next;
  bool found = false;
  // The first result returned forms the first group, and the second is the one waiting to be
  // compared against it.
  ASSERT_EQ(store_->NextUnchecked(0, &next, &found), "");
  ASSERT_TRUE(found) << "the first result forms the first group alone";
  EXPECT_EQ(next.unit, unit);
  EXPECT_EQ(next.compare, "/bin/prog");
  EXPECT_EQ(next.bytes, "1.01");
  ASSERT_EQ(next.groups.size(), 1u);
  EXPECT_EQ(next.groups[0].second, "1.00");
  // Both results are pending until a judgment settles them.
  EXPECT_EQ(Counts().pending, 2);
  // The program said "not equivalent": a third copy goes out.
  ASSERT_EQ(store_->RecordAgreement(next.id, 0, 3), "");
  // Recording the checked result again, now naming the first group, is accepted, but the result
  // keeps the group it was given first.
  ASSERT_EQ(store_->RecordAgreement(next.id, next.groups[0].first, 3), "")
      << "a result checked already stays in its group";
  const uint64_t third = User();
  const HandedUnit copy = HandOut(third, 1, 4);
  ASSERT_EQ(copy.number, unit);
  // The third result is now compared with both groups.
  EXPECT_EQ(Return(third, 1, copy, "1.001", 5), 400u);
  ASSERT_EQ(store_->NextUnchecked(0, &next, &found), "");
  ASSERT_TRUE(found);
  EXPECT_EQ(next.groups.size(), 2u);
  // It agrees with the first group, which then holds a quorum of two and settles the unit.
  ASSERT_EQ(store_->RecordAgreement(next.id, next.groups[0].first, 6), "");
  ASSERT_EQ(store_->NextUnchecked(0, &next, &found), "");
  // Nothing is left to compare once the unit is settled.
  EXPECT_FALSE(found);
  EXPECT_EQ(Kept().at(unit),
            (std::vector<std::string>{"valid:1.00*", "invalid:1.01", "valid:1.001"}));
}

TEST_P(StoreTest, NamesAndCreditAreEachUsersOwn) {
  for (int i = 0; i < 3; ++i) Add("u" + std::to_string(i), {.credit = 10});
  const uint64_t ann = User("ann"), mallory = User("mallory");
  const HandedUnit a1 = HandOut(ann, 1, 0, "ann", "blue");
  const HandedUnit a2 = HandOut(ann, 1, 0, "ann", "blue");
  EXPECT_EQ(Return(ann, 1, a1, "1", 1, "ann", "blue"), 400u);
  // Another user ID naming itself "ann" in team "blue", and uploading a
  // result of ann's under that name, changes nothing of ann's.
  const HandedUnit m = HandOut(mallory, 1, 0, "ann", "blue");
  // The copy a2 was handed to ann's host, so another user sending its ticket gets 434, whatever
  // name that upload carries.
  EXPECT_EQ(Upload(mallory, 1, Result(a2, "2"), 2, kCore, "ann", "blue"), 434u);
  EXPECT_EQ(Return(mallory, 1, m, "3", 3, "ann", "blue"), 400u);
  std::vector<VolunteerTally> volunteers, teams;
  ASSERT_EQ(store_->Tallies(&volunteers, &teams), "");
  ASSERT_EQ(volunteers.size(), 2u);
  // Two users with the same name and team each keep their own row, told apart by the label's
  // suffix.
  EXPECT_NE(volunteers[0].label, volunteers[1].label) << "told apart on the pages";
  for (const VolunteerTally& v : volunteers) {
    EXPECT_EQ(v.label.rfind("ann #", 0), 0u) << v.label;
    // The suffix is not the user ID itself.
    EXPECT_EQ(v.label.find(std::to_string(ann)), std::string::npos) << "no user ID shown";
    EXPECT_EQ(v.credit, 10);
    EXPECT_EQ(v.results, 1);
  }
  ASSERT_EQ(teams.size(), 1u);
  EXPECT_EQ(teams[0].label, "blue");
  // Team blue sums both users' credit: 10 plus 10.
  EXPECT_EQ(teams[0].credit, 20);
  // Ann's result now carries team red; all of ann's credit moves with her, leaving blue with the
  // other user's 10.
  EXPECT_EQ(Return(ann, 1, a2, "2", 4, "ann", "red"), 400u);
  ASSERT_EQ(store_->Tallies(&volunteers, &teams), "");
  EXPECT_EQ(volunteers[0].credit, 20);
  ASSERT_EQ(teams.size(), 2u) << "ann's own request moved her to red";
  EXPECT_EQ(teams[0].label, "red");
  EXPECT_EQ(teams[0].credit, 20);
  EXPECT_EQ(teams[1].credit, 10);
}

// The public pages read each host's kept credit instead of every result:
// after quorums that settle, disagree and fail, over two machines of one
// user, the kept totals must equal what Tallies sums from the results.
TEST_P(StoreTest, ThePagesKeptTotalsAgreeWithTheResults) {
  struct Host {
    uint64_t user;
    uint32_t machine;
    std::string name, team;
  };
  // A name with markup is stored as given; the pages are expected to carry it as a name.
  const uint64_t ann = User("ann"), bob = User("bob"), cy = User("<b>cy</b>");
  const std::vector<Host> hosts = {{ann, 1, "ann", "blue"}, {ann, 2, "ann", "blue"},
                                   {bob, 1, "bob", "blue"}, {cy, 1, "<b>cy</b>", ""},
                                   {User("ann"), 1, "ann", "red"}};
  // Each unit's answers, host by host: "r" agrees, anything else does not.
  const std::vector<std::vector<int>> units = {{0, 2}, {1, 3}, {4, 0}, {2, 3}, {1, 2}};
  const std::vector<std::vector<std::string>> answers = {
      {"r", "r"}, {"r", "x"}, {"r", "r"}, {"y", "z"}, {"r", "r"}};
  for (size_t u = 0; u < units.size(); ++u) {
    // Credit 3 for the first unit, one more for each unit after it, so totals show which units
    // counted.
    Add("unit" + std::to_string(u), {.quorum = 2, .maxCopies = 2, .credit = 3 + int64_t(u)});
    for (size_t k = 0; k < units[u].size(); ++k) {
      const Host& h = hosts[units[u][k]];
      // Every copy of every unit is handed at 10 and returned at 20.
      const HandedUnit copy = HandOut(h.user, h.machine, 10, h.name, h.team);
      ASSERT_NE(copy.number, 0u) << u << " " << k;
      ASSERT_EQ(Return(h.user, h.machine, copy, answers[u][k], 20, h.name, h.team), 400u);
    }
  }
  std::vector<VolunteerTally> tallies, teamTallies;
  ASSERT_EQ(store_->Tallies(&tallies, &teamTallies), "");
  WebSnapshot s;
  ASSERT_EQ(BuildWebSnapshot(*store_, 100, nullptr, &s), "");
  // name:credit:valid, for every volunteer with a judged result (here a
  // valid one: cy's results all failed), from both.
  std::multiset<std::string> summed, kept;
  for (const VolunteerTally& t : tallies) {
    // cy's two results both belong to failed units, so cy has no valid result and is left out on
    // both sides.
    if (t.results == 0) continue;
    // The label's " #" suffix is cut, since the standings carry the bare name.
    summed.insert(t.label.substr(0, t.label.rfind(" #")) + ":" + std::to_string(t.credit) +
                  ":" + std::to_string(t.results));
  }
  std::set<int64_t> numbers;
  for (const VolunteerStanding& v : s.volunteers) {
    numbers.insert(v.number);
    kept.insert(v.name + ":" + std::to_string(v.credit) + ":" + std::to_string(v.valid));
  }
  EXPECT_EQ(kept, summed);
  // The two ann users must have different numbers, so three distinct numbers in all.
  EXPECT_EQ(numbers.size(), 3u) << "each volunteer a number of its own";
  std::vector<std::string> teamsSummed, teamsKept;
  for (const VolunteerTally& t : teamTallies)
    teamsSummed.push_back(t.label + ":" + std::to_string(t.credit));
  for (const TeamStanding& t : s.teams) teamsKept.push_back(t.name + ":" + std::to_string(t.credit));
  EXPECT_EQ(teamsKept, teamsSummed);
  const StoreCounts n = Counts();
  EXPECT_EQ(s.credit, n.creditGranted);
  EXPECT_EQ(s.valid, n.valid);
  EXPECT_EQ(std::vector<int64_t>({s.queued, s.out, s.done, s.failed}),
            std::vector<int64_t>({n.queued, n.out, n.done, n.failed}));
  EXPECT_EQ(s.failedUnits.size(), static_cast<size_t>(n.failed));
  // volunteerAt maps a volunteer's number to its position in the volunteers list.
  EXPECT_EQ(s.volunteers.at(s.volunteerAt.at(s.volunteers[0].number)).number,
            s.volunteers[0].number);
  // Five hosts: ann's two machines, bob, cy and the second ann user, each returning at 20.
  EXPECT_EQ(s.activeHosts, 5) << "every host returned a result at 20";
}

// A rebuild counts results per hour again only from the day before the last
// build: it must come out as a fresh build from scratch would.
TEST_P(StoreTest, ARebuildOfThePagesFiguresEqualsOneFromScratch) {
  constexpr int64_t kDay = 86400;
  // 20000 days is a whole multiple of 86400 seconds, so start falls on a day boundary.
  const int64_t start = 20000 * kDay;  // a day boundary
  const uint64_t ann = User("ann"), bob = User("bob");
  // Results at these moments, seconds after start, some before the first
  // build, some after it, one more than two days before the second.
  const std::vector<std::pair<int64_t, uint64_t>> returns = {
      {-3 * kDay + 5, ann}, {-kDay + 7200, bob}, {600, ann},        {3700, ann},
      {kDay + 60, bob},     {kDay + 3600, ann},  {2 * kDay + 5, bob}};
  // The first build comes at half a day, before the result at kDay + 60 and after the one at 3700.
  const int64_t firstBuild = start + kDay / 2;
  WebSnapshot first, rebuilt, fresh;
  bool built = false;
  for (size_t i = 0; i < returns.size(); ++i) {
    const int64_t at = start + returns[i].first;
    // The first snapshot is built just before the first result later than it, so it sees only
    // earlier results.
    if (!built && at > firstBuild) {
      ASSERT_EQ(BuildWebSnapshot(*store_, firstBuild, nullptr, &first), "");
      built = true;
    }
    // Each result gets its own single-copy unit, handed and returned at the same moment.
    Add("p" + std::to_string(i));
    const uint64_t user = returns[i].second;
    const HandedUnit copy = HandOut(user, 1, at, user == ann ? "ann" : "bob", "blue");
    ASSERT_NE(copy.number, 0u);
    ASSERT_EQ(Return(user, 1, copy, "r", at, user == ann ? "ann" : "bob", "blue"), 400u);
  }
  const int64_t secondBuild = start + 2 * kDay + 100;
  // The rebuild starts from the first snapshot; the fresh one starts from nothing, and both must
  // give the same counts.
  ASSERT_EQ(BuildWebSnapshot(*store_, secondBuild, &first, &rebuilt), "");
  ASSERT_EQ(BuildWebSnapshot(*store_, secondBuild, nullptr, &fresh), "");
  EXPECT_EQ(rebuilt.hours, fresh.hours);
  EXPECT_EQ(rebuilt.teamDays, fresh.teamDays);
  // Seven results in all, each in its own hour.
  int64_t total = 0;
  for (auto [hour, n] : fresh.hours) total += n;
  EXPECT_EQ(total, 7);
  // The result at 3700 seconds is the only one in its hour.
  EXPECT_EQ(fresh.hours.at((start + 3700) / 3600), 1);
  // Day start holds ann's two results for team blue, at 600 and 3700.
  EXPECT_EQ(fresh.teamDays.at("blue").at(start / kDay), 2);
  EXPECT_EQ(fresh.activeHosts, 2) << "ann at 1d+3600 and bob at 2d+5, not bob at 1d+60";
}

// Adaptive units: host H earns a record of 20 results that others' confirmed;
// then a spot check happens with probability 10/20, decided by the draw.
TEST_P(StoreTest, ATrustedHostsResultMayStandAloneUntilItReturnsAnInvalidOne) {
  // H and the partner agree on 20 units, so each of H's results is confirmed by another host.
  const uint64_t h = User(), partner = User();
  for (int i = 0; i < 20; ++i) {
    const uint64_t unit = Add("confirmed " + std::to_string(i), {.quorum = 2, .maxCopies = 2});
    const HandedUnit mine = HandOut(h, 1, 0), theirs = HandOut(partner, 1, 0);
    ASSERT_EQ(mine.number, unit);
    EXPECT_EQ(Return(h, 1, mine, "same", 1), 400u);
    EXPECT_EQ(Return(partner, 1, theirs, "same", 1), 400u);
  }
  double draw = 0;
  // The store's random draw is replaced by the variable, which each case sets before its hand-out.
  store_->SetDraw([&draw] { return draw; });
  // Adaptive, with quorum 2 and up to 4 copies: a trusted host's result may settle the unit alone.
  const Options adaptive{.quorum = 2, .maxCopies = 4, .adaptive = true};
  struct Case {
    const char* what;
    uint64_t host;
    double draw;
    bool alone;
  } cases[] = {
      {"a host with no record", User(), 0.99, false},
      {"the trusted host, spot-checked", h, 0.49, false},
      {"the trusted host, not checked", h, 0.51, true},
  };
  for (const Case& c : cases) {
    const uint64_t unit = Add(c.what, adaptive);
    draw = c.draw;
    const HandedUnit copy = HandOut(c.host, 1, 2);
    ASSERT_EQ(copy.number, unit) << c.what;
    // A second copy to another user is the spot check.
    EXPECT_EQ(HandOut(User(), 1, 2).number, c.alone ? 0u : unit)
        << c.what << ": whether a second copy goes out";
    EXPECT_EQ(Return(c.host, 1, copy, "r", 3), 400u);
    // Only an unchecked copy settles the unit with a single result.
    EXPECT_EQ(Canonical().count(unit), c.alone ? 1u : 0u) << c.what;
  }
  // Its result found invalid, the host is trusted no more.
  const uint64_t unit = Add("contested", {.quorum = 2, .maxCopies = 3});
  const HandedUnit mine = HandOut(h, 1, 4);
  const uint64_t x = User(), y = User();
  const HandedUnit first = HandOut(x, 1, 4);
  // H's result is outvoted below by x's and y's agreeing ones, so it is judged invalid.
  EXPECT_EQ(Return(h, 1, mine, "wrong", 5), 400u);
  EXPECT_EQ(Return(x, 1, first, "right", 5), 400u);
  const HandedUnit second = HandOut(y, 1, 5);
  ASSERT_EQ(second.number, unit);
  EXPECT_EQ(Return(y, 1, second, "right", 6), 400u);
  const uint64_t after = Add("after", adaptive);
  draw = 0.99;
  // Slowed by its invalid result, the host gets its next unit a day after
  // its last.
  const int64_t later = 4 + kSlowedSeconds;
  ASSERT_EQ(HandOut(h, 1, later).number, after);
  // H is no longer trusted, so a second copy goes out even with a draw of 0.99.
  EXPECT_EQ(HandOut(User(), 1, later).number, after) << "checked again";
}

TEST_P(StoreTest, AnAdaptiveUnitWhoseOnlyCopyLapsedIsDecidedAgain) {
  const uint64_t h = User();
  // Deadline 10: copies handed at 0 and 1 lapse by 20.
  const uint64_t unit = Add("u", {.deadline = 10, .quorum = 2, .maxCopies = 4, .adaptive = true});
  EXPECT_EQ(HandOut(h, 1, 0).number, unit);
  // H has no record, so a second copy goes out to another user.
  EXPECT_EQ(HandOut(User(), 1, 1).number, unit) << "an untrusted host: two copies";
  StoreCounts c = Counts();
  // The unit is counted once, as out, however many copies it has.
  EXPECT_EQ(c.out, 1);
  // Both lapse; the next host decides anew and the unit is not settled by
  // anything but a quorum for it.
  const uint64_t next = User();
  // Both copies lapsed, so the unit goes out again and whether it is checked is decided anew.
  const HandedUnit copy = HandOut(next, 1, 20);
  ASSERT_EQ(copy.number, unit);
  EXPECT_EQ(Return(next, 1, copy, "r", 21), 400u);
  // One result does not settle the unit, since a second copy is wanted.
  EXPECT_EQ(Counts().done, 0);
}

TEST_P(StoreTest, UserIdsAreNeverZeroNorIssuedTwice) {
  std::set<uint64_t> seen;
  for (int i = 0; i < 50; ++i) {
    uint64_t id = 0;
    ASSERT_EQ(store_->IssueUserId("name", "team", 0, &id), "");
    EXPECT_NE(id, 0u);
    EXPECT_TRUE(seen.insert(id).second);
  }
  // Every issued ID appears as one user in the counts.
  EXPECT_EQ(Counts().users, 50);
}

TEST_P(StoreTest, NamesThatAreNotUtf8AreKeptMended) {
  Add("a");
  const uint64_t user = User();
  // "\xE9 \xFF" and the overlong "\xC0\x80" are not valid UTF-8.
  const HandedUnit copy = HandOut(user, 1, 0, "caf\xE9 \xFF", "\xC0\x80");
  EXPECT_EQ(Return(user, 1, copy, "r", 0), 400u);
  std::vector<VolunteerTally> volunteers, teams;
  ASSERT_EQ(store_->Tallies(&volunteers, &teams), "");
  ASSERT_EQ(volunteers.size(), 1u);
  // The upload went under the helpers' default name and team, which are the ones shown.
  EXPECT_EQ(volunteers[0].label.substr(0, 9), "volunteer") << "the upload's name";
  ASSERT_EQ(teams.size(), 1u);
  EXPECT_EQ(teams[0].label, "team");
  // No unit is left, yet this request still records the names it carries.
  EXPECT_EQ(HandOut(user, 1, 0, "caf\xE9 \xFF", "\xC0\x80").number, 0u);
  ASSERT_EQ(store_->Tallies(&volunteers, &teams), "");
  // Each invalid byte or sequence is replaced by U+FFFD, whose UTF-8 form is EF BF BD.
  EXPECT_EQ(volunteers[0].label.substr(0, 10), "caf\xEF\xBF\xBD \xEF\xBF\xBD");
  // The overlong two-byte sequence becomes two replacement characters.
  EXPECT_EQ(teams[0].label, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_P(StoreTest, LargeResultsExportWhole) {
  // 300000 bytes, to show a large result is exported whole rather than cut.
  const std::string big(300000, '\x01');
  Add("u");
  const uint64_t user = User();
  EXPECT_EQ(Return(user, 1, HandOut(user, 1, 0), big, 0), 400u);
  EXPECT_EQ(Canonical().at(1), big);
}

TEST_P(StoreTest, HostsRacingOverSeveralConnectionsNeverShareACopy) {
  constexpr int kUnits = 30;
  // Quorum 2 with two copies each: 60 hand-outs in all, two per unit.
  for (int i = 0; i < kUnits; ++i) Add("u", {.deadline = 1000, .quorum = 2, .maxCopies = 2});
  std::vector<uint64_t> users;
  for (int h = 0; h < 4; ++h) users.push_back(User());
  std::mutex lock;
  std::vector<std::pair<uint64_t, uint64_t>> handed;  // unit, user
  std::vector<std::thread> hosts;
  for (int h = 0; h < 4; ++h) {
    hosts.emplace_back([&, h] {
      std::string error;
      // Each thread opens its own Store on the same database, so hand-outs race across
      // connections.
      std::unique_ptr<Store> own = Store::Open(db_, &error);
      ASSERT_TRUE(own) << error;
      // The host limit is raised to kUnits, so each host could be handed one copy of every unit.
      own->SetOpenPerHost(kUnits);  // the race, not the limit, is tested here
      for (;;) {
        HandedUnit unit;
        HandOutcome outcome{};
        ASSERT_EQ(own->HandOut({users[h], 1, "n", "t"}, 50, &unit, &outcome), "");
        // A thread stops at the first refusal.
        if (outcome != HandOutcome::Handed) return;
        // The vector is shared by the four threads and is written under the mutex.
        std::lock_guard<std::mutex> hold(lock);
        handed.emplace_back(unit.number, users[h]);
      }
    });
  }
  for (std::thread& t : hosts) t.join();
  std::set<std::pair<uint64_t, uint64_t>> distinct(handed.begin(), handed.end());
  std::map<uint64_t, int> perUnit;
  for (auto [unit, user] : handed) ++perUnit[unit];
  // Exactly 60 hand-outs: every wanted copy went out and no extra copy did.
  EXPECT_EQ(handed.size(), static_cast<size_t>(2 * kUnits));
  // A repeated unit and user pair would mean one user was handed two copies of a unit.
  EXPECT_EQ(distinct.size(), handed.size()) << "no user got a unit twice";
  for (auto [unit, copies] : perUnit) EXPECT_EQ(copies, 2) << unit;
}

// Each test runs once per engine, and the engine name becomes the instance's suffix.
INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, ::testing::Values("sqlite", "postgresql"),
                         [](const ::testing::TestParamInfo<std::string>& engine) {
                           return engine.param;
                         });

}  // namespace
