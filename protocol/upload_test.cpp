// One result upload against a loopback result server.
#include <gtest/gtest.h>

#include <string>

#include "protocol/protocol.h"
#include "protocol/protocol_test_support.h"

namespace {

using ptest::GetBE;
using ptest::HttpResponse;
using ptest::PacketServer;
using ptest::Request;
using ptest::UploadReply;

constexpr uint32_t kLoopback = 0x7F000001;

// A repeatable byte pattern with values 0 to 254, so the payload the server received can be
// compared with a freshly built copy of the same length.
std::string Results(size_t count) {
  std::string bytes(count, '\0');
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>((i * 13 + 1) % 255);
  return bytes;
}

// The bool parameter sets Settings.useSystemSettings, so every test runs once per transport, named
// Library and System below.
class UploadTest : public ptest::ScratchTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    Settings.useSystemSettings = GetParam();
    Settings.userId = 0x55;
    slot_.state = DONE;
    slot_.finishedNormally = 1;
    WorkHeaderSet32(&slot_, WORK_HEADER_CORE_NUMBER, 0x7A);
    WorkHeaderSet32(&slot_, WORK_HEADER_RESULT_ADDRESS, kLoopback);
    // The result port is not set here, because it is known only once Upload has started its
    // server.
    ptest::WriteWholeFile("work/wuresults_02.dat", Results(3000));
  }

  // Starts a fresh server that answers every request with answer, points the result port at it,
  // and returns the status of UploadResults. The server is stopped before returning, so callers
  // can read its recorded requests.
  int Upload(const std::string& answer, std::string* log = nullptr) {
    server_ =
        std::make_unique<PacketServer>([answer](int, const Request&) { return answer; });
    WorkHeaderSet32(&slot_, WORK_HEADER_RESULT_PORT, server_->port());
    int status = 0;
    const std::string printed = ptest::CaptureLog(
        [&] { status = UploadResults(&slot_, "work/wuresults_02.dat", &queue_); });
    server_->Stop();
    if (log != nullptr) *log = printed;
    return status;
  }

  QueueSlot slot_{};
  WorkQueue queue_{};
  std::unique_ptr<PacketServer> server_;
};

TEST_P(UploadTest, TheHeaderAndTheResultsGoOutTogether) {
  std::string log;
  ASSERT_EQ(Upload(UploadReply(400), &log), 0);
  ASSERT_EQ(server_->requests().size(), 1u);
  const std::string& sent = server_->requests()[0].body;
  // One request in all: 512 header bytes, then the 3000 payload bytes.
  ASSERT_EQ(sent.size(), 512u + 3000);
  EXPECT_EQ(GetBE(sent, 0, 4), 300u);
  // The core number set in SetUp, the payload size and the loopback result address appear
  // big-endian at offsets 4, 12 and 88.
  EXPECT_EQ(GetBE(sent, 4, 4), 0x7Au);
  EXPECT_EQ(GetBE(sent, 8, 4), 400u);
  EXPECT_EQ(GetBE(sent, 12, 4), 3000u);
  EXPECT_EQ(GetBE(sent, 88, 4), kLoopback);
  // One more than the 0x55 user ID set in SetUp.
  EXPECT_EQ(GetBE(sent, 288, 8), 0x56u);
  EXPECT_EQ(GetBE(sent, 296, 8), 0u);
  EXPECT_EQ(GetBE(sent, 332, 4), 0u);
  EXPECT_EQ(sent.substr(512), Results(3000));
  // BandwidthUpdate is the only step of UploadResults that is given the queue.
  EXPECT_EQ(queue_.uploadCount, 1u);
  EXPECT_NE(log.find("\n\n+ Attempting to send results\n"
                     "- Reading file work/wuresults_02.dat from core\n"
                     "  (Read 3000 bytes from disk)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("+ Results successfully sent\n"
                     "Thank you for your contribution to Tarvex.\n"),
            std::string::npos)
      << log;
}

