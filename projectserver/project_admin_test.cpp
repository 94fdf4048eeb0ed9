// tvx-project's commands on a scratch SQLite store holding results whose
// volunteers chose hostile names: the terminal and the page get them
// defused, and the exported results are the bytes as taken.
#include "projectserver/project_admin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include "projectserver/store.h"
#include "projectserver/unit_ticket.h"
#include "testsupport/files.h"
#include "testsupport/scratch_folder.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadWholeFile;

// The units and results of the store at db, and SQLite's verdict on it.
std::string Snapshot(const std::string& db) {
  std::string error;
  std::unique_ptr<SqlConnection> c = OpenDatabase(db, &error);
  if (!c) return error;
  std::vector<SqlRow> rows;
  error = c->Run(
      "SELECT (SELECT group_concat(number || ':' || state || ':' || hex(payload), ' ') "
      "FROM units), (SELECT group_concat(unit || ':' || verdict || ':' || hex(bytes), ' "
      "') "
      "FROM results), (SELECT integrity_check FROM pragma_integrity_check)",
      {}, &rows);
  if (!error.empty()) return error;
  return rows[0][0].bytes + " | " + rows[0][1].bytes + " | " + rows[0][2].bytes;
}

// What result a host returns for copy: its ticket, then "result of N".
std::string ResultFor(const HandedUnit& copy) {
  return copy.payload.substr(0, kTicketSize) + "result of " + std::to_string(copy.number);
}

class ProjectAdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    std::unique_ptr<Store> store = Store::OpenAndMigrate(db_, &error);
    ASSERT_TRUE(store) << error;
    for (const std::string& name : {std::string("<script>alert(1)</script>"),
                                    std::string("evil\x1b]0;owned\x07")}) {
      uint64_t n = 0, user = 0;
      ASSERT_EQ(store->AddUnit({0xD1, "payload", kDefaultDeadline, "u"}, 0, &n), "");
      ASSERT_EQ(store->IssueUserId(name, "team & co", 0, &user), "");
      HandedUnit unit;
      HandOutcome outcome{};
      ASSERT_EQ(store->HandOut({user, 1, name, "team & co"}, 0, &unit, &outcome), "");
      const std::string result = unit.payload.substr(0, kTicketSize) + "result of " +
                                 std::to_string(n) + std::string(1, '\0');
      ASSERT_EQ(store
                    ->TakeResult({user, 1, 0xD1, static_cast<uint32_t>(result.size()),
                                  result, name, "team & co"},
                                 0)
                    .code,
                400u);
    }
  }
  // Runs the command; its standard output.
  std::string Run(std::vector<std::string> words, int expectedStatus = 0) {
    char program[] = "tvx-project";
    std::vector<char*> argv{program};
    for (std::string& w : words) argv.push_back(w.data());
    testing::internal::CaptureStdout();
    const int status = RunProjectCommand(static_cast<int>(argv.size()), argv.data());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, expectedStatus);
    return out;
  }

  const testsupport::ScratchFolder folder_{"tvx-admin"};
  const std::string db_ = (folder_ / "project.db").string();
};

TEST_F(ProjectAdminTest, StatsDefuseNamesOnTheTerminalAndThePage) {
  const fs::path page = folder_ / "stats.html";
  const std::string text = Run({"stats", "--db", db_, "--html", page.string()});
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_NE(text.find("evil?]0;owned?"), std::string::npos) << text;
  const std::string html = ReadWholeFile(page);
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(html.find("team &amp; co"), std::string::npos);
  EXPECT_NE(html.find("<svg"), std::string::npos);
}

TEST_F(ProjectAdminTest, StatusAndExportShowTheStore) {
  EXPECT_EQ(Run({"status", "--db", db_, "--json"}),
            "{\"units\": {\"queued\": 0, \"out\": 0, \"done\": 2, \"failed\": 0}, "
            "\"results\": {\"pending\": 0, \"valid\": 2, \"invalid\": 0, "
            "\"inconclusive\": 0}, \"credit\": {\"granted\": 2, \"pending\": 0}, "
            "\"users\": 2, \"servers\": [], \"slowed_hosts\": []}\n");
  const fs::path out = folder_ / "new" / "results";
  Run({"export-results", "--db", db_, "--out", out.string()});
  EXPECT_EQ(ReadWholeFile(out / "unit_1.dat"), std::string("result of 1\0", 12));
  EXPECT_TRUE(fs::exists(out / "unit_2.dat"));
  const fs::path audit = folder_ / "audit";
  Run({"export-results", "--db", db_, "--out", audit.string(), "--all"});
  EXPECT_EQ(ReadWholeFile(audit / "unit_2_result_2.dat"), std::string("result of 2\0", 12));
  const std::string index = ReadWholeFile(audit / "results.tsv");
  EXPECT_NE(index.find("\t1\tvalid\tyes\tunit_1_result_1.dat\n"), std::string::npos)
      << index;
}

