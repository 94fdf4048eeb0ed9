// One work request against a loopback peer that plays the assignment server
// and, on the same port as the protocol asks, the work server.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "facts/benchmark.h"
#include "protocol/protocol.h"
#include "protocol/protocol_test_support.h"
#include "runtime/memory.h"
#include "testsupport/sync_record.h"

namespace {

using ptest::GetBE;
using ptest::HttpResponse;
using ptest::PacketServer;
using ptest::Pattern;
using ptest::PutBE;
using ptest::Request;
using ptest::WorkAnswer;

constexpr uint32_t kLoopback = 0x7F000001;

// Each test runs once with Settings.useSystemSettings false and once true. The user ID and
// BenchmarkFigure set here show up in the work request at offsets 288 and 296.
class RequestWorkTest : public ptest::ScratchTest,
                        public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    Settings.useSystemSettings = GetParam();
    Settings.userId = 0xABCDEF;
    BenchmarkFigure = 1234;
  }

  // Runs RequestWork against a peer answering with answer; the status.
  int Run(const WorkAnswer& answer, QueueSlot* slot, std::string* log = nullptr) {
    // The peer answers both the assignment request and the work request through ProjectAnswer.
    // assign1 is pointed at the peer's port on every run, and the payload goes to
    // work/wudata_03.dat.
    server_ = std::make_unique<PacketServer>(
        [answer](int, const Request& r) { return ptest::ProjectAnswer(r, answer); });
    const std::string endpoint = "127.0.0.1:" + std::to_string(server_->port());
    ConfigSet(&SettingsFile, "servers", "assign1", endpoint.c_str());
    int status = 0;
    const std::string printed = ptest::CaptureLog(
        [&] { status = RequestWork(slot, "work/wudata_03.dat", &queue_); });
    server_->Stop();
    if (log != nullptr) *log = printed;
    return status;
  }

  // Request 0 goes to the assignment server and request 1 is the work request, in the order
  // RequestWork sends them.
  std::string Sent(size_t index) const { return server_->requests().at(index).body; }

  WorkQueue queue_{};
  std::unique_ptr<PacketServer> server_;
};

TEST_P(RequestWorkTest, AUnitIsStoredAndItsPayloadWritten) {
  // Slot 3 of the fixture's own queue, so the filled slot belongs to the queue whose download
  // count is checked.
  QueueSlot& slot = queue_.slots[3];
  slot.state = FETCHING;
  WorkAnswer answer;
  answer.prefix = "\r\n";
  TimeValue before{};
  TimeNow(&before);
  std::string log;
  ASSERT_EQ(Run(answer, &slot, &log), 0) << log;

  EXPECT_EQ(slot.state, FETCHING);  // the caller sets READY
  const std::string header(reinterpret_cast<const char*>(slot.workHeader), 512);
  // The stored header keeps its converted words little-endian.
  EXPECT_EQ(header.substr(0, 4), std::string("\xF4\x01\x00\x00", 4));
  EXPECT_EQ(WorkHeaderGet32(&slot, 0), 500u);
  EXPECT_EQ(WorkHeaderGet32(&slot, 4), 0x7Au);
  EXPECT_EQ(WorkHeaderGet32(&slot, 8), 0x01020304u);
  EXPECT_EQ(WorkHeaderGet32(&slot, 12), 1000u);
  // The result address and port are read back as they arrived, without conversion.
  EXPECT_EQ(WorkHeaderGet32(&slot, 88), 0x0A000003u);
  EXPECT_EQ(WorkHeaderGet32(&slot, 92), 8123u);
  EXPECT_EQ(WorkHeaderGet32(&slot, 320), 259200u);
  EXPECT_EQ(ptest::TextField(header, 96, 224), "Lennard-Jones");
  EXPECT_EQ(header[400], '\x5A');
  EXPECT_STREQ(slot.coreLocation, "cores.example/dir/x");
  EXPECT_EQ(slot.locationFlags, 0x10);
  EXPECT_GE(slot.receivedTime.seconds, before.seconds);
  EXPECT_LE(slot.receivedTime.seconds, before.seconds + 60);
  EXPECT_EQ(slot.hasDeadline, 1u);
  // The deadline is the receipt second plus the 259200 seconds in the reply, with fraction 0.
  EXPECT_EQ(slot.deadlineTime.seconds, slot.receivedTime.seconds + 259200);
  EXPECT_EQ(slot.deadlineTime.fraction, 0u);
  EXPECT_EQ(ptest::ReadWholeFile("work/wudata_03.dat"), answer.payload);
  EXPECT_EQ(queue_.downloadCount, 1u);
  EXPECT_NE(log.find("+ Attempting to get work packet\n"), std::string::npos);
  EXPECT_NE(log.find("- Receiving payload (expected size: 1000)\n"), std::string::npos);
  EXPECT_NE(log.find("+ Received work.\n"), std::string::npos);
}

