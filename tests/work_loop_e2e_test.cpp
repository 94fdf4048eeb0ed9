// The real tvx4's main work loop driven by the development core's exit
// codes: the rerun after 98 with " -notermcheck" once, deletions of bad
// units, the two finished codes, a missing core, the pause after the first
// unit, and the one-job modes on units placed in the queue.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "tests/core_e2e_support.h"

namespace {

using core_e2e::Unit;
using e2e::Scratch;
namespace fs = std::filesystem;

// Runs the client until its console shows every one of marks in turn, then
// stops it with SIGTERM; the orderly end is part of every such run.
e2e::ClientResult RunUntil(Scratch& scratch, const std::vector<std::string>& args,
                           const std::vector<std::string>& marks) {
  // A mark that never shows is recorded as a non-fatal failure and the remaining marks are still
  // awaited, so the client is always signalled and reaped and the caller still gets its console to
  // check.
  auto client = scratch.Start(args);
  for (const std::string& mark : marks) {
    EXPECT_TRUE(client->WaitForOutput(mark)) << mark << "\n" << client->Output();
  }
  // SIGTERM is the ordinary way these tests stop the client; the status check below then requires
  // the signal to end it with status 0.
  client->Signal(SIGTERM);
  e2e::ClientResult result = client->Wait();
  EXPECT_EQ(result.status, 0) << result.errors;
  return result;
}

// The text of every console line that holds mark, in order.
std::vector<std::string> LinesWith(const std::string& console, const std::string& mark) {
  // getline splits on newline and drops it, so the returned lines carry no newline; a last line
  // without one is still returned.
  std::vector<std::string> lines;
  std::istringstream in(console);
  for (std::string line; std::getline(in, line);) {
    if (line.find(mark) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// Each line is looked for as a substring anywhere in text, in no set order, and each one that is
// missing is its own failure showing the whole text.
void ExpectAll(const std::string& text, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

TEST(WorkLoop, RestartCodeRerunsTheUnitAtOnceWithNoTermCheckForThatLaunchOnly) {
  Scratch scratch;
  core_e2e::InstallClient(scratch);
  Unit restarting;
  // The expected calls below show the effect of these two settings: the first launch of unit 00
  // ends with 98 (printed as 0x62), the second launch carries -notermcheck and finishes, and unit
  // 01 then runs without it.
  restarting.payload.exitCode = 98;
  restarting.payload.exitFlags = core_e2e::kExitUnlessNoTermCheck;
  core_e2e::PlaceUnits(scratch, {restarting, Unit{}});

  auto client = scratch.Start({"-verbosity", "8"});
  // 0x64 is 100; counting two such lines, one from the rerun of unit 0 and one from unit 1,
  // ensures both finished before the stop.
  EXPECT_TRUE(core_e2e::WaitFor([&] {
    return core_e2e::Count(client->Output(), "CoreStatus = 64 (100)") == 2;
  })) << client->Output();
  ASSERT_TRUE(client->WaitForOutput("- Preparing to get new work unit...\n"));
  // The pid is read before the signal because each expected call line carries it after -lifeline.
  const std::string pid = std::to_string(client->pid());
  client->Signal(SIGTERM);
  const e2e::ClientResult result = client->Wait();
  EXPECT_EQ(result.status, 0) << result.errors;

  ExpectAll(result.console,
            {"CoreStatus = 62 (98)\n", "+ Restarting core (settings changed) \n"});
  std::vector<std::string> expected;
  // Three launches in this order: 00 plain, 00 with " -notermcheck" after "-checkpoint 15", then
  // 01 plain, so the flag belongs to one launch only.
  for (const auto& [suffix, extra] : std::vector<std::pair<std::string, std::string>>{
           {"00", ""}, {"00", " -notermcheck"}, {"01", ""}}) {
    expected.push_back("- Calling 'TvxCore_d1.exe -dir work/ -suffix " + suffix +
                       " -checkpoint 15" + extra + " -verbose -lifeline " + pid +
                       " -version 400'");
  }
  std::vector<std::string> calls = LinesWith(result.console, "- Calling '");
  // Whatever precedes the mark on a console line is cut off, so only the command text is compared.
  for (std::string& call : calls) call = call.substr(call.find("- Calling '"));
  EXPECT_EQ(calls, expected);

  const core_e2e::QueueFile queue = core_e2e::ReadQueue(scratch);
  EXPECT_EQ(queue.State(0), core_e2e::kDone);
  EXPECT_EQ(queue.State(1), core_e2e::kDone);
}

// name labels the instance, spoil damages the files PlaceUnits wrote, and every text in messages
// must appear on the console.
struct BadUnitCase {
  const char* name;
  void (*spoil)(Scratch& scratch, Unit* unit);  // after the unit is placed
  std::vector<std::string> messages;
};

// Overwrites slot 0's wudata file, the only slot the bad-unit tests place.
void WritePayload(Scratch& scratch, const std::string& bytes) {
  testsupport::WriteWholeFile(core_e2e::UnitFile(scratch, "wudata", 0), bytes);
}

// Each case makes the core end with its own code, printed in hex then decimal: 0x6F is 111, 0x71
// is 113, 0x70 is 112, 0x74 is 116 and 0x4D is 77.
const BadUnitCase kBadUnits[] = {
    {"UnknownFormat",
     [](Scratch& scratch, Unit*) { WritePayload(scratch, "this is not a work unit"); },
     {"CoreStatus = 6F (111)\n",
      "+ The core could not recognize the format of the provided work file.\n"}},
    {"DamagedPayload",
     [](Scratch& scratch, Unit* unit) {
       std::string bytes = core_e2e::EncodePayload(unit->payload);
       // One bit at offset 100 of a valid encoding is flipped, giving code 113 (files corrupt),
       // unlike the unrecognized plain text of the first case, which gives 111.
       bytes[100] ^= 0x01;
       WritePayload(scratch, bytes);
     },
     {"CoreStatus = 71 (113)\n", "+ Work unit files corrupt\n",
      "Possibly received incorrectly.\n"}},
    {"OutOfRangeUnit",
     [](Scratch& scratch, Unit* unit) {
       // Zero cells is encoded like any other payload; the core reports 112 for it.
       unit->payload.cells = 0;
       WritePayload(scratch, core_e2e::EncodePayload(unit->payload));
     },
     {"CoreStatus = 70 (112)\n",
      "+ The core could not validate the current work unit for processing.\n"}},
    {"MissingPayload",
     [](Scratch& scratch, Unit*) {
       fs::remove(core_e2e::UnitFile(scratch, "wudata", 0));
     },
     {"CoreStatus = 74 (116)\n",
      "The core could not find the work files specified. Removing from queue\n"}},
    {"UnknownCode",
     [](Scratch& scratch, Unit* unit) {
       // 77 is a code the client reports as a communications error, yet the test still expects the
       // unit to be deleted like the others.
       unit->payload.exitCode = 77;
       WritePayload(scratch, core_e2e::EncodePayload(unit->payload));
     },
     {"CoreStatus = 4D (77)\n", "Client-core communications error: ERROR 0x4d\n"}},
};

class BadUnit : public testing::TestWithParam<BadUnitCase> {};

TEST_P(BadUnit, IsDeletedWithItsFilesAndTheNextUnitSought) {
  Scratch scratch;
  core_e2e::InstallClient(scratch);
  Unit unit;
  core_e2e::PlaceUnits(scratch, {unit});
  // spoil runs after PlaceUnits so that it changes files the placement wrote; the unit is passed
  // so cases can re-encode its payload with one field changed.
  GetParam().spoil(scratch, &unit);

  const e2e::ClientResult result =
      RunUntil(scratch, {},
               {"Deleting current work unit & continuing...\n",
                "- Preparing to get new work unit...\n"});
  ExpectAll(result.console, GetParam().messages);
  // kEmpty, not kDone: the slot is freed for a new unit.
  EXPECT_EQ(core_e2e::ReadQueue(scratch).State(0), core_e2e::kEmpty);
  // The core's clean-up run removed what was left of the unit.
  EXPECT_FALSE(fs::exists(core_e2e::UnitFile(scratch, "wudata", 0)));
  EXPECT_FALSE(fs::exists(core_e2e::UnitFile(scratch, "logfile", 0, ".txt")));
}

// The fourth argument names each instance after its case, as in
// Codes/BadUnit.IsDeletedWithItsFilesAndTheNextUnitSought/UnknownFormat.
INSTANTIATE_TEST_SUITE_P(Codes, BadUnit, testing::ValuesIn(kBadUnits),
                         [](const auto& param) { return std::string(param.param.name); });

// exitCode is what the core is told to end with, finishedNormally the value expected in the queue
// slot, and fractionCounted whether one sample of the performance fraction should be recorded.
struct FinishCase {
  const char* name;
  uint32_t exitCode;  // asked of the core at the end; 0: its normal finish
  uint32_t finishedNormally;
  bool fractionCounted;
};

class FinishedUnit : public testing::TestWithParam<FinishCase> {};

TEST_P(FinishedUnit, IsDoneAndCountsTowardsThePerformanceFractionOnlyOnANormalFinish) {
  Scratch scratch;
  core_e2e::InstallClient(scratch);
  Unit unit;
  // Received 100 s ago with a deadline 10,000 s after that, so about 100/10000 = 1% of the allowed
  // time is used and the fraction checked below comes out near 0.99.
  unit.received = core_e2e::Now2000() - 100;
  unit.deadline = unit.received + 10000;
  unit.payload.exitCode = GetParam().exitCode;
  // The exit comes at the last step, and both cases expect a kept result below.
  unit.payload.exitAtStep = unit.payload.totalSteps;
  core_e2e::PlaceUnits(scratch, {unit});

  // -oneunit makes Run return once this unit is handled, so no SIGTERM is needed here.
  const e2e::ClientResult result = scratch.Run({"-oneunit"});
  EXPECT_EQ(result.status, 0) << result.errors;
  const core_e2e::QueueFile queue = core_e2e::ReadQueue(scratch);
  EXPECT_EQ(queue.State(0), core_e2e::kDone);
  EXPECT_EQ(queue.FinishedNormally(0), GetParam().finishedNormally);
  EXPECT_TRUE(fs::exists(core_e2e::KeptResult(scratch, 0)));

  // performanceFraction (float) and fractionCount follow the ten slots.
  const std::string& bytes = queue.bytes();
  float fraction = 0;
  // memcpy reads the float from the raw bytes without an alignment or aliasing problem; 7048 and
  // 7052 are offsets into the queue file.
  std::memcpy(&fraction, bytes.data() + 7048, sizeof fraction);
  const uint32_t count = core_e2e::Get32(bytes, 7052);
  // Normal (code 0) is counted once with a fraction in (0.97, 1]; ReturnResult (code 114) leaves
  // the unit done with its result kept but counts nothing, so both values stay 0.
  if (GetParam().fractionCounted) {
    EXPECT_EQ(count, 1u);
    // About 100 of the 10,000 s allowed were used.
    EXPECT_GT(fraction, 0.97f);
    EXPECT_LE(fraction, 1.0f);
  } else {
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(fraction, 0.0f);
  }
}

INSTANTIATE_TEST_SUITE_P(Codes, FinishedUnit,
                         testing::Values(FinishCase{"Normal", 0, 1, true},
                                         FinishCase{"ReturnResult", 114, 0, false}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(WorkLoop, TheEleventhDeletionSinceTheLastFinishedUnitPurgesTheQueue) {
#ifndef TVX_DEVSERVER_PATH
  // Builds without TVX_DEVSERVER_PATH have no server to hand out the eleventh unit, so the test is
  // skipped.
  GTEST_SKIP() << "the development server is not part of this build";
#else
  Scratch scratch;
  // Ten bad units in the queue; the eleventh comes from the server, as bad.
  core_e2e::DevServer server(scratch.root / "server", {"--unit-exit=111"});
  ASSERT_TRUE(server.ready());
  core_e2e::InstallClient(scratch, server.Servers());
  Unit bad;
  bad.payload.exitCode = 111;
  core_e2e::PlaceUnits(scratch, std::vector<Unit>(10, bad));

  auto client = scratch.Start({});
  const std::string deleting = "Deleting current work unit & continuing...\n";
  // Stepping through 4, 8 and 10 deletions splits the wait into stages; after the last one all ten
  // queued units are gone.
  for (size_t deletions : {4u, 8u, 10u}) {
    ASSERT_TRUE(core_e2e::WaitFor([&] {
      return core_e2e::Count(client->Output(), deleting) >= deletions;
    })) << client->Output();
  }
  ASSERT_TRUE(client->WaitForOutput("Too many errors during run. Purging queue.\n"));
  client->Signal(SIGTERM);
  const e2e::ClientResult result = client->Wait();
  EXPECT_EQ(result.status, 0) << result.errors;

  // Only the console before the purge message is counted: ten deletions but eleven 111 statuses,
  // so the eleventh bad unit brought the purge instead of a deletion.
  const std::string before =
      result.console.substr(0, result.console.find("Too many errors during run."));
  EXPECT_EQ(core_e2e::Count(before, deleting), 10u);
  EXPECT_EQ(core_e2e::Count(before, "CoreStatus = 6F (111)\n"), 11u);
  // Only the last of the eleven units had to be fetched.
  EXPECT_EQ(core_e2e::Count(before, "- Preparing to get new work unit...\n"), 1u);
#endif
}

TEST(WorkLoop, ThePurgeLeavesFinishedResultsAlone) {
#ifndef TVX_DEVSERVER_PATH
  GTEST_SKIP() << "the development server is not part of this build";
#else
  Scratch scratch;
  // Seven bad units and three finished ones whose result server is down; the
  // server hands out only bad units, so the eleventh deletion comes.
  core_e2e::DevServer server(scratch.root / "server", {"--unit-exit=111"});
  ASSERT_TRUE(server.ready());
  core_e2e::InstallClient(scratch, server.Servers());
  Unit bad;
  bad.payload.exitCode = 111;
  core_e2e::PlaceUnits(scratch, std::vector<Unit>(7, bad));
  std::string bytes = core_e2e::ReadQueue(scratch).bytes();
  // Slots 7 to 9 are first filled as ready units, then their state word is overwritten with kDone
  // and a result file is written beside each; wrapping the current bytes in each pass carries the
  // earlier edits forward.
  for (uint32_t i = 7; i < 10; ++i) {
    core_e2e::QueueFile done(bytes);
    done.PutReady(i, Unit{});
    bytes = done.bytes();
    core_e2e::Put32(&bytes, core_e2e::QueueFile::Slot(i) + core_e2e::kState,
                    core_e2e::kDone);
    testsupport::WriteWholeFile(core_e2e::UnitFile(scratch, "wuresults", i),
                                "result " + std::to_string(i));
  }
  // The edited queue is in place before the client starts, so it sees done slots it did not
  // produce itself.
  testsupport::WriteWholeFile(scratch.work / "queue.dat", bytes);

  auto client = scratch.Start({});
  const std::string purging = "Too many errors during run. Purging queue.\n";
  const std::string preparing = "- Preparing to get new work unit...\n";
  ASSERT_TRUE(client->WaitForOutput(purging)) << client->Output();
  // The pass after the purge deletes what is current then and fetches anew.
  const size_t fetchesBefore = core_e2e::Count(client->Output(), preparing);
  EXPECT_TRUE(core_e2e::WaitFor([&] {
    return core_e2e::Count(client->Output(), preparing) > fetchesBefore;
  })) << client->Output();
  client->Signal(SIGTERM);
  const e2e::ClientResult result = client->Wait();
  EXPECT_EQ(result.status, 0) << result.errors;

  const core_e2e::QueueFile queue = core_e2e::ReadQueue(scratch);
  for (uint32_t i = 7; i < 10; ++i) {
    EXPECT_EQ(queue.State(i), core_e2e::kDone) << i;
    // Each result must keep its exact text, so the purge neither deleted nor rewrote it.
    EXPECT_EQ(testsupport::ReadWholeFile(core_e2e::KeptResult(scratch, i)),
              "result " + std::to_string(i));
  }
#endif
}

TEST(WorkLoop, ACoreThatFinishesJustAsItsDeadlineStopsItLeavesNoStaleInterrupt) {
  Scratch scratch;
  core_e2e::InstallClient(scratch);
  // Unit 0's stand-in core lets its deadline pass, reports progress so that
  // the monitor stops it, waits until the client has said so, and finishes
  // all the same. Unit 1's core then ends interrupted without any deadline:
  // that is the user's stop, which ends the client. The stand-in reads the
  // client's log, which a confined core may not, so cores run unconfined.
  core_e2e::SwitchSandboxOff(scratch);
  Unit finishing;
  // Unit 0 uses core 0x2b, the script written below, with a deadline 8 s away; adding kEpoch2000
  // turns that time into the seconds that date +%s prints.
  finishing.coreNumber = 0x2b;
  finishing.deadline = core_e2e::Now2000() + 8;
  const int64_t deadlineUnix = finishing.deadline + core_e2e::kEpoch2000;
  // The script ignores TERM and INT, picks up -suffix, waits past the deadline, logs a finished
  // step, waits up to about 120 s (1200 × 0.1 s) for the client's interrupt notice in TVXlog.txt,
  // then writes a result and exits 100.
  testsupport::WriteWholeFile(
      scratch.work / "TvxCore_2b.exe",
      "#!/bin/sh\n"
      "trap '' TERM INT\n"
      "while [ $# -gt 0 ]; do\n"
      "  if [ \"$1\" = -suffix ]; then suffix=$2; fi; shift\n"
      "done\n"
      "while [ \"$(date +%s)\" -le " +
          std::to_string(deadlineUnix) +
          " ]; do sleep 0.2; done\n"
          "echo 'Finished 1 of 1 steps' >> work/logfile_$suffix.txt\n"
          "n=0\n"
          "while ! grep -q 'Going to interrupt core' TVXlog.txt; do\n"
          "  sleep 0.1; n=$((n + 1)); [ $n -gt 1200 ] && break\n"
          "done\n"
          "echo result > work/wuresults_$suffix.dat\n"
          "exit 100\n");
  // owner_all includes the execute bit, which the client needs to launch the script.
  fs::permissions(scratch.work / "TvxCore_2b.exe", fs::perms::owner_all);
  Unit stopped;
  // 102 (0x66) is the interrupted end; with no deadline passed the test expects it to be taken as
  // the user's stop, ending the client.
  stopped.payload.exitCode = 102;
  core_e2e::PlaceUnits(scratch, {finishing, stopped});

  auto client = scratch.Start({});
  const std::string userStop = "+ Shutdown requested by user. Exiting.";
  const std::string deleted = "- Preparing to get new work unit...\n";
  // Either the client ends by itself on the user's stop or it goes on to fetch; the fetch line is
  // the outcome the checks below rule out.
  EXPECT_TRUE(core_e2e::WaitFor([&] {
    const std::string out = client->Output();
    return out.find(userStop) != std::string::npos ||
           out.find(deleted) != std::string::npos;
  })) << client->Output();
  // SIGTERM is needed only when the client did not already stop on its own.
  if (client->Output().find(userStop) == std::string::npos) client->Signal(SIGTERM);
  const e2e::ClientResult result = client->Wait();
  EXPECT_EQ(result.status, 0) << result.errors;

  ExpectAll(result.console,
            {"Going to interrupt core and move on to next unit...\n",
             "CoreStatus = 64 (100)\n", "CoreStatus = 66 (102)\n", userStop});
  EXPECT_EQ(result.console.find(deleted), std::string::npos) << result.console;
  const core_e2e::QueueFile queue = core_e2e::ReadQueue(scratch);
  EXPECT_EQ(queue.State(0), core_e2e::kDone);
  EXPECT_EQ(queue.State(1), core_e2e::kReady);
  EXPECT_TRUE(fs::exists(core_e2e::UnitFile(scratch, "wudata", 1)));
}

TEST(WorkLoop, MissingCoreStartsACoreDownloadSeries) {
  Scratch scratch;
  core_e2e::InstallClient(scratch);
  // With the development core removed, the unit's core cannot be found on disk.
  fs::remove(scratch.work / core_e2e::kDevCoreFile);
  core_e2e::PlaceUnits(scratch, {Unit{}});

  const e2e::ClientResult result =
      RunUntil(scratch, {}, {"+ Core download error (#2), waiting before retry...\n"});
  ExpectAll(result.console, {"Core required: TvxCore_d1.exe\n", "Core not found.\n",
                             "- Core is not present or corrupted.\n",
                             "- Attempting to download new core...\n"});
  // A missing core leaves the unit ready in its slot; it is not deleted.
  EXPECT_EQ(core_e2e::ReadQueue(scratch).State(0), core_e2e::kReady);
}

TEST(WorkLoop, PauseWaitsForEnterAfterTheFirstFinishedUnitOnly) {
  Scratch scratch;
  core_e2e::InstallClient(scratch);
  core_e2e::PlaceUnits(scratch, {Unit{}, Unit{}});

  // One newline on standard input answers one pause; two finished units must still bring the pause
  // and its prompt only once.
  auto client = scratch.Start({"-pause"}, "\n");
  EXPECT_TRUE(core_e2e::WaitFor([&] {
    return core_e2e::Count(client->Output(), "CoreStatus = 64 (100)") == 2;
  })) << client->Output();
  ASSERT_TRUE(client->WaitForOutput("- Preparing to get new work unit...\n"));
  client->Signal(SIGTERM);
  const e2e::ClientResult result = client->Wait();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(core_e2e::Count(result.console, "+ Paused after finishing unit\n"), 1u);
  EXPECT_EQ(
      core_e2e::Count(result.console, "Press Enter to continue, Ctrl-C to exit...\n"),
      1u);
}

TEST(WorkLoop, QueueInfoMendsABadStoredPositionAndLists) {
  Scratch scratch;
  core_e2e::InstallClient(scratch);
  // The third argument 12 lies past the ten slots; the expected console shows the client reset the
  // stored index to zero.
  core_e2e::PlaceUnits(scratch, {Unit{}}, 12);

  const e2e::ClientResult result = scratch.Run({"-queueinfo", "-verbosity", "6"});
  EXPECT_EQ(result.status, 0);
  ExpectAll(result.console,
            {"- Bad Index stored in Work Queue. Has been reset to zero.\n",
             "CURRENT QUEUE: \n00 *READY ", "\nTarvex Client Shutdown.\n"});
}

TEST(WorkLoop, DeleteModeRemovesTheUnitThroughItsCoreAndLeavesTheOthers) {
  Scratch scratch;
  core_e2e::InstallClient(scratch);
  core_e2e::PlaceUnits(scratch, {Unit{}, Unit{}});

  // -delete 1 targets slot 1 only; the client exits with status 0 after that one job.
  const e2e::ClientResult result = scratch.Run({"-delete", "1"});
  EXPECT_EQ(result.status, 0);
  ExpectAll(result.console, {"Deleting work unit #1 from work queue...\n"});
  EXPECT_EQ(result.console.find("- Failed to delete"), std::string::npos);
  const core_e2e::QueueFile queue = core_e2e::ReadQueue(scratch);
  EXPECT_EQ(queue.State(0), core_e2e::kReady);
  EXPECT_EQ(queue.State(1), core_e2e::kEmpty);
  EXPECT_TRUE(fs::exists(core_e2e::UnitFile(scratch, "wudata", 0)));
  EXPECT_FALSE(fs::exists(core_e2e::UnitFile(scratch, "wudata", 1)));
}

TEST(WorkLoop, DeleteModeWithoutTheCoreFreesTheSlotAndSaysTheFilesStay) {
  Scratch scratch;
  core_e2e::InstallClient(scratch);
  fs::remove(scratch.work / core_e2e::kDevCoreFile);
  core_e2e::PlaceUnits(scratch, {Unit{}});

  // Without the core the slot is still freed, but the files stay, the command reports failure and
  // the exit status is still 0.
  const e2e::ClientResult result = scratch.Run({"-delete", "0", "-verbosity", "6"});
  EXPECT_EQ(result.status, 0);
  ExpectAll(result.console,
            {"- Warning: Could not delete all work unit files (0): Core file absent\n",
             "- Failed to delete the requested work unit\n"});
  EXPECT_EQ(core_e2e::ReadQueue(scratch).State(0), core_e2e::kEmpty);
  EXPECT_TRUE(fs::exists(core_e2e::UnitFile(scratch, "wudata", 0)));
}

}  // namespace