// A host whose user's name holds a quote, a backslash and a control
// character returns a wrong result that two others outvote; a server has
// published its limits.
TEST_F(ProjectAdminTest, StatusListsEachServersLimitsAndTheSlowedHosts) {
  {
    std::string error;
    std::unique_ptr<Store> store = Store::Open(db_, &error);
    ASSERT_TRUE(store) << error;
    uint64_t n = 0;
    ASSERT_EQ(store->AddUnit({0xD1, "p", kDefaultDeadline, "u", 2, 3}, 0, &n), "");
    const std::string liar = "li\"ar\\\x1b";
    for (const std::string& name : {liar, std::string("b"), std::string("c")}) {
      uint64_t user = 0;
      ASSERT_EQ(store->IssueUserId(name, "t", 0, &user), "");
      HandedUnit unit;
      HandOutcome outcome{};
      ASSERT_EQ(store->HandOut({user, 1, name, "t"}, 0, &unit, &outcome), "");
      ASSERT_EQ(outcome, HandOutcome::Handed);
      const std::string result =
          unit.payload.substr(0, kTicketSize) + (name == liar ? "wrong" : "right");
      ASSERT_EQ(store
                    ->TakeResult({user, 1, 0xD1, static_cast<uint32_t>(result.size()),
                                  result, name, "t"},
                                 0)
                    .code,
                400u);
    }
    ASSERT_EQ(store->PublishLimits({"192.0.2.7:8080", 100, 200, 10, 40, 6000, 600, 2, 100, 1,
                                    2, 3, 4, 5}),
              "");
  }
  const std::string json = Run({"status", "--db", db_, "--json"});
  EXPECT_TRUE(std::regex_search(
      json, std::regex(R"(, "servers": \[\{"name": "192.0.2.7:8080", "started_at": 100, )"
                       R"("updated_at": 200, "limits": \{"open_per_host": 10, )"
                       R"("open_per_user": 40, )"
                       R"("request_rate": 6000, "request_burst": 600, "id_rate": 2, )"
                       R"("id_burst": 100\}, "refused": \{"assignments": 1, "work": 2, )"
                       R"("user_ids": 3, "host_full": 4, "host_slowed": 5\}\}\], )"
                       R"("slowed_hosts": \[\{"host": "li\\"ar\\\\\\u001b #[0-9a-f]{6}", )"
                       R"("machine": 1, "invalid": 1, "valid": 0, "last_invalid_at": 0, )"
                       R"("last_handed_at": 0\}\]\}\n$)")))
      << json;
  const std::string text = Run({"status", "--db", db_});
  EXPECT_NE(text.find("server 192.0.2.7:8080, "), std::string::npos) << text;
  EXPECT_NE(text.find("at most 10 open units a host and 40 a user ID's hosts together; "
                      "per address 6000 assignment and work "
                      "requests a minute (burst 600), 2 user-ID requests a minute (burst "
                      "100); refused since its start: 1 assignments, 2 work and 3 user-ID "
                      "requests by rate, 4 work requests of full hosts, 5 of slowed hosts\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(std::regex_search(
      text, std::regex(R"(slowed hosts \(one unit a day until a valid result\): 1\n  )"
                       R"(li"ar\\\? #[0-9a-f]{6} machine 1: 1 invalid, 0 valid results; )"
                       R"(last unit at 0\n)")))
      << text;
}

