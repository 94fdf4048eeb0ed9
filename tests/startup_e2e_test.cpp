// The start-up sequence of the real tvx4 in a scratch installation: what it
// prints and logs, in which order, and what it leaves on disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/e2e_support.h"

namespace {

namespace fs = std::filesystem;
using e2e::Scratch;
using testsupport::ReadWholeFile;
using testsupport::WriteWholeFile;

constexpr const char* kNoRegistry =
    "No directory settings found in registry. Using current directory...\n";

// Starts an installed client, waits until start-up has come to the
// benchmark (or, with "-verbosity 4" or more, past it), stops it with
// SIGTERM and returns the run.
e2e::ClientResult RunUntilBenchmark(Scratch& scratch,
                                    const std::vector<std::string>& args,
                                    const char* waitFor = e2e::kBenchmarking) {
  auto client = scratch.Start(args);
  EXPECT_TRUE(client->WaitForOutput(waitFor)) << client->Output();
  client->Signal(SIGTERM);
  return client->Wait();
}

size_t Find(const std::string& text, const std::string& what) {
  const size_t at = text.find(what);
  EXPECT_NE(at, std::string::npos) << "missing: " << what;
  return at;
}

TEST(Startup, RunsTheStepsInOrderAndLeavesItsFiles) {
  Scratch scratch;
  scratch.Install();
  const e2e::ClientResult result = RunUntilBenchmark(
      scratch, {"-oneunit", "-verbosity", "4"}, "The benchmark result is ");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.errors, "");
  const std::string& out = result.console;

  // Console only before the log: the registry message comes first.
  EXPECT_EQ(out.rfind(kNoRegistry, 0), 0u) << out;
  const size_t banner = Find(out, "                       Tarvex Client Version 4.00\n");
  const size_t opening = Find(out, "\n\n--- Opening Log file [");
  const size_t arguments = Find(out, "\n\nArguments: -oneunit -verbosity 4 \n\n");
  const size_t settings = Find(out, "- User name: e2e_tester (Team 42)\n");
  const size_t machine = Find(out, "- Machine ID: 3\n");
  const size_t creating = Find(out, "Work directory not found. Creating...\n");
  const size_t benchmarking = Find(out, "+ Benchmarking ...\n");
  const size_t figure = Find(out, "The benchmark result is ");
  EXPECT_LT(opening, banner);
  EXPECT_LT(banner, arguments);
  EXPECT_LT(arguments, settings);
  EXPECT_LT(settings, machine);
  EXPECT_LT(machine, creating);
  EXPECT_LT(creating, benchmarking);
  EXPECT_LT(benchmarking, figure);
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(out, m, std::regex(R"(The benchmark result is (\d+)\n)")));
  EXPECT_GT(std::stoull(m[1]), 0u);
  // A multiple of 4, cut to 32 bits.
  EXPECT_EQ(std::stoull(m[1]) % 4, 0u);

  // The log holds the same text from the opening line on, with CR LF.
  const std::string log = scratch.Log();
  EXPECT_EQ(e2e::WithoutCr(log), out.substr(opening));
  EXPECT_TRUE(log.ends_with("\r\n\r\nTarvex Client Shutdown.\r\n")) << log;

  EXPECT_TRUE(fs::is_directory(scratch.work / "work"));
  const std::string page = ReadWholeFile(scratch.work / "MyTarvex.html");
  EXPECT_NE(page.find("User name: e2e_tester<br>\n"), std::string::npos);
  EXPECT_NE(page.find("Team number: 42<br>\n"), std::string::npos);
  // The marker is gone after the orderly end.
  EXPECT_FALSE(fs::exists(scratch.temp / "tvx" / "f3"));
}

TEST(Startup, WithoutArgumentsTheBannerIsFollowedByAnEmptyLine) {
  Scratch scratch;
  scratch.Install();
  const e2e::ClientResult result = RunUntilBenchmark(scratch, {});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.console.find("Arguments:"), std::string::npos);
  const std::string rule(79, '#');
  EXPECT_NE(result.console.find(rule + "\n" + rule + "\n\n\n\n"), std::string::npos)
      << result.console;
}

TEST(Startup, RecordsItselfInTheInstanceMarkerWhileRunning) {
  Scratch scratch;
  scratch.Install();
  auto client = scratch.Start({});
  ASSERT_TRUE(client->WaitForOutput(e2e::kBenchmarking));
  EXPECT_EQ(
      ReadWholeFile(scratch.temp / "tvx" / "f3"),
      std::to_string(client->pid()) + "\n" + fs::canonical(scratch.work).string() + "\n");
  client->Signal(SIGTERM);
  EXPECT_EQ(client->Wait().status, 0);
  EXPECT_FALSE(fs::exists(scratch.temp / "tvx" / "f3"));
}

