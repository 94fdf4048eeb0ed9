// The real tvx4 running the development core on units placed in its queue:
// a finished unit, the progress page, the core's log in the client's log, a
// deadline that passes during a run, a shutdown while the core runs, and a
// core killed in mid-run.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>

#include "tests/core_e2e_support.h"

namespace {

using core_e2e::Unit;
using e2e::Scratch;
namespace fs = std::filesystem;

// "Month d hh:mm:ss" (or without the seconds) of a time since 2000, from the
// platform's calendar.
std::string Calendar(int64_t seconds2000, bool withSeconds) {
  const time_t t = static_cast<time_t>(seconds2000 + core_e2e::kEpoch2000);
  tm fields = {};
  gmtime_r(&t, &fields);
  char month[32];
  strftime(month, sizeof month, "%B", &fields);
  char text[64];
  std::snprintf(text, sizeof text, "%s %d %02d:%02d", month, fields.tm_mday,
                fields.tm_hour, fields.tm_min);
  std::string out = text;
  if (withSeconds) {
    std::snprintf(text, sizeof text, ":%02d", fields.tm_sec);
    out += text;
  }
  return out;
}

TEST(CoreRun, FinishedUnitIsDoneWithProgressPageAndTheCoreLogInTheClientLog) {
  Scratch scratch;
  core_e2e::InstallClient(scratch);
  Unit unit;
  unit.payload.name = "lattice warm-up";
  core_e2e::PlaceUnits(scratch, {unit});

  const int64_t before = core_e2e::Now2000();
  const e2e::ClientResult result = scratch.Run({"-oneunit"});
  const int64_t after = core_e2e::Now2000();

  EXPECT_EQ(result.status, 0) << result.console << result.errors;
  EXPECT_NE(result.console.find("+ -oneunit flag given and have now finished a unit. "
                                "Exiting.\nTarvex Client Shutdown.\n"),
            std::string::npos)
      << result.console;

  const core_e2e::QueueFile queue = core_e2e::ReadQueue(scratch);
  EXPECT_EQ(queue.State(0), core_e2e::kDone);
  EXPECT_EQ(queue.FinishedNormally(0), 1u);
  EXPECT_GE(queue.Completed(0), before);
  EXPECT_LE(queue.Completed(0), after);
  EXPECT_EQ(testsupport::ReadWholeFile(core_e2e::KeptResult(scratch, 0)).substr(0, 4),
            "TVXR");

  EXPECT_EQ(testsupport::ReadWholeFile(scratch.work / "unitinfo.txt"),
            "Current Work Unit\n-----------------\nName: lattice warm-up\n"
            "Download time: " +
                Calendar(unit.received, true) + "\nProgress: 100%  [||||||||||]\n");

  const std::string log = e2e::WithoutCr(scratch.Log());
  for (const char* line :
       {"Core required: TvxCore_d1.exe\n", "Core found.\n", "Working on Unit 00 [",
        "Finished 10 of 40 steps (25%)", "Finished 40 of 40 steps (100%)",
        "CoreStatus = 64 (100)\n", "Sending work to server\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

TEST(CoreRun, PassedDeadlineStopsTheCoreThroughItsSemaphoreAndDeletesTheUnit) {
  Scratch scratch;
  core_e2e::InstallClient(scratch);
  Unit unit;
  unit.payload.totalSteps = 400;  // 40 blocks, half a second apart
  unit.payload.pauseMs = 500;
  unit.deadline = core_e2e::Now2000() + 8;
  core_e2e::PlaceUnits(scratch, {unit});

  auto client = scratch.Start({});
  ASSERT_TRUE(
      client->WaitForOutput("Going to interrupt core and move on to next unit...\n"))
      << client->Output();
  // Deleted through the core's clean-up run, then the next unit is sought.
  ASSERT_TRUE(client->WaitForOutput("- Preparing to get new work unit...\n"))
      << client->Output();
  client->Signal(SIGTERM);
  const e2e::ClientResult result = client->Wait();
  EXPECT_EQ(result.status, 0) << result.errors;

  const std::string console = result.console;
  EXPECT_NE(console.find("Unit 0's deadline (" + Calendar(unit.deadline, false) +
                         ") has passed.\n"),
            std::string::npos)
      << console;
  // The core heard the stop and ended its run in order.
  EXPECT_NE(console.find("Stop requested: stopping at step"), std::string::npos)
      << console;
  EXPECT_NE(console.find("CoreStatus = 66 (102)\n"), std::string::npos) << console;
  EXPECT_EQ(core_e2e::ReadQueue(scratch).State(0), core_e2e::kEmpty);
  EXPECT_FALSE(fs::exists(core_e2e::UnitFile(scratch, "wudata", 0)));
  EXPECT_FALSE(fs::exists(core_e2e::UnitFile(scratch, "checkpoint", 0)));
}

TEST(CoreRun, ShutdownWhileTheCoreRunsTellsTheCoreToStop) {
  Scratch scratch;
  core_e2e::InstallClient(scratch);
  Unit unit;
  unit.payload.totalSteps = 100000;
  unit.payload.pauseMs = 200;
  core_e2e::PlaceUnits(scratch, {unit});

  auto client = scratch.Start({});
  ASSERT_TRUE(client->WaitForOutput("Finished 20 of 100000 steps")) << client->Output();
  const pid_t core = core_e2e::CoreOf(client->pid());
  ASSERT_GT(core, 0);
  client->Signal(SIGTERM);
  const e2e::ClientResult result = client->Wait();
  EXPECT_EQ(result.status, 0) << result.errors;
  const std::string shutdown = "\nTarvex Client Shutdown.\n";
  ASSERT_GE(result.console.size(), shutdown.size());
  EXPECT_EQ(result.console.substr(result.console.size() - shutdown.size()), shutdown);

  // The core was told, and ended (the client waits for it) with its
  // checkpoint written.
  EXPECT_TRUE(core_e2e::WaitFor([&] { return core_e2e::Ended(core); }));
  const std::string coreLog =
      testsupport::ReadWholeFile(core_e2e::UnitFile(scratch, "logfile", 0, ".txt"));
  EXPECT_NE(coreLog.find("Stop requested: stopping at step"), std::string::npos)
      << coreLog;
  EXPECT_TRUE(fs::exists(core_e2e::UnitFile(scratch, "checkpoint", 0)));
  EXPECT_EQ(core_e2e::ReadQueue(scratch).State(0), core_e2e::kReady);
}

TEST(CoreRun, CoreKilledInMidRunIsRunAgainAndResumesFromItsCheckpoint) {
  Scratch scratch;
  core_e2e::InstallClient(scratch);
  Unit unit;
  unit.payload.cells = 2;
  unit.payload.totalSteps = 300;
  unit.payload.stepsPerBlock = 10;
  unit.payload.pauseMs = 300;
  unit.payload.checkpointSeconds = 1;
  core_e2e::PlaceUnits(scratch, {unit});

  auto client = scratch.Start({"-oneunit"});
  ASSERT_TRUE(client->WaitForOutput("Writing local files")) << client->Output();
  // The core announces the checkpoint before it writes it; the next step's
  // line comes after the checkpoint is on disk.
  ASSERT_TRUE(core_e2e::WaitFor([&] {
    const std::string out = client->Output();
    return out.find("Finished", out.find("Writing local files")) != std::string::npos;
  })) << client->Output();
  const pid_t core = core_e2e::CoreOf(client->pid());
  ASSERT_GT(core, 0);
  ASSERT_EQ(kill(core, SIGKILL), 0);
  const e2e::ClientResult result = client->Wait();
  EXPECT_EQ(result.status, 0) << result.errors;

  for (const char* line :
       {"- The core was ended by signal 9\n", "CoreStatus = 63 (99)\n",
        "+ Error starting DevCore core.\n", "Resuming from the checkpoint at step ",
        "CoreStatus = 64 (100)\n"}) {
    EXPECT_NE(result.console.find(line), std::string::npos) << line << "\n"
                                                            << result.console;
  }
  EXPECT_EQ(core_e2e::ReadQueue(scratch).State(0), core_e2e::kDone);

  // The same payload run straight through by the core gives the same bytes.
  const std::string expected = core_e2e::StraightResult(scratch, unit.payload);
  ASSERT_FALSE(expected.empty());
  EXPECT_TRUE(testsupport::ReadWholeFile(core_e2e::KeptResult(scratch, 0)) == expected);
}

}  // namespace
