// tvx-project's commands on a scratch SQLite store holding results whose
// volunteers chose hostile names: the terminal and the page get them
// defused, and the exported results are the bytes as taken.
#include "projectserver/project_admin.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "projectserver/store.h"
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
      uint64_t n = 0;
      ASSERT_EQ(store->AddUnit({0xD1, "payload", 0, "u"}, 0, &n), "");
      HandedUnit unit;
      bool found = false;
      ASSERT_EQ(store->HandOut(n, 1, 0, &unit, &found), "");
      const std::string result = "result of " + std::to_string(n) + std::string(1, '\0');
      ASSERT_EQ(store
                    ->TakeResult({n, 1, 0xD1, static_cast<uint32_t>(result.size()),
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
            "{\"units\": {\"queued\": 0, \"out\": 0, \"done\": 2, \"expired\": 0}, "
            "\"results\": 2, \"users\": 0}\n");
  const fs::path out = folder_ / "new" / "results";
  Run({"export-results", "--db", db_, "--out", out.string()});
  EXPECT_EQ(ReadWholeFile(out / "unit_1.dat"), std::string("result of 1\0", 12));
  EXPECT_TRUE(fs::exists(out / "unit_2.dat"));
}

TEST_F(ProjectAdminTest, BadCommandLinesAreRefused) {
  Run({"status"}, 2);
  Run({"frobnicate", "--db", db_}, 2);
  Run({"add-units", "--db", db_, "--core", "xyz", "file"}, 1);
  Run({"add-units", "--db", db_, "--core", "d1", "--deadline", "-5", "file"}, 1);
  Run({"add-units", "--db", db_, "--core", "d1", (folder_ / "missing").string()}, 1);
  Run({"status", "--db", (folder_ / "never-made.db").string()}, 1);
}

}  // namespace