TEST(Startup, WorkDirectoryFromTheRegistryUnlessLocal) {
  Scratch scratch;
  const fs::path elsewhere = scratch.root / "installed here";
  fs::create_directories(elsewhere);
  WriteWholeFile(
      scratch.registryUser / "Software" / "Quellwerk" / "Tarvex" / "DirName.sz",
      elsewhere.string());
  // The installation is in the registry's directory.
  scratch.Install();
  fs::rename(scratch.work / "client.cfg", elsewhere / "client.cfg");

  const e2e::ClientResult fromRegistry = RunUntilBenchmark(scratch, {});
  EXPECT_EQ(fromRegistry.status, 0);
  EXPECT_EQ(fromRegistry.console.find(kNoRegistry), std::string::npos);
  EXPECT_TRUE(fs::exists(elsewhere / "TVXlog.txt"));
  EXPECT_TRUE(fs::exists(elsewhere / "MyTarvex.html"));
  EXPECT_FALSE(fs::exists(scratch.work / "TVXlog.txt"));

  // "-local" stays in the current directory (which has no settings).
  fs::copy_file(elsewhere / "client.cfg", scratch.work / "client.cfg");
  const e2e::ClientResult local = RunUntilBenchmark(scratch, {"-local"});
  EXPECT_EQ(local.status, 0);
  EXPECT_EQ(local.console.rfind("Using local directory for work files\n", 0), 0u);
  EXPECT_EQ(local.console.find(kNoRegistry), std::string::npos);
  EXPECT_TRUE(fs::exists(scratch.work / "TVXlog.txt"));
}

TEST(Startup, ARegistryDirectoryThatCannotBeEnteredCountsAsNone) {
  Scratch scratch;
  WriteWholeFile(
      scratch.registryUser / "Software" / "Quellwerk" / "Tarvex" / "DirName.sz",
      (scratch.root / "does not exist").string());
  scratch.Install();
  const e2e::ClientResult result = RunUntilBenchmark(scratch, {});
  EXPECT_EQ(result.console.rfind(kNoRegistry, 0), 0u);
  EXPECT_TRUE(fs::exists(scratch.work / "TVXlog.txt"));
}

TEST(Startup, ForcedOptionsWarnSseFirst) {
  Scratch scratch;
  scratch.Install();
  const e2e::ClientResult result = RunUntilBenchmark(scratch, {"-forceasm", "-forcesse"});
  const std::string sse =
      "Warning:\n"
      " By using the -forceSSE flag, you are overriding program\n"
      " safeguards that monitor the stability of SSE\n"
      " instructions on your system. If you did not intend\n"
      " to do this, please restart the program without\n"
      " -forceSSE. If work units are not completing fully,\n"
      " then please discontinue use of the flag.\n\n";
  const std::string asmWarning =
      "Warning:\n"
      " By using the -forceasm flag, you are overriding\n"
      " safeguards in the program. If you did not intend to\n"
      " do this, please restart the program without -forceasm.\n"
      " If work units are not completing fully (and particularly\n"
      " if your machine is overclocked), then please discontinue\n"
      " use of the flag.\n\n";
  EXPECT_NE(result.console.find("Arguments: -forceasm -forcesse \n\n" + sse + asmWarning),
            std::string::npos)
      << result.console;
}

TEST(Startup, StatusPageIsWrittenOnlyWhenMissingOrEmpty) {
  struct Case {
    const char* name;
    const char* existing;  // nothing: no page
    bool rewritten;
  };
  const Case cases[] = {
      {"missing", nullptr, true},
      {"empty", "", true},
      {"kept", "<html>mine</html>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch scratch;
    scratch.Install();
    if (c.existing != nullptr) WriteWholeFile(scratch.work / "MyTarvex.html", c.existing);
    EXPECT_EQ(RunUntilBenchmark(scratch, {}).status, 0);
    const std::string page = ReadWholeFile(scratch.work / "MyTarvex.html");
    if (c.rewritten) {
      EXPECT_EQ(page.rfind("<html>\n<head>\n", 0), 0u);
    } else {
      EXPECT_EQ(page, c.existing);
    }
  }
}

TEST(Startup, OneJobModesSkipTheBenchmark) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-queueinfo"}, {"-delete", "4"}, {"-send", "all"}}) {
    SCOPED_TRACE(args[0]);
    Scratch scratch;
    scratch.Install();
    const e2e::ClientResult result = scratch.Run(args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.console.find("Benchmarking"), std::string::npos);
    EXPECT_NE(result.console.find("- Machine ID: 3\n"), std::string::npos);
    EXPECT_TRUE(result.console.ends_with("\n\nTarvex Client Shutdown.\n"));
  }
}

TEST(Startup, AWorkDirectoryThatCannotBeCreatedIsFatal) {
  Scratch scratch;
  scratch.Install();
  WriteWholeFile(scratch.work / "work", "a file in the way");
  const e2e::ClientResult result = scratch.Run({"-queueinfo"});
  EXPECT_EQ(result.status, 255);
  EXPECT_NE(
      result.console.find("] + Could not access or create work directory, exiting.\n"),
      std::string::npos)
      << result.console;
}

