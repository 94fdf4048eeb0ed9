// The real tvx4 against a development server whose replies break off: cut
// after the head or part-way through the body, or stalled until the port
// stops serving. The client must treat each as a failed exchange, retry as
// described, finish its unit and hand the result in once, with nothing
// half-received left in its queue.
#include <gtest/gtest.h>

#include "tests/fault_support.h"
#include "tests/lying_relay.h"

namespace {

namespace fs = std::filesystem;
using project::ProjectServer;

std::string Failure(const e2e::ClientResult& result, const ProjectServer& server) {
  return "console:\n" + result.console + "\nerrors:\n" + result.errors + "\nserver:\n" +
         server.Output();
}

// After a one-unit run: the unit is handed in exactly once, no other unit
// is left half-fetched, and the queue is whole.
void ExpectOneUnitReturned(const e2e::Scratch& scratch, const ProjectServer& server,
                           const std::string& label) {
  EXPECT_EQ(server.Lines({"role=upload", "code=400"}).size(), 1u) << label;
  const std::string bytes = testsupport::ReadWholeFile(scratch.work / "queue.dat");
  EXPECT_EQ(faults::QueueFault(bytes), "") << label;
  const core_e2e::QueueFile queue(bytes);
  for (uint32_t i = 0; i < 10; ++i) {
    EXPECT_NE(queue.State(i), core_e2e::kReady) << label << " slot " << i;
    EXPECT_NE(queue.State(i), core_e2e::kDone) << label << " slot " << i;
  }
}

TEST(NetworkFaultsE2eTest, AReplyCutShortIsAFailedExchangeAndTheFetchIsRetried) {
  // A broken assignment reply sends the client to the secondary server at
  // once; a broken work reply fails the attempt, which is retried.
  const char* const kSecondary = "+ Could not connect to Assignment Server\r\n";
  const char* const kRetried = "- Error: Attempt #1  to get work failed";
  const struct {
    const char* setting;
    const char* role;
    const char* message;
  } cases[] = {
      {"--cut=assign:0*1", "assign", kSecondary},    // the head only
      {"--cut=assign:100*1", "assign", kSecondary},  // part of the 272 bytes
      {"--cut=work:0*1", "work", kRetried},
      {"--cut=work:300*1", "work", kRetried},  // inside the 512-byte header
      {"--cut=work:600*1", "work", kRetried},  // inside the payload
  };
  for (const auto& c : cases) {
    e2e::Scratch scratch;
    ProjectServer server(scratch.root / "server", {c.setting});
    ASSERT_TRUE(server.ready()) << server.Output();
    faults::InstallFor(scratch, server);
    const e2e::ClientResult result = scratch.Run({"-oneunit", "-verbosity", "4"});
    server.Stop();
    ASSERT_EQ(result.status, 0) << c.setting << "\n" << Failure(result, server);
    EXPECT_EQ(server.Lines({"role=" + std::string(c.role), "send=cut@"}).size(), 1u)
        << c.setting;
    EXPECT_NE(scratch.Log().find(c.message), std::string::npos) << c.setting << "\n"
                                                                << scratch.Log();
    ExpectOneUnitReturned(scratch, server, c.setting);
  }
}

TEST(NetworkFaultsE2eTest, AnUploadAnswerCutShortKeepsTheUnitUntilTheServerHasIt) {
  // The server takes the result and then breaks off its answer: the client
  // cannot know, keeps the unit, and the sending of all finished units that
  // follows learns from the server that it was taken.
  e2e::Scratch scratch;
  ProjectServer server(scratch.root / "server", {"--cut=upload:10*1"});
  ASSERT_TRUE(server.ready()) << server.Output();
  faults::InstallFor(scratch, server);
  const e2e::ClientResult result = scratch.Run({"-oneunit", "-verbosity", "6"});
  server.Stop();
  ASSERT_EQ(result.status, 0) << Failure(result, server);

  const std::vector<std::string> uploads = server.Packets("upload");
  ASSERT_EQ(uploads.size(), 2u) << scratch.Log();
  EXPECT_EQ(uploads[0].substr(512), uploads[1].substr(512));
  EXPECT_EQ(project::Text(uploads[0], 512 + 16, 80), "Development unit 1");
  EXPECT_EQ(server.Lines({"role=upload", "code=400", "send=cut@"}).size(), 1u);
  EXPECT_EQ(server.Lines({"role=upload", "code=434"}).size(), 1u);
  const std::string log = scratch.Log();
  EXPECT_NE(log.find("- Error: Could not transmit unit "), std::string::npos) << log;
  EXPECT_NE(log.find("- Server has already received unit."), std::string::npos) << log;
  ExpectOneUnitReturned(scratch, server, "upload answer cut");
}

TEST(NetworkFaultsE2eTest, AStalledWorkReplyEndsWhenThePortStopsServing) {
  // The work reply stops after part of its header. The client waits (the
  // described time-out is half an hour); when the primary port then stops
  // serving, the stalled connection ends, the attempt fails and the retry
  // goes to the secondary assignment server and its work port.
  e2e::Scratch scratch;
  // In the control file, so that replacing the file ends the stalling too.
  const fs::path folder = scratch.root / "server";
  fs::create_directories(folder);
  testsupport::WriteWholeFile(folder / "control", "stall=work:200\n");
  ProjectServer server(folder);
  ASSERT_TRUE(server.ready()) << server.Output();
  faults::InstallFor(scratch, server);
  auto client = scratch.Start({"-oneunit", "-verbosity", "4"});
  ASSERT_TRUE(core_e2e::WaitFor([&] {
    return !server.Lines({"role=work", "send=stall@"}).empty();
  })) << server.Output();
  EXPECT_TRUE(server.Lines({"role=upload"}).empty());
  testsupport::WriteWholeFile(folder / "control.new", "refuse-primary\n");
  fs::rename(folder / "control.new", folder / "control");

  const e2e::ClientResult result = client->Wait();
  server.Stop();
  ASSERT_EQ(result.status, 0) << Failure(result, server);
  EXPECT_NE(scratch.Log().find("- Error: Attempt #1  to get work failed"),
            std::string::npos)
      << scratch.Log();
  EXPECT_EQ(server.Lines({"port=assign2", "role=work"}).size(), 1u);
  EXPECT_EQ(server.Lines({"port=assign2", "role=upload", "code=400"}).size(), 1u);
  ExpectOneUnitReturned(scratch, server, "stalled work reply");
}

// The payload size a work reply's header announces (big-endian, offset 12)
// moved by delta.
void AnnounceMore(faults::HttpMessage* reply, int64_t delta) {
  const uint32_t size = static_cast<uint32_t>(
      static_cast<int64_t>(project::BE(reply->body, 12, 4)) + delta);
  for (int i = 0; i < 4; ++i)
    reply->body[12 + i] = static_cast<char>(size >> (24 - 8 * i));
}

TEST(NetworkFaultsE2eTest, AWorkReplyThatIsNotWhatItAnnouncedIsNeverTakenAsIs) {
  const struct {
    const char* name;
    faults::Rewrite rewrite;
    const char* message;  // "" when the reply is taken
    size_t workRequests;
  } cases[] = {
      // Bytes beyond the announced length are not read.
      {"BodyLongerThanAnnounced",
       [](faults::HttpMessage* reply) { reply->body += std::string(4096, 'x'); }, "", 1},
      // The payload ends before its announced size: the attempt fails.
      {"PayloadShorterThanAnnounced",
       [](faults::HttpMessage* reply) { AnnounceMore(reply, 100); },
       "- Error: Attempt #1  to get work failed", 2},
      // A payload read short of its real size is refused by the core, and
      // the unit is deleted rather than returned.
      {"PayloadLongerThanAnnounced",
       [](faults::HttpMessage* reply) { AnnounceMore(reply, -100); },
       "Deleting current work unit & continuing...", 2},
  };
  for (const auto& c : cases) {
    e2e::Scratch scratch;
    ProjectServer server(scratch.root / "server");
    ASSERT_TRUE(server.ready()) << server.Output();
    faults::LyingRelay relay(server.assign1(), c.rewrite);
    ASSERT_NE(relay.port(), 0) << c.name;
    scratch.program = faults::TestClient();
    core_e2e::InstallClient(
        scratch, "[servers]\nassign1=127.0.0.1:" + std::to_string(relay.port()) +
                     "\nassign2=127.0.0.1:" + std::to_string(server.assign2()) + "\n\n");
    const e2e::ClientResult result = scratch.Run({"-oneunit", "-verbosity", "4"});
    server.Stop();
    ASSERT_EQ(result.status, 0) << c.name << "\n" << Failure(result, server);
    EXPECT_TRUE(relay.rewritten()) << c.name;
    const std::string log = scratch.Log();
    if (*c.message != '\0') {
      EXPECT_NE(log.find(c.message), std::string::npos) << c.name << "\n" << log;
    }
    EXPECT_EQ(server.Lines({"role=work"}).size(), c.workRequests) << c.name;
    ExpectOneUnitReturned(scratch, server, c.name);
  }
}

}  // namespace
