// The real tvx4 returning finished units to the development server: the
// one-job mode "-send" for one unit and for all, what becomes of a unit and
// its files for each answer of the server, and the autosend thread and the
// client thread never uploading at the same time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/core_e2e_support.h"
#include "tests/e2e_support.h"
#include "tests/project_server.h"

namespace {

namespace fs = std::filesystem;
using core_e2e::QueueFile;
using core_e2e::UnitFile;
using project::BE;
using project::ProjectServer;

// A client installation whose assignment servers are server's, with a user
// ID, and the development core.
void InstallFor(e2e::Scratch& scratch, const ProjectServer& server) {
  // The settings start the completed-unit count at local=7, so the answer test can tell a counted
  // send by finding local=8 afterwards; the servers section points every assignment lookup at the
  // test server.
  scratch.Install(
      "[settings]\nusername=e2e_tester\nteam=42\nasknet=no\nmachineid=3\nlocal=7\n\n"
      "[http]\nusereg=no\nactive=no\n\n" +
      server.ServersSection());
  // overwrite_existing lets a second install into the same scratch replace the core instead of
  // making copy_file throw because the file already exists.
  fs::copy_file(TVX_DEVCORE_PATH, scratch.work / core_e2e::kDevCoreFile,
                fs::copy_options::overwrite_existing);
  // The unit files that PutDone writes through UnitFile are expected to land under this folder, so
  // it must exist before any unit is placed.
  fs::create_directories(scratch.work / "work");
}

// A finished unit in slot i of queue whose results go to port on loopback,
// with its data and results files.
void PutDone(e2e::Scratch& scratch, QueueFile* queue, uint32_t i, uint16_t port) {
  // PutReady fills the slot with a default unit first; the lines after it patch that slot's raw
  // bytes and rebuild the QueueFile from them, because the queue is only handled here as a byte
  // image.
  queue->PutReady(i, core_e2e::Unit{});
  std::string bytes = queue->bytes();
  const size_t slot = QueueFile::Slot(i);
  core_e2e::Put32(&bytes, slot + core_e2e::kState, core_e2e::kDone);
  // Completed ten units before Now2000, so the unit always reads as finished in the past when the
  // client starts.
  core_e2e::Put64(&bytes, slot + core_e2e::kCompleted,
                  static_cast<uint64_t>(core_e2e::Now2000() - 10));
  core_e2e::Put32(&bytes, slot + core_e2e::kFinishedNormally, 1);
  // The header's result port decides where the upload goes: the server's assignment port in most
  // tests, or port 1 where no answer is wanted.
  core_e2e::Put32(&bytes, slot + core_e2e::kHeader + core_e2e::kHeaderResultPort, port);
  *queue = QueueFile(bytes);
  // Each unit's result holds its own slot number, so a test can match every upload payload after
  // its first 512 bytes to exactly one slot.
  testsupport::WriteWholeFile(UnitFile(scratch, "wuresults", i),
                              "result of unit " + std::to_string(i));
  testsupport::WriteWholeFile(UnitFile(scratch, "wudata", i),
                              "data of unit " + std::to_string(i));
}

// Gathers the client's console, its error output and the server's output for assertion messages,
// so a failing case shows both sides.
std::string Failure(const e2e::ClientResult& result, const ProjectServer& server) {
  return "console:\n" + result.console + "\nerrors:\n" + result.errors + "\nserver:\n" +
         server.Output();
}

// Each row gives a server answer code, the slot state expected afterwards (EMPTY for answers that
// end the unit, DONE for ones that leave it to retry), whether the kept result is still there, and
// a line the log must contain.
TEST(ResultSendE2eTest, EachAnswerOfTheServerAndWhatBecomesOfTheUnit) {
  const struct {
    uint32_t code;
    uint32_t state;
    bool resultsKept;
    const char* message;
  } cases[] = {
      {400, core_e2e::kEmpty, false, "+ Results successfully sent"},
      {404, core_e2e::kEmpty, true, "- Server reports problem with unit."},
      {420, core_e2e::kEmpty, true,
       "- Core version used on unit below what server demands."},
      {430, core_e2e::kEmpty, true, "- Core type used on unit not what server demands."},
      {434, core_e2e::kEmpty, true, "- Server has already received unit."},
      {440, core_e2e::kEmpty, true, "- Server reports deadline for unit has passed."},
      {444, core_e2e::kDone, true, "- Server reports digital signature does not match."},
      {450, core_e2e::kDone, true, "specified a data size of 0."},
      {454, core_e2e::kDone, true,
       "- Server reports packet it received an incomplete payload."},
      {401, core_e2e::kDone, true, "- Unknown packet returned from server, expected ACK"},
  };
  // Every case gets a fresh scratch folder and server, so no queue, log or config change carries
  // over from the previous code.
  for (const auto& c : cases) {
    e2e::Scratch scratch;
    ProjectServer server(scratch.root / "server",
                         {"--upload-code=" + std::to_string(c.code)});
    ASSERT_TRUE(server.ready()) << server.Output();
    InstallFor(scratch, server);
    QueueFile queue;
    PutDone(scratch, &queue, 2, server.assign1());
    testsupport::WriteWholeFile(scratch.work / "queue.dat", queue.bytes());

    const e2e::ClientResult result = scratch.Run({"-send", "2"});
    server.Stop();
    // The one-job run exits with status 0 even when the server refuses the unit; only the queue,
    // files and log tell the cases apart.
    ASSERT_EQ(result.status, 0) << c.code << "\n" << Failure(result, server);
    EXPECT_EQ(core_e2e::ReadQueue(scratch).State(2), c.state) << c.code;
    EXPECT_EQ(fs::exists(core_e2e::KeptResult(scratch, 2)), c.resultsKept) << c.code;
    // The data file stays for every code, including a successful send.
    EXPECT_TRUE(fs::exists(UnitFile(scratch, "wudata", 2))) << c.code;
    const std::string log = scratch.Log();
    EXPECT_NE(log.find(c.message), std::string::npos) << c.code << "\n" << log;
    // The count in client.cfg moves from 7 to 8 only on a 400 answer.
    const bool counted =
        testsupport::ReadWholeFile(scratch.work / "client.cfg").find("local=8\n") !=
        std::string::npos;
    EXPECT_EQ(counted, c.code == 400) << c.code;
    // Codes that leave the unit DONE must also log both the transmit error and the failed send for
    // slot 02.
    if (c.state == core_e2e::kDone) {
      EXPECT_NE(log.find("- Error: Could not transmit unit 02 (completed "),
                std::string::npos)
          << c.code;
      EXPECT_NE(log.find("- Failed to send unit 02 to server"), std::string::npos)
          << c.code;
    }
    // Exactly one upload per case: the client makes no second attempt within one -send run,
    // whatever the answer.
    const std::vector<std::string> uploads = server.Packets("upload");
    ASSERT_EQ(uploads.size(), 1u) << c.code;
    EXPECT_EQ(uploads[0].substr(512), "result of unit 2");
  }
}

// Slot 0 is READY and must never be sent; slots 1, 4, 7 and 9 are DONE.
TEST(ResultSendE2eTest, SendAllAndSendOne) {
  e2e::Scratch scratch;
  ProjectServer server(scratch.root / "server", {"--upload-code=400"});
  ASSERT_TRUE(server.ready()) << server.Output();
  InstallFor(scratch, server);
  QueueFile queue;
  queue.PutReady(0, core_e2e::Unit{});
  for (const uint32_t i : {1u, 4u, 7u, 9u}) PutDone(scratch, &queue, i, server.assign1());
  testsupport::WriteWholeFile(scratch.work / "queue.dat", queue.bytes());

  // Sending slot 4 alone first leaves three DONE units for the later "all" run.
  e2e::ClientResult result = scratch.Run({"-send", "4"});
  ASSERT_EQ(result.status, 0) << Failure(result, server);
  EXPECT_EQ(core_e2e::ReadQueue(scratch).State(4), core_e2e::kEmpty);
  EXPECT_EQ(server.Packets("upload").size(), 1u);

  result = scratch.Run({"-send", "all", "-verbosity", "6"});
  server.Stop();
  ASSERT_EQ(result.status, 0) << Failure(result, server);
  const QueueFile after = core_e2e::ReadQueue(scratch);
  EXPECT_EQ(after.State(0), core_e2e::kReady);
  for (const uint32_t i : {1u, 4u, 7u, 9u})
    EXPECT_EQ(after.State(i), core_e2e::kEmpty) << i;
  // The server keeps packets from both runs, so slot 4 comes first and the "all" run then sends 1,
  // 7 and 9 in slot order; the summary counts only those three.
  const std::vector<std::string> uploads = server.Packets("upload");
  ASSERT_EQ(uploads.size(), 4u);
  EXPECT_EQ(uploads[0].substr(512), "result of unit 4");
  EXPECT_EQ(uploads[1].substr(512), "result of unit 1");
  EXPECT_EQ(uploads[2].substr(512), "result of unit 7");
  EXPECT_EQ(uploads[3].substr(512), "result of unit 9");
  EXPECT_NE(scratch.Log().find("+ Sent 3 of 3 completed units to the server"),
            std::string::npos)
      << scratch.Log();
}

TEST(ResultSendE2eTest, AQueueFullOfResultsThatCannotBeSentLosesNone) {
  // Ten finished units whose result server does not answer; the project's
  // assignment and work servers are up. Nothing may be dropped to make room:
  // the client keeps trying the uploads and asks for no work.
  e2e::Scratch scratch;
#ifdef TVX4_TEST_PATH
  scratch.program = TVX4_TEST_PATH;  // rounds a thousandth as far apart
#endif
  ProjectServer server(scratch.root / "server");
  ASSERT_TRUE(server.ready()) << server.Output();
  InstallFor(scratch, server);
  QueueFile queue;
  // Port 1 instead of the server's port, so no upload of any of the ten units gets an answer from
  // the test server.
  for (uint32_t i = 0; i < 10; ++i) PutDone(scratch, &queue, i, 1);
  testsupport::WriteWholeFile(scratch.work / "queue.dat", queue.bytes());

  const std::string waiting =
      "- Warning: Work queue full of results not yet returned. Sending them before "
      "getting new work.\n";
  const std::string dropping = "- Work queue full. Deleting oldest item\n";
  auto client = scratch.Start({});
  // The wait ends on whichever comes first: three rounds of the waiting warning, or the dropping
  // message that the later checks turn into a failure.
  EXPECT_TRUE(core_e2e::WaitFor([&] {
    const std::string out = client->Output();
    return core_e2e::Count(out, waiting) >= 3 || out.find(dropping) != std::string::npos;
  })) << client->Output();
  client->Signal(SIGTERM);
  const e2e::ClientResult result = client->Wait();
  server.Stop();
  ASSERT_EQ(result.status, 0) << Failure(result, server);

  // No slot may be freed by deleting its oldest unit while the results are still unsent.
  EXPECT_EQ(result.console.find(dropping), std::string::npos) << result.console;
  EXPECT_GE(core_e2e::Count(result.console, waiting), 3u) << result.console;
  // Each round tried the uploads again.
  EXPECT_GE(core_e2e::Count(result.console, "- Error: Could not transmit unit 09"), 3u);
  const QueueFile after = core_e2e::ReadQueue(scratch);
  for (uint32_t i = 0; i < 10; ++i) {
    EXPECT_EQ(after.State(i), core_e2e::kDone) << i;
    EXPECT_EQ(testsupport::ReadWholeFile(core_e2e::KeptResult(scratch, i)),
              "result of unit " + std::to_string(i));
  }
  // With every slot full of unsent results, the client must never ask the work server for a unit.
  EXPECT_TRUE(server.Packets("work").empty());
}

TEST(ResultSendE2eTest, TheAutosendThreadAndTheClientThreadNeverUploadTogether) {
  // The autosend thread's upload of unit 5 gets no answer until the server
  // stops; meanwhile the client thread finishes unit 0 and tries to send it.
  e2e::Scratch scratch;
  // The server is given a stall on upload, so the autosend thread's upload of slot 5 stays open
  // while the client thread works on unit 0.
  ProjectServer server(scratch.root / "server", {"--stall=upload:0*1"});
  ASSERT_TRUE(server.ready()) << server.Output();
  InstallFor(scratch, server);
  QueueFile queue;
  core_e2e::Unit slow;
  slow.payload.pauseMs = 500;  // four blocks of steps: about two seconds
  queue.PutReady(0, slow);
  testsupport::WriteWholeFile(UnitFile(scratch, "wudata", 0),
                              core_e2e::EncodePayload(slow.payload));
  // Slot 5 is the DONE unit the autosend thread picks up while slot 0 is still running.
  PutDone(scratch, &queue, 5, server.assign1());
  testsupport::WriteWholeFile(scratch.work / "queue.dat", queue.bytes());

  const e2e::ClientResult result = scratch.Run({"-oneunit", "-verbosity", "9"});
  // The log is read before the server stops, while the stalled upload is still waiting for its
  // answer.
  const std::string log = scratch.Log();
  server.Stop();
  ASSERT_EQ(result.status, 0) << Failure(result, server);
  EXPECT_NE(log.find("- Autosending finished units..."), std::string::npos) << log;
  EXPECT_NE(log.find("Sending work to server"), std::string::npos) << log;
  // The client thread's attempt to send unit 0 must be turned away because an upload is already in
  // progress.
  EXPECT_NE(log.find("- Already sending work"), std::string::npos) << log;
  // Only the autosend thread's upload ever reached the server.
  const std::vector<std::string> uploads = server.Packets("upload");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].substr(512), "result of unit 5");
  const QueueFile after = core_e2e::ReadQueue(scratch);
  // Both units stay DONE: unit 0 was never uploaded, and unit 5's upload got no answer before the
  // server stopped; unit 0's result remains kept for a later send.
  EXPECT_EQ(after.State(0), core_e2e::kDone);
  EXPECT_EQ(after.State(5), core_e2e::kDone);
  EXPECT_TRUE(fs::exists(core_e2e::KeptResult(scratch, 0)));
}

}  // namespace
