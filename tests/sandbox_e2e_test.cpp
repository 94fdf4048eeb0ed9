// Confined cores, end to end: the real tvx4 fetches a unit from
// tvx-devserver and runs it with the development core behind a probe
// (devcore/sandbox_probe_testprog.cpp), which first tries to reach the home
// folder, the registry store, the folder above the client's, a file in /tmp,
// and the network. Confined (the default), every attempt is refused and the
// unit still completes, its result is accepted and its files are removed by
// the core's clean-up run. With "[settings] sandbox=no" the same attempts go
// through, and the client says once that cores run unconfined.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>

#include "netlib/test_peers.h"
#include "tests/core_e2e_support.h"

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kAttempts = {"list-home",
                                            "read-home",
                                            "list-registry-machine",
                                            "list-registry-user",
                                            "read-registry",
                                            "list-above",
                                            "read-settings",
                                            "read-tmp",
                                            "write-above",
                                            "connect",
                                            "bind"};
constexpr const char* kUnconfined = "- Warning: cores run unconfined (";

using Listener = testpeers::LoopbackListener;

// The probe's report: the verdict of each attempt, and its environment.
struct Report {
  std::map<std::string, std::string> verdicts;
  std::map<std::string, std::string> env;
};

Report ReadReport(const fs::path& path) {
  Report report;
  std::istringstream lines(testsupport::ReadWholeFile(path));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("env ", 0) == 0) {
      const size_t equals = line.find('=');
      report.env[line.substr(4, equals - 4)] =
          equals == std::string::npos ? "" : line.substr(equals + 1);
    } else {
      const size_t space = line.find(' ');
      report.verdicts[line.substr(0, space)] = line.substr(space + 1);
    }
  }
  return report;
}

class Sandbox : public testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<core_e2e::DevServer>(scratch_.root / "server",
                                                    std::vector<std::string>{});
    ASSERT_TRUE(server_->ready());
    core_e2e::InstallClient(scratch_, server_->Servers());
    fs::copy_file(TVX_SANDBOX_PROBE_PATH, scratch_.work / core_e2e::kDevCoreFile,
                  fs::copy_options::overwrite_existing);
    fs::create_directories(scratch_.home / ".ssh");
    testsupport::WriteWholeFile(scratch_.home / ".ssh" / "id_rsa", "private key");
    // Directly in /tmp, not in the scratch tree.
    tmpFile_ = scratch_.root.string() + "-loose";
    testsupport::WriteWholeFile(tmpFile_, "in /tmp");
  }
  void TearDown() override { fs::remove(tmpFile_); }

  // Runs the client for one unit with proxy settings in its environment;
  // the client's result.
  e2e::ClientResult RunOneUnit() {
    std::map<std::string, std::string> env = scratch_.Env();
    env["SANDBOX_PROBE_PORT"] = std::to_string(listener_.port());
    env["SANDBOX_PROBE_TMP_FILE"] = tmpFile_.string();
    env["http_proxy"] = "http://ada:secret@127.0.0.1:9";
    env["HTTPS_PROXY"] = "http://ada:secret@127.0.0.1:9";
    env["ALL_PROXY"] = "socks5://127.0.0.1:9";
    e2e::ClientProcess client(scratch_.program, {"-oneunit"}, scratch_.work, env, "",
                              false);
    return client.Wait();
  }

  // Checks that the unit was computed, its result accepted and its files
  // removed by the clean-up run; the probe's report of that run.
  Report ExpectTheUnitCompleted(const e2e::ClientResult& result) {
    EXPECT_EQ(result.status, 0) << result.console << result.errors;
    EXPECT_NE(result.console.find("CoreStatus = 64 (100)\n"), std::string::npos)
        << result.console;
    EXPECT_NE(result.console.find("+ Results successfully sent\n"), std::string::npos)
        << result.console;
    // The probe's report is the one file the clean-up leaves; its name tells
    // the unit's suffix.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(scratch_.work / "work")) {
      left.push_back(entry.path().filename().string());
    }
    const std::regex report(R"(sandbox_probe_(\d\d)\.txt)");
    std::smatch match;
    if (left.size() != 1 || !std::regex_match(left[0], match, report)) {
      ADD_FAILURE() << "work/ should hold the probe's report alone:\n" << result.console;
      return {};
    }
    return ReadReport(scratch_.work / "work" / left[0]);
  }

  void SwitchSandboxOff() { core_e2e::SwitchSandboxOff(scratch_); }

  e2e::Scratch scratch_;
  std::unique_ptr<core_e2e::DevServer> server_;
  Listener listener_;
  fs::path tmpFile_;
};

TEST_F(Sandbox, AConfinedCoreIsRefusedEveryEscapeAndStillCompletesItsUnit) {
  // The version query of landlock_create_ruleset (flag 1).
  if (syscall(SYS_landlock_create_ruleset, nullptr, 0, 1u) < 0) {
    GTEST_SKIP() << "this kernel offers no Landlock";
  }
  const e2e::ClientResult result = RunOneUnit();
  const Report report = ExpectTheUnitCompleted(result);
  EXPECT_EQ(result.console.find(kUnconfined), std::string::npos) << result.console;

  for (const std::string& attempt : kAttempts) {
    EXPECT_EQ(report.verdicts.count(attempt) ? report.verdicts.at(attempt) : "missing",
              "refused")
        << attempt;
  }
  EXPECT_FALSE(fs::exists(scratch_.root / "escaped.txt"));
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY"}) {
    EXPECT_EQ(report.env.count(name), 0u) << name;
  }
  const std::string work = fs::canonical(scratch_.work / "work").string();
  for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
    EXPECT_EQ(report.env.count(name) ? report.env.at(name) : "missing", work) << name;
  }
  EXPECT_EQ(report.env.count("HOME") ? report.env.at("HOME") : "missing",
            scratch_.home.string())
      << "the rest is kept";
}

TEST_F(Sandbox, WithTheSettingOffTheSameEscapesGoThroughAndTheClientWarnsOnce) {
  SwitchSandboxOff();
  const e2e::ClientResult result = RunOneUnit();
  const Report report = ExpectTheUnitCompleted(result);
  // Two core runs (the unit and its clean-up), one warning.
  EXPECT_EQ(
      core_e2e::Count(result.console,
                      "- Warning: cores run unconfined (sandbox=no in client.cfg)\n"),
      1u)
      << result.console;
  EXPECT_EQ(core_e2e::Count(result.console, kUnconfined), 1u) << result.console;

  for (const std::string& attempt : kAttempts) {
    EXPECT_EQ(report.verdicts.count(attempt) ? report.verdicts.at(attempt) : "missing",
              "allowed")
        << attempt;
  }
  // Proxy credentials are withheld whether or not the core is confined.
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY"}) {
    EXPECT_EQ(report.env.count(name), 0u) << name;
  }
  EXPECT_EQ(report.env.count("TEMP") ? report.env.at("TEMP") : "missing",
            scratch_.temp.string());
}

}  // namespace