TEST_F(ProjectAdminTest, AddUnitsTakesReplicationAndCredit) {
  const fs::path payload = folder_ / "payload";
  testsupport::WriteWholeFile(payload, "p");
  Run({"add-units", "--db", db_, "--core", "d1", "--quorum", "3", "--credit", "7",
       "--compare", "/usr/bin/cmp", payload.string()});
  std::string error;
  std::unique_ptr<Store> store = Store::Open(db_, &error);
  ASSERT_TRUE(store) << error;
  StoreCounts c{};
  ASSERT_EQ(store->Counts(&c), "");
  EXPECT_EQ(c.queued, 1);
  // Three copies go out, to three users, and no fourth.
  int handed = 0;
  for (int i = 0; i < 4; ++i) {
    uint64_t user = 0;
    ASSERT_EQ(store->IssueUserId("v", "t", 0, &user), "");
    HandedUnit unit;
    HandOutcome outcome{};
    ASSERT_EQ(store->HandOut({user, 1, "v", "t"}, 0, &unit, &outcome), "");
    handed += outcome == HandOutcome::Handed;
  }
  EXPECT_EQ(handed, 3);
}

// A deadline of 0 once meant none, and such a unit never came back from a
// host gone silent: it is refused now, with the reason, and nothing is added.
TEST_F(ProjectAdminTest, AddUnitsRefusesAUnitWithoutADeadline) {
  const fs::path payload = folder_ / "payload";
  testsupport::WriteWholeFile(payload, "p");
  for (const char* deadline : {"0", "-1", "31536001", ""}) {
    testing::internal::CaptureStderr();
    Run({"add-units", "--db", db_, "--core", "d1", "--deadline", deadline,
         payload.string()},
        1);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("--deadline wants a whole number from 1 to 31536000"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("every unit needs one"), std::string::npos) << said;
  }
  EXPECT_NE(Run({"status", "--db", db_}).find("units: 0 queued"), std::string::npos);
  EXPECT_EQ(Run({"add-units", "--db", db_, "--core", "d1", payload.string()}), "3\n");
}

TEST_F(ProjectAdminTest, BadCommandLinesAreRefused) {
  Run({"status"}, 2);
  Run({"frobnicate", "--db", db_}, 2);
  Run({"add-units", "--db", db_, "--core", "xyz", "file"}, 1);
  Run({"add-units", "--db", db_, "--core", "d1", "--deadline", "-5", "file"}, 1);
  Run({"add-units", "--db", db_, "--core", "d1", (folder_ / "missing").string()}, 1);
  Run({"add-units", "--db", db_, "--core", "d1", "--quorum", "0", "f"}, 1);
  Run({"add-units", "--db", db_, "--core", "d1", "--quorum", "3", "--max-copies", "2",
       "f"},
      1);
  Run({"add-units", "--db", db_, "--core", "d1", "--credit", "1x", "f"}, 1);
  Run({"add-units", "--db", db_, "--core", "d1", "--compare", (folder_ / "none").string(),
       "f"},
      1);
  Run({"status", "--db", (folder_ / "never-made.db").string()}, 1);
}

// The second copy is placed by a path longer than 255 bytes.
TEST_F(ProjectAdminTest, BackupCopiesTheStoreOnlyForItsOwner) {
  const fs::path deep = folder_ / "backups" / std::string(120, 'd') / std::string(120, 'e');
  for (const fs::path& copy : {folder_ / "backups" / "project.copy", deep / "project.copy"}) {
    fs::create_directories(copy.parent_path());
    EXPECT_NE(Run({"backup", "--db", db_, "--out", copy.string()})
                  .find("project.copy: a copy of the store (schema "),
              std::string::npos)
        << copy.string().size() << " bytes";
    EXPECT_EQ(Snapshot(copy.string()), Snapshot(db_));
    EXPECT_TRUE(Snapshot(db_).ends_with(" | ok")) << Snapshot(db_);
    EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    std::string error;
    EXPECT_TRUE(Store::Open(copy.string(), &error)) << error;
    EXPECT_EQ(std::distance(fs::directory_iterator(copy.parent_path()), {}), 1)
        << "nothing but the copy";
  }
  ASSERT_GT((deep / "project.copy").string().size(), 255u);
}

