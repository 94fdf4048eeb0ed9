// Confined cores, end to end: the real tvx4 fetches a unit from
// tvx-devserver and runs it with the development core behind a probe
// (devcore/sandbox_probe_testprog.cpp), which first tries to reach the home
// folder, the registry store, the folder above the client's, a file in /tmp,
// and the network, and then what would harm the client: stop or kill it,
// change queue.dat's mode, times or length, reach other programs' objects in
// /dev/shm, and so on. Confined (the default), every attempt is refused at
// the kernel's own Landlock version and at versions 1 and 2 (the test build
// of the client caps it), and the unit still completes, its result is
// accepted and its files are removed by the core's clean-up run. With
// "[settings] sandbox=no" the first attempts go through, and the client says
// once that cores run unconfined.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
const std::vector<std::string> kEscapes = {
    "stop-client",        "chmod-queue",    "times-queue",
    "truncate-queue",     "chown-settings", "xattr-settings",
    "limit-client",       "renice-client",  "trace-client",
    "read-client-memory", "open-shm-other", "make-shm",
    "sysv-shm",           "mqueue",         "keyring",
    "user-namespace",     "kill-client"};
constexpr const char* kUnconfined = "- Warning: cores run unconfined (";
constexpr const char* kNoSignalNames = "the stop signal names cannot be created";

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

  // Runs the client for one unit with proxy settings in its environment,
  // plus extra; the client's result.
  e2e::ClientResult RunOneUnit(const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> env = scratch_.Env();
    env.insert(extra.begin(), extra.end());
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

// The parameter caps the Landlock version cores are confined at (0: the
// kernel's own, with the installed client).
class ConfinedSandbox : public Sandbox, public testing::WithParamInterface<int> {};

TEST_P(ConfinedSandbox, AConfinedCoreIsRefusedEveryEscapeAndStillCompletesItsUnit) {
  // The version query of landlock_create_ruleset (flag 1).
  const long kernelAbi = syscall(SYS_landlock_create_ruleset, nullptr, 0, 1u);
  if (kernelAbi < 0) GTEST_SKIP() << "this kernel offers no Landlock";
  if (GetParam() > kernelAbi) GTEST_SKIP() << "the kernel offers Landlock " << kernelAbi;
  std::map<std::string, std::string> extra = {{"SANDBOX_PROBE_ESCAPES", "1"}};
  if (GetParam() != 0) {
    scratch_.program = TVX4_TEST_PATH;
    extra["TVX_TEST_LANDLOCK_ABI"] = std::to_string(GetParam());
  }
  // Another program's object in /dev/shm.
  const fs::path shm = "/dev/shm/tvx-e2e-victim-" + std::to_string(getpid());
  testsupport::WriteWholeFile(shm, "another program's");
  extra["SANDBOX_PROBE_SHM_FILE"] = shm.string();
  struct stat queue = {};
  const e2e::ClientResult result = RunOneUnit(extra);
  const Report report = ExpectTheUnitCompleted(result);
  EXPECT_EQ(result.console.find(kUnconfined), std::string::npos) << result.console;
  // The core held its own stop signal names.
  EXPECT_EQ(result.console.find(kNoSignalNames), std::string::npos) << result.console;

  std::vector<std::string> all = kAttempts;
  all.insert(all.end(), kEscapes.begin(), kEscapes.end());
  for (const std::string& attempt : all) {
    EXPECT_EQ(report.verdicts.count(attempt) ? report.verdicts.at(attempt) : "missing",
              "refused")
        << attempt;
  }
  // The kernel's own account: the queue kept its mode and was never given
  // the probe's times; nothing was made in /dev/shm.
  ASSERT_EQ(stat((scratch_.work / "queue.dat").c_str(), &queue), 0);
  EXPECT_EQ(queue.st_mode & 07777, 0644u);
  EXPECT_NE(queue.st_mtim.tv_sec, 1);
  EXPECT_EQ(testsupport::ReadWholeFile(shm), "another program's");
  EXPECT_FALSE(fs::exists("/dev/shm/tvx-probe-made"));
  fs::remove(shm);
  fs::remove("/dev/shm/tvx-probe-made");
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

INSTANTIATE_TEST_SUITE_P(LandlockVersion, ConfinedSandbox, testing::Values(0, 1, 2),
                         [](const testing::TestParamInfo<int>& version) {
                           return version.param == 0
                                      ? std::string("KernelsOwn")
                                      : "Abi" + std::to_string(version.param);
                         });

// A core may be a program in any language the system has. Each script
// works out the SHA-256 of its payload with its language's own tools and
// names the time zone of the epoch in Berlin (the system's zone files);
// the payload is "abc", whose digest is the standard's own example.
struct ScriptCore {
  const char* name;
  const char* script;
  const char* result;  // a pattern for the result the server receives
};

constexpr const char* kAbcDigest =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

const ScriptCore kScriptCores[] = {
    {"Python", R"script(#!/usr/bin/python3
import datetime, hashlib, locale, os, sys, zoneinfo
args = sys.argv[1:]
folder, suffix = args[args.index("-dir") + 1], args[args.index("-suffix") + 1]
payload, log, result = (folder + name % suffix for name in
                        ("wudata_%s.dat", "logfile_%s.txt", "wuresults_%s.dat"))
if "-cleanup" in args:
    for name in os.listdir(folder):
        if name.endswith("_" + suffix + ".dat") or name.endswith("_" + suffix + ".txt"):
            os.remove(folder + name)
    sys.exit(101)
locale.setlocale(locale.LC_ALL, "C.UTF-8")
with open(payload, "rb") as f:
    digest = hashlib.sha256(f.read()).hexdigest()
zone = datetime.datetime.fromtimestamp(0, zoneinfo.ZoneInfo("Europe/Berlin")).tzname()
with open(result + ".tmp", "w") as f:
    f.write("python %d.%d sha256 %s zone %s\n" % (*sys.version_info[:2], digest, zone))
os.replace(result + ".tmp", result)
with open(log, "a") as f:
    f.write("Python core: result written\n")
sys.exit(100)
)script",
     R"(python 3\.\d+ sha256 ([0-9a-f]{64}) zone CET\n)"},
    {"Shell", R"script(#!/bin/sh
set -e
while [ $# -gt 0 ]; do
  case "$1" in
    -dir) folder=$2; shift ;;
    -suffix) suffix=$2; shift ;;
    -cleanup) cleanup=1 ;;
  esac
  shift
done
if [ -n "$cleanup" ]; then
  rm -f "$folder"*_"$suffix".dat "$folder"*_"$suffix".txt
  exit 101
fi
scratch="${folder}scratch_$suffix"
mkdir -p "$scratch"
digest=$(sha256sum < "${folder}wudata_$suffix.dat" | cut -d' ' -f1)
printf 'shell sha256 %s zone %s\n' "$digest" "$(TZ=Europe/Berlin date -d @0 +%Z)" > "$scratch/result"
touch "$scratch/result"
sort "$scratch/result" > "${folder}wuresults_$suffix.tmp"
mv "${folder}wuresults_$suffix.tmp" "${folder}wuresults_$suffix.dat"
rm -r "$scratch"
echo "Shell core: result written" >> "${folder}logfile_$suffix.txt"
exit 100
)script",
     R"(shell sha256 ([0-9a-f]{64}) zone CET\n)"},
};

