// tvx-project's commands on a scratch SQLite store holding results whose
// volunteers chose hostile names: the terminal and the page get them
// defused, and the exported results are the bytes as taken.
#include "projectserver/project_admin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "projectserver/store.h"
#include "projectserver/unit_ticket.h"
#include "testsupport/files.h"
#include "testsupport/scratch_folder.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadWholeFile;

class ProjectAdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    std::unique_ptr<Store> store = Store::OpenAndMigrate(db_, &error);
    ASSERT_TRUE(store) << error;
    for (const std::string& name : {std::string("<script>alert(1)</script>"),
                                    std::string("evil\x1b]0;owned\x07")}) {
      uint64_t n = 0, user = 0;
      ASSERT_EQ(store->AddUnit({0xD1, "payload", 0, "u"}, 0, &n), "");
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
    ASSERT_EQ(store->AddUnit({0xD1, "p", 0, "u", 2, 3}, 0, &n), "");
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
    ASSERT_EQ(store->PublishLimits({"192.0.2.7:8080", 100, 200, 10, 6000, 600, 2, 100, 1,
                                    2, 3, 4, 5}),
              "");
  }
  const std::string json = Run({"status", "--db", db_, "--json"});
  EXPECT_TRUE(std::regex_search(
      json, std::regex(R"(, "servers": \[\{"name": "192.0.2.7:8080", "started_at": 100, )"
                       R"("updated_at": 200, "limits": \{"open_per_host": 10, )"
                       R"("request_rate": 6000, "request_burst": 600, "id_rate": 2, )"
                       R"("id_burst": 100\}, "refused": \{"assignments": 1, "work": 2, )"
                       R"("user_ids": 3, "host_full": 4, "host_slowed": 5\}\}\], )"
                       R"("slowed_hosts": \[\{"host": "li\\"ar\\\\\\u001b #[0-9a-f]{6}", )"
                       R"("machine": 1, "invalid": 1, "valid": 0, "last_invalid_at": 0, )"
                       R"("last_handed_at": 0\}\]\}\n$)")))
      << json;
  const std::string text = Run({"status", "--db", db_});
  EXPECT_NE(text.find("server 192.0.2.7:8080, "), std::string::npos) << text;
  EXPECT_NE(text.find("at most 10 open units a host; per address 6000 assignment and work "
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

}  // namespace