// SyncRecord logs each fsync. WritePayload syncs the data file before its folder, and both happen
// before RequestWork returns.
TEST_P(RequestWorkTest, ThePayloadAndItsFolderEntryReachTheDiskBeforeTheUnitIsStored) {
  QueueSlot slot{};
  slot.state = FETCHING;
  testsupport::SyncRecord::Start();
  const int status = Run(WorkAnswer{}, &slot);
  const std::vector<std::string> calls = testsupport::SyncRecord::Stop();
  ASSERT_EQ(status, 0);
  const std::string work = std::filesystem::current_path().string() + "/work";
  const auto data = std::find(calls.begin(), calls.end(), "fsync " + work + "/wudata_03.dat");
  const auto folder = std::find(calls.begin(), calls.end(), "fsync " + work);
  EXPECT_NE(data, calls.end()) << testing::PrintToString(calls);
  EXPECT_NE(folder, calls.end()) << testing::PrintToString(calls);
  EXPECT_LT(data, folder);
}

TEST_P(RequestWorkTest, TheWorkRequestByteForByte) {
  // Two finished units for the work server and one for another in the saved
  // queue.
  WorkQueue* saved = QueueCreate();
  ASSERT_NE(saved, nullptr);
  for (const uint32_t i : {1u, 5u, 7u}) {
    saved->slots[i].state = DONE;
    WorkHeaderSet32(&saved->slots[i], WORK_HEADER_RESULT_ADDRESS,
                    i == 7 ? 0x0A000009 : kLoopback);
  }
  ASSERT_EQ(QueueSave(saved), 0);
  MemFree(saved);
  QueueSlot slot{};
  ASSERT_EQ(Run(WorkAnswer{}, &slot), 0);
  const std::string sent = Sent(1);
  // The work request is a bare 512-byte header whose size field at offset 12 is 0.
  ASSERT_EQ(sent.size(), 512u);
  EXPECT_EQ(GetBE(sent, 0, 4), 100u);
  // 101 is the standard kind; the MDN test below expects 201.
  EXPECT_EQ(GetBE(sent, 4, 4), 101u);
  EXPECT_EQ(GetBE(sent, 8, 4), 400u);
  EXPECT_EQ(GetBE(sent, 12, 4), 0u);
  EXPECT_EQ(GetBE(sent, 88, 4), kLoopback);
  EXPECT_EQ(GetBE(sent, 288, 8), 0xABCDEFu + 1);
  EXPECT_EQ(GetBE(sent, 296, 8), 1234u);
  EXPECT_EQ(GetBE(sent, 324, 4), 2u);
  EXPECT_EQ(GetBE(sent, 332, 4), 1u);
  // The two assignment words, copied from the assignment reply.
  EXPECT_EQ(GetBE(sent, 336, 4), 0x11111111u);
  EXPECT_EQ(GetBE(sent, 340, 4), 0x22222222u);
}

TEST_P(RequestWorkTest, TheMdnTypeAsksWithItsOwnKind) {
  // Client type 2 selects WORK_KIND_TYPE2.
  Settings.clientType = 2;
  QueueSlot slot{};
  ASSERT_EQ(Run(WorkAnswer{}, &slot), 0);
  EXPECT_EQ(GetBE(Sent(1), 4, 4), 201u);
}

TEST_P(RequestWorkTest, NoResultPortMeansTheWorkServersPort) {
  WorkAnswer answer;
  // With a zero result port, the unit takes WorkServerPort, which the assignment exchange set to
  // the peer's port.
  answer.resultPort = 0;
  QueueSlot slot{};
  ASSERT_EQ(Run(answer, &slot), 0);
  EXPECT_EQ(WorkHeaderGet32(&slot, WORK_HEADER_RESULT_PORT), server_->port());
}

TEST_P(RequestWorkTest, NoDeadlineIsSaidAndKept) {
  // Zero and negative deadlines both clear hasDeadline and log the notice. FillUnit leaves the old
  // deadlineTime of 4242 and 7 in place.
  for (const int32_t deadline : {0, -5}) {
    WorkAnswer answer;
    answer.deadline = deadline;
    QueueSlot slot{};
    slot.deadlineTime = TimeValue{4242, 7};  // left alone without a deadline
    std::string log;
    ASSERT_EQ(Run(answer, &slot, &log), 0);
    EXPECT_EQ(slot.hasDeadline, 0u);
    EXPECT_EQ(slot.deadlineTime.seconds, 4242);
    EXPECT_EQ(slot.deadlineTime.fraction, 7u);
    EXPECT_NE(log.find("- Deadline time not received.\n"), std::string::npos) << log;
  }
}