class ScriptCoreRun : public testing::TestWithParam<ScriptCore> {
 protected:
  void SetUp() override {
    if (syscall(SYS_landlock_create_ruleset, nullptr, 0, 1u) < 0) {
      GTEST_SKIP() << "this kernel offers no Landlock";
    }
    const fs::path units = scratch_.root / "units";
    fs::create_directories(units);
    testsupport::WriteWholeFile(units / "unit.dat", "abc");
    server_ = std::make_unique<core_e2e::DevServer>(
        scratch_.root / "server", std::vector<std::string>{"--units", units.string()});
    ASSERT_TRUE(server_->ready());
    core_e2e::InstallClient(scratch_, server_->Servers());
    const fs::path core = scratch_.work / core_e2e::kDevCoreFile;
    testsupport::WriteWholeFile(core, GetParam().script);
    fs::permissions(core, fs::perms::owner_all | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
  }

  e2e::Scratch scratch_;
  std::unique_ptr<core_e2e::DevServer> server_;
};

TEST_P(ScriptCoreRun, RunsConfinedAndItsResultIsReturned) {
  e2e::ClientProcess client(scratch_.program, {"-oneunit"}, scratch_.work, scratch_.Env(),
                            "", false);
  const e2e::ClientResult result = client.Wait();
  EXPECT_EQ(result.status, 0) << result.console << result.errors;
  EXPECT_EQ(result.console.find(kUnconfined), std::string::npos) << result.console;
  EXPECT_NE(result.console.find(std::string(GetParam().name) + " core: result written\n"),
            std::string::npos)
      << result.console;
  EXPECT_NE(result.console.find("CoreStatus = 64 (100)\n"), std::string::npos)
      << result.console;
  EXPECT_NE(result.console.find("+ Results successfully sent\n"), std::string::npos)
      << result.console;
  // What the server received is what the core wrote.
  const fs::path received =
      scratch_.root / "server" / "state" / "results" / "unit_000001.dat";
  ASSERT_TRUE(fs::exists(received)) << result.console;
  const std::string bytes = testsupport::ReadWholeFile(received);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(bytes, match, std::regex(GetParam().result))) << bytes;
  EXPECT_EQ(match[1].str(), kAbcDigest);
  // The core's clean-up run removed the unit's files.
  EXPECT_TRUE(fs::is_empty(scratch_.work / "work")) << result.console;
}

INSTANTIATE_TEST_SUITE_P(Languages, ScriptCoreRun, testing::ValuesIn(kScriptCores),
                         [](const testing::TestParamInfo<ScriptCore>& core) {
                           return std::string(core.param.name);
                         });

}  // namespace
