// A lab's project, end to end: tvx-project makes the store and adds units
// for the development core, tvx-projectd serves them with the core bundle
// that the bundle tool signed with the development key, and the real client
// built to trust that key gets a user ID, downloads, checks and runs the
// core, and returns the result, which tvx-project then exports byte for
// byte as the core wrote it. The same on SQLite and on a private PostgreSQL
// cluster.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "projectserver/test_databases.h"
#include "serverwire/test_flood.h"
#include "tests/core_e2e_support.h"

namespace {

namespace fs = std::filesystem;

const fs::path kKeys = TVX_DEV_KEY_DIR;

class ProjectServerEndToEnd : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    test_databases::ChooseDatabase(GetParam(), scratch_.root, &db_);
    if (IsSkipped() || HasFatalFailure()) return;
    scratch_.program = TVX4_DEVKEY_TEST_PATH;
    project_ = scratch_.root / "project";
    cores_ = project_ / "cores";
    fs::create_directories(cores_);
    ASSERT_EQ(core_e2e::RunProgram(
                  TVX_BUNDLE_PATH,
                  {"sign", "--key-file", (kKeys / "dev_secret.key").string(),
                   "--output-dir", cores_.string(), (kKeys / "dev_private.key").string(),
                   TVX_DEVCORE_PATH, "d1"},
                  project_),
              0);
    ASSERT_EQ(core_e2e::RunProgram(TVX_PROJECT_PATH, {"init", "--db", db_}, project_), 0);
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "tvx-projectd did not stop cleanly on SIGTERM";
    }
  }

  void AddUnit(const std::string& name, const std::vector<std::string>& options = {}) {
    core_e2e::Payload payload;
    payload.name = name;
    const fs::path file = project_ / (name + ".payload");
    testsupport::WriteWholeFile(file, core_e2e::EncodePayload(payload));
    std::vector<std::string> words = {"add-units", "--db",   db_, "--core", "d1",
                                      "--deadline", "3600", "--name", "Development core"};
    words.insert(words.end(), options.begin(), options.end());
    words.push_back(file.string());
    ASSERT_EQ(core_e2e::RunProgram(TVX_PROJECT_PATH, words, project_), 0);
  }

  // Installs a volunteer's client in scratch, pointed at the server, with
  // neither a core nor a user ID: both come from the project.
  void Volunteer(e2e::Scratch& scratch) {
    scratch.program = TVX4_DEVKEY_TEST_PATH;
    core_e2e::InstallClient(scratch, servers_);
    fs::remove(scratch.work / core_e2e::kDevCoreFile);
    fs::remove(scratch.registryMachine / "Software" / "Quellwerk" / "Tarvex" /
               "UserID.bin");
  }

  // One unit fetched, run and returned by the client in scratch.
  void RunOneUnit(e2e::Scratch& scratch) {
    const e2e::ClientResult run = scratch.Run({"-oneunit"});
    ASSERT_EQ(run.status, 0) << run.errors << run.console;
    EXPECT_NE(run.console.find("+ Results successfully sent"), std::string::npos)
        << run.console;
  }

  // Starts tvx-projectd with options beyond the usual ones; false when it
  // did not come up.
  bool StartServer(const std::vector<std::string>& more = {}) {
    const fs::path ready = project_ / "ready";
    std::vector<std::string> words = {TVX_PROJECTD_PATH, "--db",           db_,
                                      "--cores",         cores_.string(),  "--listen",
                                      "127.0.0.1",       "--assign-ports", "0,0",
                                      "--ready",         ready.string()};
    words.insert(words.end(), more.begin(), more.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const fs::path log = project_ / "requests.log";
    pid_ = fork();
    if (pid_ == 0) {
      if (std::freopen(log.c_str(), "w", stdout) == nullptr) _exit(126);
      execv(argv[0], argv.data());
      _exit(127);
    }
    if (!core_e2e::WaitFor([&] { return fs::exists(ready); })) return false;
    std::istringstream lines(testsupport::ReadWholeFile(ready));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("assign1=", 0) == 0) assign1_ = line.substr(8);
      if (line.rfind("assign2=", 0) == 0) assign2_ = line.substr(8);
    }
    servers_ = "[servers]\nassign1=127.0.0.1:" + assign1_ + "\nassign2=127.0.0.1:" +
               assign2_ + "\n\n";
    Volunteer(scratch_);
    return true;
  }

  std::string Output(const std::vector<std::string>& args) {
    const fs::path out = project_ / "out.txt";
    std::vector<std::string> words = args;
    const pid_t pid = fork();
    if (pid == 0) {
      if (std::freopen(out.c_str(), "w", stdout) == nullptr) _exit(126);
      std::vector<char*> argv = {const_cast<char*>(TVX_PROJECT_PATH)};
      for (std::string& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return testsupport::ReadWholeFile(out);
  }

  // The counts of status --json, checking that the rest names this server
  // (which published its limits when it started) and no slowed host.
  std::string StatusCounts() {
    const std::string status = Output({"status", "--db", db_, "--json"});
    EXPECT_NE(status.find(", \"servers\": [{\"name\": \"127.0.0.1:" + assign1_ + "\""),
              std::string::npos)
        << status;
    EXPECT_NE(status.find(", \"slowed_hosts\": []}\n"), std::string::npos) << status;
    return status.substr(0, status.find(", \"servers\": "));
  }

  e2e::Scratch scratch_;
  std::string servers_;  // the [servers] section naming the project
  std::string db_;
  std::string assign1_, assign2_;  // the server's ports
  fs::path project_, cores_;
  pid_t pid_ = -1;
};

TEST_P(ProjectServerEndToEnd, VolunteersUnitsRunAndTheirResultsAreKept) {
  AddUnit("Lab unit one");
  AddUnit("Lab unit two");
  ASSERT_TRUE(StartServer());

  const e2e::ClientResult first = scratch_.Run({"-oneunit"});
  ASSERT_EQ(first.status, 0) << first.errors << first.console;
  EXPECT_NE(first.console.find("Signature is VALID"), std::string::npos) << first.console;
  EXPECT_NE(first.console.find("+ Results successfully sent"), std::string::npos)
      << first.console;
  const e2e::ClientResult second = scratch_.Run({"-oneunit"});
  ASSERT_EQ(second.status, 0) << second.errors;
  EXPECT_NE(second.console.find("+ Results successfully sent"), std::string::npos)
      << second.console;

  EXPECT_EQ(StatusCounts(),
            "{\"units\": {\"queued\": 0, \"out\": 0, \"done\": 2, \"failed\": 0}, "
            "\"results\": {\"pending\": 0, \"valid\": 2, \"invalid\": 0, "
            "\"inconclusive\": 0}, \"credit\": {\"granted\": 2, \"pending\": 0}, "
            "\"users\": 1");
  const fs::path exported = project_ / "exported";
  fs::create_directories(exported);
  Output({"export-results", "--db", db_, "--out", exported.string()});
  // The development core copies its unit's name into the result, behind
  // the ticket, which the server keeps out of the result.
  for (const char* file : {"unit_1.dat", "unit_2.dat"}) {
    const std::string result = testsupport::ReadWholeFile(exported / file);
    EXPECT_EQ(result.substr(0, 4), "TVXR") << file;
    const std::string name =
        file == std::string("unit_1.dat") ? "Lab unit one" : "Lab unit two";
    EXPECT_NE(result.find(name), std::string::npos) << file;
  }
  const fs::path page = project_ / "stats.html";
  const std::string stats = Output({"stats", "--db", db_, "--html", page.string()});
  EXPECT_NE(stats.find("       2        0        2  e2e_tester #"), std::string::npos)
      << stats;
  const std::string html = testsupport::ReadWholeFile(page);
  EXPECT_NE(html.find("<svg"), std::string::npos);
  EXPECT_EQ(html.find("<script"), std::string::npos);

  const std::string log = testsupport::ReadWholeFile(project_ / "requests.log");
  for (const char* role :
       {"role=id", "role=assign", "role=work", "role=upload", "role=core"}) {
    EXPECT_NE(log.find(role), std::string::npos) << role << "\n" << log;
  }
  // Every packet of the real client passes the checks.
  EXPECT_NE(log.find("check=ok"), std::string::npos);
  EXPECT_FALSE(std::regex_search(log, std::regex("check=[^o]"))) << log;
}

TEST_P(ProjectServerEndToEnd, VolunteersUnitsRunWhileSlowConnectionsFloodEveryPort) {
  AddUnit("Lab unit one");
  ASSERT_TRUE(StartServer({"--head-timeout", "2"}));
  // 300 on each port, far more than a thread each would allow, from 40
  // addresses (within 16 each): half send a head a byte a second, half
  // nothing.
  test_flood::SlowFlood flood({std::stoi(assign1_), std::stoi(assign2_)}, 600, 40);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const e2e::ClientResult run = scratch_.Run({"-oneunit"});
  flood.Stop();
  ASSERT_EQ(run.status, 0) << run.errors << run.console;
  EXPECT_NE(run.console.find("+ Results successfully sent"), std::string::npos)
      << run.console;
  EXPECT_EQ(StatusCounts(),
            "{\"units\": {\"queued\": 0, \"out\": 0, \"done\": 1, \"failed\": 0}, "
            "\"results\": {\"pending\": 0, \"valid\": 1, \"invalid\": 0, "
            "\"inconclusive\": 0}, \"credit\": {\"granted\": 1, \"pending\": 0}, "
            "\"users\": 1");
  // The flood was there: the server held its connections to the deadline.
  EXPECT_EQ(flood.Failed(), 0u);
  EXPECT_GE(flood.Dropped(), 600u);
  const std::string log = testsupport::ReadWholeFile(project_ / "requests.log");
  EXPECT_NE(log.find("dropped=head-deadline"), std::string::npos);
}

// Quorum 2: the unit goes to two volunteers (two clients, each with a user
// ID of its own and the same user name) and is settled once both results
// agree; each is credited. Before the second returns, the credit is pending.
TEST_P(ProjectServerEndToEnd, TwoVolunteersAgreeAndBothAreCredited) {
  AddUnit("Replicated unit", {"--quorum", "2", "--credit", "25"});
  ASSERT_TRUE(StartServer());
  RunOneUnit(scratch_);
  EXPECT_NE(Output({"status", "--db", db_}).find("credit: 0 granted, 25 pending"),
            std::string::npos);
  e2e::Scratch second;
  Volunteer(second);
  RunOneUnit(second);
  const std::string status = Output({"status", "--db", db_});
  EXPECT_NE(status.find("units: 0 queued, 0 out, 1 done, 0 failed"), std::string::npos)
      << status;
  EXPECT_NE(status.find("results: 0 pending, 2 valid, 0 invalid"), std::string::npos)
      << status;
  const std::string stats = Output({"stats", "--db", db_});
  // Two volunteers of one name, told apart, each with its own credit; one
  // team (42) with both.
  EXPECT_EQ(std::regex_search(stats, std::regex("\n +25 +0 +1  e2e_tester #[0-9a-f]{6}\n"
                                                " +25 +0 +1  e2e_tester #[0-9a-f]{6}\n")),
            true)
      << stats;
  EXPECT_NE(stats.find("      50        0        2  42\n"), std::string::npos) << stats;
}

// A client whose core makes its numbers up returns a result that agrees
// with nobody's: a third copy goes out, and the two honest results settle
// the unit; the liar gets no credit.
TEST_P(ProjectServerEndToEnd, AClientWhoseCoreLiesGetsNoCreditAndAThirdSettlesTheUnit) {
  AddUnit("Contested unit", {"--quorum", "2", "--max-copies", "3"});
  ASSERT_TRUE(StartServer());
  RunOneUnit(scratch_);
  e2e::Scratch liar;
  Volunteer(liar);
  // The lying core is installed already; the client runs it as the core.
  fs::copy_file(TVX_LYING_CORE_PATH, liar.work / core_e2e::kDevCoreFile);
  RunOneUnit(liar);
  EXPECT_NE(Output({"status", "--db", db_}).find("units: 1 queued, 0 out, 0 done"),
            std::string::npos)
      << "a third copy is wanted";
  e2e::Scratch third;
  Volunteer(third);
  RunOneUnit(third);
  const fs::path audit = project_ / "audit";
  Output({"export-results", "--db", db_, "--out", audit.string(), "--all"});
  const std::string index = testsupport::ReadWholeFile(audit / "results.tsv");
  EXPECT_TRUE(std::regex_search(index, std::regex("\t1\t[0-9A-F]{16}\t3\tvalid\tyes\t")))
      << index;
  EXPECT_TRUE(std::regex_search(index, std::regex("\t2\t[0-9A-F]{16}\t3\tinvalid\tno\t")))
      << index;
  EXPECT_TRUE(std::regex_search(index, std::regex("\t3\t[0-9A-F]{16}\t3\tvalid\tno\t")))
      << index;
  EXPECT_EQ(testsupport::ReadWholeFile(audit / "unit_1_result_2.dat"), "made-up numbers\n");
  const fs::path exported = project_ / "exported";
  Output({"export-results", "--db", db_, "--out", exported.string()});
  EXPECT_EQ(testsupport::ReadWholeFile(exported / "unit_1.dat"),
            testsupport::ReadWholeFile(audit / "unit_1_result_1.dat"));
  const std::string status = Output({"status", "--db", db_});
  EXPECT_NE(status.find("credit: 2 granted, 0 pending"), std::string::npos) << status;
}

INSTANTIATE_TEST_SUITE_P(Engines, ProjectServerEndToEnd,
                         ::testing::Values("sqlite", "postgresql"),
                         [](const ::testing::TestParamInfo<std::string>& engine) {
                           return engine.param;
                         });

}  // namespace
