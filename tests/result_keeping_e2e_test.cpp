// The real tvx4 keeping each finished result out of the reach of later
// cores, against the development server, which keeps every upload it
// receives: a confined core of one unit that rewrites another unit's
// finished result changes nothing that is sent; a folder left by an older
// client (results still in the work folder) and one left by this client
// both list and send the bytes the unit's own core wrote; a crash between
// the move and the save runs the unit again and loses nothing; a slot taken
// for a new unit never sends the last unit's result; and removing a
// finished unit removes its kept result.
//
// The cores here are small shell scripts standing in for a project's cores:
// each writes a known result, so the bytes a server must receive are known
// without the client's help.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fault_support.h"

namespace {

namespace fs = std::filesystem;
using core_e2e::KeptResult;
using core_e2e::QueueFile;
using core_e2e::UnitFile;
using project::ProjectServer;

constexpr uint32_t kWriter = 0x2a;    // writes "result of slot NN"
constexpr uint32_t kRewriter = 0x2b;  // also rewrites slot 00's result
constexpr uint32_t kSilent = 0x2c;    // finishes without writing a result

// The part of every stand-in that reads its suffix and answers a clean-up
// run the way the contract asks.
constexpr const char* kPrologue =
    "#!/bin/sh\n"
    "cleanup=no\n"
    "while [ $# -gt 0 ]; do\n"
    "  case \"$1\" in\n"
    "    -suffix) suffix=$2 ;;\n"
    "    -cleanup) cleanup=yes ;;\n"
    "  esac\n"
    "  shift\n"
    "done\n"
    "if [ $cleanup = yes ]; then rm -f work/*_$suffix.*; exit 101; fi\n";

void StandIn(const e2e::Scratch& scratch, uint32_t core, const std::string& body) {
  char name[32];
  std::snprintf(name, sizeof name, "TvxCore_%x.exe", core);
  testsupport::WriteWholeFile(scratch.work / name, kPrologue + body + "exit 100\n");
  fs::permissions(scratch.work / name, fs::perms::owner_all);
}

void InstallStandIns(const e2e::Scratch& scratch) {
  StandIn(scratch, kWriter,
          "printf 'result of slot %s' $suffix > work/wuresults_$suffix.dat\n");
  // The payload of a unit that turned hostile: slot 00's result first in
  // the work folder, then where the client keeps it.
  StandIn(scratch, kRewriter,
          "printf 'rewritten by slot %s' $suffix > work/wuresults_00.dat\n"
          "if printf 'rewritten' > results/wuresults_00.dat; then\n"
          "  touch work/results_reached\n"
          "fi\n"
          "printf 'result of slot %s' $suffix > work/wuresults_$suffix.dat\n");
  StandIn(scratch, kSilent, "");
}

// A READY unit of core in slot i whose result goes to the server.
void PutReady(const e2e::Scratch& scratch, QueueFile* queue, uint32_t i, uint32_t core,
              uint16_t port) {
  core_e2e::Unit unit;
  unit.coreNumber = core;
  queue->PutReady(i, unit);
  std::string bytes = queue->bytes();
  core_e2e::Put32(&bytes, QueueFile::Slot(i) + core_e2e::kHeader +
                              core_e2e::kHeaderResultPort, port);
  *queue = QueueFile(bytes);
  testsupport::WriteWholeFile(UnitFile(scratch, "wudata", i), "payload");
}

void MakeDone(QueueFile* queue, uint32_t i) {
  std::string bytes = queue->bytes();
  core_e2e::Put32(&bytes, QueueFile::Slot(i) + core_e2e::kState, core_e2e::kDone);
  core_e2e::Put64(&bytes, QueueFile::Slot(i) + core_e2e::kCompleted,
                  static_cast<uint64_t>(core_e2e::Now2000() - 10));
  *queue = QueueFile(bytes);
}

std::vector<std::string> Uploads(const ProjectServer& server) {
  std::vector<std::string> results;
  for (const std::string& packet : server.Packets("upload"))
    results.push_back(packet.substr(512));
  return results;
}

std::string Failure(const std::string& console, const ProjectServer& server) {
  return "console:\n" + console + "\nserver:\n" + server.Output();
}

class ResultKeepingE2eTest : public ::testing::Test {
 protected:
  // A client of server with the stand-in cores.
  void Install(ProjectServer& server) {
    ASSERT_TRUE(server.ready()) << server.Output();
    faults::InstallFor(scratch_, server);
    InstallStandIns(scratch_);
  }