// A failed backup leaves what was at --out as it was and no part of a copy.
TEST_F(ProjectAdminTest, BackupRefusesAndLeavesNothingBehind) {
  const fs::path out = folder_ / "out";
  fs::create_directories(out);
  const fs::path kept = out / "kept.db";
  testsupport::WriteWholeFile(kept, "an older copy");
  const fs::path text = folder_ / "notes.txt";
  testsupport::WriteWholeFile(text, "not a store");
  const fs::path missing = folder_ / "missing.db";
  struct Case {
    std::vector<std::string> words;
    const char* said;
  };
  const Case cases[] = {
      {{"--db", db_, "--out", kept.string()}, "kept.db exists (--replace overwrites it)"},
      {{"--db", db_}, "backup needs --out FILE"},
      {{"--db", db_, "--out", db_, "--replace"},
       "is the store itself or one of its files"},
      {{"--db", db_, "--out", db_ + "-wal", "--replace"}, "is the store itself"},
      {{"--db", missing.string(), "--out", (out / "a").string()}, "cannot open"},
      {{"--db", text.string(), "--out", (out / "b").string()}, "is not a project store"},
      {{"--db", "postgresql://lab:secret@127.0.0.1:1/project", "--out",
        (out / "c").string()},
       "back up a PostgreSQL database with pg_dump"},
      {{"--db", db_, "--out", (folder_ / "no-such-folder" / "d").string()},
       "cannot create a file beside"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = {"backup"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    testing::internal::CaptureStderr();
    Run(words, 1);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_EQ(said.find("secret"), std::string::npos) << said;
  }
  EXPECT_EQ(testsupport::ReadWholeFile(kept), "an older copy");
  EXPECT_FALSE(fs::exists(missing)) << "a backup creates no store";
  EXPECT_EQ(std::distance(fs::directory_iterator(out), {}), 1) << "only kept.db";
  EXPECT_TRUE(Snapshot(db_).ends_with(" | ok"));

  Run({"backup", "--db", db_, "--out", kept.string(), "--replace"});
  EXPECT_EQ(Snapshot(kept.string()), Snapshot(db_));
}

// Hosts take units and return results, each change a transaction of its
// own, while the backup runs: the copy holds every cycle finished before it
// began, and each change whole or not at all.
TEST_F(ProjectAdminTest, BackupWhileTheStoreIsWrittenIsOneMomentOfIt) {
  std::atomic<int> cycles{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::string error;
    std::unique_ptr<Store> store = Store::Open(db_, &error);
    ASSERT_TRUE(store) << error;
    while (!stop.load()) {
      uint64_t number = 0, user = 0;
      ASSERT_EQ(store->AddUnit({0xD1, std::string(4000, 'p'), kDefaultDeadline, "u"}, 0,
                               &number),
                "");
      ASSERT_EQ(store->IssueUserId("v", "t", 0, &user), "");
      HandedUnit copy;
      HandOutcome outcome{};
      ASSERT_EQ(store->HandOut({user, 1, "v", "t"}, 0, &copy, &outcome), "");
      const std::string result = ResultFor(copy);
      ASSERT_EQ(store
                    ->TakeResult({user, 1, 0xD1, static_cast<uint32_t>(result.size()),
                                  result, "v", "t"},
                                 0)
                    .code,
                400u);
      ++cycles;
    }
  });
  while (cycles.load() < 20 && !HasFatalFailure()) std::this_thread::yield();
  const int before = cycles.load();
  const fs::path copy = folder_ / "during.db";
  Run({"backup", "--db", db_, "--out", copy.string()});
  stop = true;
  writer.join();

  std::string error;
  std::unique_ptr<Store> restored = Store::Open(copy.string(), &error);
  ASSERT_TRUE(restored) << error;
  StoreCounts n{};
  ASSERT_EQ(restored->Counts(&n), "");
  EXPECT_GE(n.done, 2 + before);
  EXPECT_LT(n.done, 2 + cycles.load()) << "the writer went on after the copy";
  EXPECT_EQ(n.valid, n.done);
  EXPECT_EQ(n.creditGranted, n.done);
  EXPECT_LE(n.queued + n.out, 1) << "at most the cycle under way";
  // The fixture's two results end in a NUL; the writer's do not.
  int results = 0;
  ASSERT_EQ(restored->EachResult(false,
                                 [&](const StoredResult& r) {
                                   ++results;
                                   EXPECT_EQ(r.bytes, "result of " +
                                                          std::to_string(r.unit) +
                                                          std::string(r.unit <= 2, '\0'));
                                   return std::string();
                                 }),
            "");
  EXPECT_EQ(results, n.done);
}

}  // namespace