TEST(Startup, LogIsRotatedAtFiftyThousandBytes) {
  for (const size_t size : {size_t{49999}, size_t{50000}}) {
    SCOPED_TRACE(size);
    Scratch scratch;
    scratch.Install();
    const std::string old(size, 'o');
    WriteWholeFile(scratch.work / "TVXlog.txt", old);
    WriteWholeFile(scratch.work / "TVXlog-Prev.txt", "older");
    EXPECT_EQ(scratch.Run({"-queueinfo"}).status, 0);
    const std::string log = scratch.Log();
    if (size < 50000) {
      EXPECT_EQ(log.substr(0, size), old);
      EXPECT_EQ(ReadWholeFile(scratch.work / "TVXlog-Prev.txt"), "older");
    } else {
      EXPECT_EQ(log.rfind("\r\n\r\n--- Opening Log file [", 0), 0u);
      EXPECT_EQ(ReadWholeFile(scratch.work / "TVXlog-Prev.txt"), old);
    }
  }
}

TEST(Startup, ConfigureOnlyEndsAfterTheDialogueWithoutBenchmark) {
  Scratch scratch;
  scratch.Install();
  // Enter at every question keeps what is there.
  const e2e::ClientResult result = scratch.Run({"-configonly"}, std::string(40, '\n'));
  EXPECT_EQ(result.status, 0);
  const std::string& out = result.console;
  const size_t configuring = Find(out, "] Configuring Tarvex...\n\n");
  const size_t exiting = Find(out, "] -configonly flag given, so exiting.\n");
  EXPECT_LT(configuring, exiting);
  EXPECT_EQ(out.find("Benchmarking"), std::string::npos);
  EXPECT_TRUE(out.ends_with("\n\nTarvex Client Shutdown.\n"));
  EXPECT_FALSE(fs::exists(scratch.work / "work"));
}

TEST(Startup, UnloadableSettingsWithNoAnswersLeftEndInsteadOfAskingForEver) {
  Scratch scratch;
#ifdef TVX4_TEST_PATH
  scratch.program = TVX4_TEST_PATH;  // the ID request gives up sooner
#endif
  // Settings that never load: there is no user ID, and no assignment server
  // to ask for one.
  WriteWholeFile(scratch.work / "client.cfg",
                 "[settings]\nusername=e2e_tester\nteam=42\nasknet=no\nmachineid=3\n\n"
                 "[servers]\nassign1=127.0.0.1:1\nassign2=127.0.0.1:1\n\n");
  const e2e::ClientResult result = scratch.Run({});
  EXPECT_EQ(result.status, 255);
  EXPECT_NE(result.console.find("] Configuring Tarvex...\n\n"), std::string::npos);
  EXPECT_NE(
      result.console.find("] Configuration cannot be completed: the input has ended.\n"),
      std::string::npos)
      << result.console;
}

TEST(Startup, AFirstStartWithoutAUserIdKeepsTheStoredProxy) {
  // No user ID yet, and the proxy (like the project) cannot be reached: the
  // settings do not load, and the defaults written then keep the proxy.
  Scratch scratch;
#ifdef TVX4_TEST_PATH
  scratch.program = TVX4_TEST_PATH;  // the ID request gives up sooner
#endif
  const std::string http =
      "[http]\nusereg=no\nactive=yes\nhost=127.0.0.1\nport=1\nusepasswd=no\n\n";
  WriteWholeFile(scratch.work / "client.cfg",
                 "[settings]\nusername=e2e_tester\nteam=42\nasknet=no\nmachineid=3\n\n" +
                     http + "[servers]\nassign1=127.0.0.1:1\nassign2=127.0.0.1:1\n\n");
  const e2e::ClientResult result = scratch.Run({});
  EXPECT_EQ(result.status, 255);
  EXPECT_NE(result.console.find("- User ID not found locally\n"), std::string::npos)
      << result.console;
  EXPECT_NE(result.console.find("] Configuring Tarvex...\n\n"), std::string::npos);
  const std::string cfg = ReadWholeFile(scratch.work / "client.cfg");
  EXPECT_NE(cfg.find(http), std::string::npos) << cfg;
}

TEST(InstanceConflict, ALiveProcessInTheMarkerEndsTheStartWithStatusOne) {
  Scratch scratch;
  scratch.Install();
  fs::create_directories(scratch.temp / "tvx");
  fs::permissions(scratch.temp / "tvx", fs::perms::owner_all);
  // This test process is alive.
  WriteWholeFile(scratch.temp / "tvx" / "f3",
                 std::to_string(getpid()) + "\n/srv/tarvex\n");

  const e2e::ClientResult result = scratch.Run({});
  EXPECT_EQ(result.status, 1);
  const std::string expected =
      "\nA potential conflict was detected:\n"
      "\nProcess " +
      std::to_string(getpid()) +
      " is currently running and may also be a client with Mach. ID 3.\n"
      "Program will now exit. Upon restart, this check will not be done -- \n"
      "you may wish to check that no client is currently running in\n"
      "/srv/tarvex before restarting.\n\n";
  EXPECT_TRUE(result.console.ends_with(expected)) << result.console;
  EXPECT_FALSE(fs::exists(scratch.temp / "tvx" / "f3"));
  EXPECT_EQ(result.console.find("Benchmarking"), std::string::npos);

  // The next start records itself and runs.
  EXPECT_EQ(RunUntilBenchmark(scratch, {}).status, 0);
}

}  // namespace