// The table pins the results: 0 for accepted, 22 for the five refusals, and -1 for the three
// transmission errors and for any other code, 0 and 401 included.
TEST_P(UploadTest, EveryReplyCodeAndItsResult) {
  const std::string transit =
      "  (May be due to corruption during network transmission or a corrupted file.)\n";
  const struct {
    uint32_t code;
    int result;
    std::string messages;
  } cases[] = {
      {400, 0,
       "+ Results successfully sent\nThank you for your contribution to Tarvex.\n"},
      {404, 22, "- Server reports problem with unit.\n"},
      {420, 22, "- Core version used on unit below what server demands.\n"},
      {430, 22, "- Core type used on unit not what server demands.\n"},
      {434, 22, "- Server has already received unit.\n"},
      {440, 22, "- Server reports deadline for unit has passed.\n"},
      {444, -1, "- Server reports digital signature does not match.\n" + transit},
      {450, -1,
       "- Server reports packet it received specified a data size of 0.\n" + transit},
      {454, -1,
       "- Server reports packet it received an incomplete payload.\n"
       "  (May be due to packet loss during network transmission or a corrupted "
       "file.)\n"},
      {401, -1, "- Unknown packet returned from server, expected ACK for results\n"},
      {0, -1, "- Unknown packet returned from server, expected ACK for results\n"},
  };
  // Each case starts its own server, so no reply carries over from the case before.
  for (const auto& c : cases) {
    std::string log;
    EXPECT_EQ(Upload(UploadReply(c.code), &log), c.result) << c.code;
    EXPECT_NE(log.find(c.messages), std::string::npos) << c.code << "\n" << log;
  }
}

// CountCompletedUnit raises the "local" setting from 41 to 42. The second and third uploads leave
// it at 42.
TEST_P(UploadTest, AnAcceptedNormalFinishIsCounted) {
  ConfigSet(&SettingsFile, "settings", "local", "41");
  ASSERT_EQ(Upload(UploadReply(400)), 0);
  EXPECT_STREQ(ConfigGet(&SettingsFile, "settings", "local"), "42");
  // Returned with the core's return-result status: sent, not counted.
  slot_.finishedNormally = 0;
  ASSERT_EQ(Upload(UploadReply(400)), 0);
  EXPECT_STREQ(ConfigGet(&SettingsFile, "settings", "local"), "42");
  // Refused units are not counted either.
  slot_.finishedNormally = 1;
  ASSERT_EQ(Upload(UploadReply(434)), 22);
  EXPECT_STREQ(ConfigGet(&SettingsFile, "settings", "local"), "42");
}

TEST_P(UploadTest, TheMdnTypeThanksMordane) {
  // Client type 2 selects the Mordane thanks.
  Settings.clientType = 2;
  std::string log;
  ASSERT_EQ(Upload(UploadReply(400), &log), 0);
  EXPECT_NE(log.find("Thank you for your contribution to Mordane.\n"), std::string::npos);
}

// An empty file and a missing one both return -2 before any connection is made.
TEST_P(UploadTest, NothingToSendOrNowhereToSendIt) {
  ptest::WriteWholeFile("work/wuresults_02.dat", "");
  std::string log;
  EXPECT_EQ(Upload(UploadReply(400), &log), -2);
  EXPECT_NE(
      log.find("- Error: Could not read results file work/wuresults_02.dat from disk\n"),
      std::string::npos);
  std::filesystem::remove("work/wuresults_02.dat");
  EXPECT_EQ(Upload(UploadReply(400)), -2);

  ptest::WriteWholeFile("work/wuresults_02.dat", "result");
  WorkHeaderSet32(&slot_, WORK_HEADER_RESULT_ADDRESS, 0);
  // Also -2, but this time the file was read. A zero result address stops the upload after
  // reading.
  EXPECT_EQ(Upload(UploadReply(400), &log), -2);
  EXPECT_NE(log.find("- Error: Results file corrupt\n"), std::string::npos);
  // server_ is the one started by the last Upload, and it received nothing.
  EXPECT_TRUE(server_->requests().empty());
}

TEST_P(UploadTest, AResultsFileLargerThanTheBufferIsSentCut) {
  // 100 bytes beyond the 5242880-byte buffer. Only the first 5242880 are sent, and the size field
  // says so.
  ptest::WriteWholeFile("work/wuresults_02.dat", Results(5242880 + 100));
  ASSERT_EQ(Upload(UploadReply(400)), 0);
  const std::string& sent = server_->requests().at(0).body;
  EXPECT_EQ(GetBE(sent, 12, 4), 5242880u);
  EXPECT_EQ(sent.substr(512), Results(5242880));
}

TEST_P(UploadTest, AnUnreachableServerKeepsTheUnit) {
  WorkHeaderSet32(&slot_, WORK_HEADER_RESULT_ADDRESS, 0x7F0000FE);
  std::string log;
  EXPECT_EQ(Upload(UploadReply(400), &log), -1);
  const std::string where =
      "    (127.0.0.254:" + std::to_string(WorkHeaderGet32(&slot_, 92)) + ")\n";
  EXPECT_NE(log.find("+ Could not connect to Work Server (results)\n" + where),
            std::string::npos)
      << log;
}

INSTANTIATE_TEST_SUITE_P(Transports, UploadTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& transport) {
                           return transport.param ? "System" : "Library";
                         });

}  // namespace