// 5242880 bytes are accepted and written whole. One byte more fails CheckWorkReply before
// ReceivePayload logs or allocates anything, so no data file is created.
TEST_P(RequestWorkTest, ThePayloadMayBeAsLargeAsFiveMebibytesAndNoLarger) {
  WorkAnswer answer;
  answer.payloadSize = 5242880;
  answer.payload = Pattern(5242880);
  QueueSlot slot{};
  ASSERT_EQ(Run(answer, &slot), 0);
  EXPECT_EQ(std::filesystem::file_size("work/wudata_03.dat"), 5242880u);
  // Removed so the existence check below sees only what the second run writes.
  std::filesystem::remove("work/wudata_03.dat");

  answer.payloadSize = 5242881;
  answer.payload = Pattern(5242881);
  std::string log;
  EXPECT_EQ(Run(answer, &slot, &log), -1);
  EXPECT_NE(log.find("- Error: Work packet too large\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Receiving payload"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists("work/wudata_03.dat"));
}

TEST_P(RequestWorkTest, RefusalsAndBrokenReplies) {
  const auto with = [](auto change) {
    WorkAnswer answer;
    change(answer);
    return answer;
  };
  // Each case changes one field of a default answer. A -1 case ends before the slot is replaced or
  // the file written. The empty payload is received and stored in the slot, and only then fails in
  // WritePayload with -2.
  const struct {
    const char* what;
    WorkAnswer answer;
    int status;
    const char* message;
  } cases[] = {
      {"460", with([](WorkAnswer& a) { a.type = 460; }), -1,
       "- Error: Server could not authenticate request.\n"},
      {"another type", with([](WorkAnswer& a) { a.type = 300; }), -1,
       "- Error: Bad packet type from server, expected work assignment\n"},
      {"no result address", with([](WorkAnswer& a) { a.resultAddress = 0; }), -1,
       "+ Work Unit has an invalid address\n"},
      {"no work server", with([](WorkAnswer& a) { a.workServer = 0; }), -1,
       "Work Unit has an invalid address.\n"},
      {"work server down", with([](WorkAnswer& a) { a.workServer = 0x7F0000FE; }), -1,
       "+ Could not connect to Work Server\n"},
      {"payload cut short", with([](WorkAnswer& a) { a.payload.resize(999); }), -1,
       "+ Could not get Work unit data from Work Server\n"},
      {"empty payload", with([](WorkAnswer& a) {
         // A size of 0 with no bytes passes every check up to the write.
         a.payloadSize = 0;
         a.payload.clear();
       }),
       -2, "+ Received work.\n"},
  };
  for (const auto& c : cases) {
    QueueSlot slot{};
    std::string log;
    EXPECT_EQ(Run(c.answer, &slot, &log), c.status) << c.what;
    EXPECT_NE(log.find(c.message), std::string::npos) << c.what << "\n" << log;
    // Only -1 cases are checked for an untouched slot, because after the empty payload the slot
    // already holds the new unit.
    if (c.status == -1) {
      EXPECT_FALSE(std::filesystem::exists("work/wudata_03.dat")) << c.what;
      EXPECT_EQ(slot.receivedTime.seconds, 0) << c.what << ": slot untouched";
    }
  }
  // 460 stops before the payload.
  QueueSlot slot{};
  std::string log;
  // 460 fails in CheckWorkReply, which ends the conversation without reading the payload.
  Run(with([](WorkAnswer& a) { a.type = 460; }), &slot, &log);
  EXPECT_EQ(log.find("Receiving payload"), std::string::npos);
}

TEST_P(RequestWorkTest, NoAssignmentNoRequest) {
  // assign2 points at a port from FreePort where no test peer runs, so the secondary server cannot
  // supply the assignment either.
  ConfigSet(&SettingsFile, "servers", "assign2",
            ("127.0.0.1:" + std::to_string(testpeers::FreePort())).c_str());
  QueueSlot slot{};
  std::string log;
  // The peer answers the assignment with a wrong challenge answer.
  server_ = std::make_unique<PacketServer>(
      [](int, const Request&) { return HttpResponse(std::string(272, '\0')); });
  ConfigSet(&SettingsFile, "servers", "assign1",
            ("127.0.0.1:" + std::to_string(server_->port())).c_str());
  log = ptest::CaptureLog([&] { EXPECT_EQ(RequestWork(&slot, "work/x", &queue_), -1); });
  server_->Stop();
  // A single request, the assignment one: no work request follows a failed assignment.
  EXPECT_EQ(server_->requests().size(), 1u);
  EXPECT_NE(log.find("+ Couldn't get work instructions.\n"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Transports, RequestWorkTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& transport) {
                           return transport.param ? "System" : "Library";
                         });

}  // namespace