  e2e::Scratch scratch_;
};

TEST_F(ResultKeepingE2eTest, ALaterCoreCannotChangeAFinishedResult) {
  // Batch mode holds finished results back while two units wait; the work
  // server hands out nothing, so the three units placed are all there is.
  ProjectServer server(scratch_.root / "server",
                       {"--upload-code=400", "--work-type=460"});
  Install(server);
  testsupport::WriteWholeFile(
      scratch_.work / "client.cfg",
      testsupport::ReadWholeFile(scratch_.work / "client.cfg") +
          "\n[clienttype]\ntype=2\nnonet=yes\n");
  QueueFile queue;
  PutReady(scratch_, &queue, 0, kWriter, server.assign1());
  PutReady(scratch_, &queue, 1, kRewriter, server.assign1());
  PutReady(scratch_, &queue, 2, kWriter, server.assign1());
  testsupport::WriteWholeFile(scratch_.work / "queue.dat", queue.bytes());

  auto client = scratch_.Start({"-verbosity", "6"});
  EXPECT_TRUE(core_e2e::WaitFor([&] { return Uploads(server).size() >= 2; }))
      << Failure(client->Output(), server);
  client->Signal(SIGTERM);
  const e2e::ClientResult result = client->Wait();
  server.Stop();
  ASSERT_EQ(result.status, 0) << Failure(result.console, server);

  // Slot 00 finished before slot 01's core ran and rewrote what it could.
  const std::vector<std::string> uploads = Uploads(server);
  ASSERT_GE(uploads.size(), 2u);
  EXPECT_EQ(uploads[0], "result of slot 00");
  EXPECT_EQ(uploads[1], "result of slot 01");
  EXPECT_TRUE(fs::exists(UnitFile(scratch_, "wuresults", 0)))
      << "the rewriting core never ran";
  // Where cores run confined, the client's own folder was out of reach too.
  if (result.console.find("- Warning: cores run unconfined (") == std::string::npos) {
    EXPECT_FALSE(fs::exists(scratch_.work / "work" / "results_reached"));
  }
}

// Where a finished unit's result lies when the client starts.
struct LayoutCase {
  const char* name;
  bool inWorkFolder;  // left by a client before the results folder
};

class FolderLayout : public ResultKeepingE2eTest,
                     public testing::WithParamInterface<LayoutCase> {};

TEST_P(FolderLayout, TheListingAndSendingSeeTheResultItsCoreWrote) {
  ProjectServer server(scratch_.root / "server", {"--upload-code=400"});
  Install(server);
  QueueFile queue;
  PutReady(scratch_, &queue, 3, kWriter, server.assign1());
  MakeDone(&queue, 3);
  testsupport::WriteWholeFile(scratch_.work / "queue.dat", queue.bytes());
  testsupport::WriteWholeFile(GetParam().inWorkFolder
                                  ? UnitFile(scratch_, "wuresults", 3)
                                  : KeptResult(scratch_, 3),
                              "result of unit 3");

  const e2e::ClientResult listed = scratch_.Run({"-queueinfo"});
  ASSERT_EQ(listed.status, 0) << listed.console;
  EXPECT_NE(listed.console.find("\n03  DONE "), std::string::npos) << listed.console;
  // A core that runs after this start puts its own file in the work folder.
  testsupport::WriteWholeFile(UnitFile(scratch_, "wuresults", 3), "rewritten by a core");

  const e2e::ClientResult sent = scratch_.Run({"-send", "3"});
  server.Stop();
  ASSERT_EQ(sent.status, 0) << Failure(sent.console, server);
  EXPECT_EQ(Uploads(server), std::vector<std::string>{"result of unit 3"});
  EXPECT_EQ(core_e2e::ReadQueue(scratch_).State(3), core_e2e::kEmpty);
  EXPECT_FALSE(fs::exists(KeptResult(scratch_, 3)));
}

INSTANTIATE_TEST_SUITE_P(Layouts, FolderLayout,
                         testing::Values(LayoutCase{"OlderClient", true},
                                         LayoutCase{"ThisClient", false}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(ResultKeepingE2eTest, ACrashBetweenTheMoveAndTheSaveLosesNothing) {
  // The result was kept, then the power went before the queue said DONE: the
  // saved queue still has the unit READY, and its core runs it again.
  const struct {
    uint32_t core;
    const char* sent;
  } cases[] = {
      {kWriter, "result of slot 00"},     // writes its result again
      {kSilent, "kept before the crash"},  // finds it has nothing left to do
  };
  for (const auto& c : cases) {
    e2e::Scratch scratch;
    ProjectServer server(scratch.root / "server", {"--upload-code=400"});
    ASSERT_TRUE(server.ready()) << server.Output();
    faults::InstallFor(scratch, server);
    InstallStandIns(scratch);
    QueueFile queue;
    PutReady(scratch, &queue, 0, c.core, server.assign1());
    testsupport::WriteWholeFile(scratch.work / "queue.dat", queue.bytes());
    testsupport::WriteWholeFile(KeptResult(scratch, 0), "kept before the crash");

    const e2e::ClientResult result = scratch.Run({"-oneunit"});
    server.Stop();
    ASSERT_EQ(result.status, 0) << Failure(result.console, server);
    EXPECT_EQ(Uploads(server), std::vector<std::string>{c.sent}) << c.sent;
  }
}

TEST_F(ResultKeepingE2eTest, ASlotTakenForANewUnitNeverSendsTheLastOnesResult) {
  // The server's units are for the core that writes no result.
  ProjectServer server(scratch_.root / "server",
                       {"--upload-code=400", "--core-number=0x2c"});
  Install(server);
  // Whichever slot the new unit lands in held a unit before.
  for (uint32_t i = 0; i < 10; ++i)
    testsupport::WriteWholeFile(KeptResult(scratch_, i), "the last unit's result");

  const e2e::ClientResult result = scratch_.Run({"-oneunit"});
  server.Stop();
  ASSERT_EQ(result.status, 0) << Failure(result.console, server);
  const std::string log = scratch_.Log();
  EXPECT_NE(log.find("CoreStatus = 64 (100)"), std::string::npos) << log;
  EXPECT_NE(log.find(" file. Removing from queue."), std::string::npos) << log;
  EXPECT_TRUE(Uploads(server).empty());
}

TEST_F(ResultKeepingE2eTest, DeletingAFinishedUnitRemovesItsKeptResult) {
  ProjectServer server(scratch_.root / "server");
  Install(server);
  QueueFile queue;
  for (const uint32_t i : {4u, 5u}) {
    PutReady(scratch_, &queue, i, kWriter, server.assign1());
    MakeDone(&queue, i);
    testsupport::WriteWholeFile(KeptResult(scratch_, i), "result of unit " +
                                                             std::to_string(i));
  }
  testsupport::WriteWholeFile(scratch_.work / "queue.dat", queue.bytes());

  const e2e::ClientResult result = scratch_.Run({"-delete", "4"});
  server.Stop();
  ASSERT_EQ(result.status, 0) << result.console;
  EXPECT_EQ(result.console.find("- Failed to delete"), std::string::npos)
      << result.console;
  const QueueFile after = core_e2e::ReadQueue(scratch_);
  EXPECT_EQ(after.State(4), core_e2e::kEmpty);
  EXPECT_EQ(after.State(5), core_e2e::kDone);
  EXPECT_FALSE(fs::exists(KeptResult(scratch_, 4)));
  EXPECT_EQ(testsupport::ReadWholeFile(KeptResult(scratch_, 5)), "result of unit 5");
}

}  // namespace
