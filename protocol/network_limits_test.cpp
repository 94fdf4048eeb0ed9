// The daily transfer limit and the caps as the client's transfers meet them.
#include "protocol/network_limits.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "netlib/rate_cap_test_support.h"
#include "protocol/protocol.h"
#include "protocol/protocol_internal.h"
#include "protocol/protocol_test_support.h"

namespace {

// Local time five hours ahead of UTC all year: the local calendar of an
// instant is then the UTC calendar of the instant five hours later, which
// gmtime gives independently of the code under test.
constexpr const char* kZone = "XST-5";
constexpr int64_t kZoneOffset = 5 * 3600;

int64_t now = 0;
int64_t FakeNow() {
  return now;
}

// The Unix time of local hh:mm on 2026-12-17 in kZone.
int64_t LocalInstant(int hour, int minute) {
  tm utc{};
  utc.tm_year = 2026 - 1900;
  utc.tm_mon = 11;
  utc.tm_mday = 17;
  utc.tm_hour = hour;
  utc.tm_min = minute;
  return static_cast<int64_t>(timegm(&utc)) - kZoneOffset;
}

// "YYYY-MM-DD" of the local day of an instant, from the UTC calendar.
std::string LocalDate(int64_t instant) {
  const time_t shifted = static_cast<time_t>(instant + kZoneOffset);
  tm utc{};
  gmtime_r(&shifted, &utc);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
  return text;
}

class NetworkDayTest : public ptest::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    const char* zone = std::getenv("TZ");
    savedZone_ = zone != nullptr ? zone : "";
    hadZone_ = zone != nullptr;
    setenv("TZ", kZone, 1);
    tzset();
    now = LocalInstant(23, 0);
    NetworkLimitsSetClock(FakeNow);
  }
  void TearDown() override {
    NetworkLimitsStart(0, 0, false, 0);
    NetworkLimitsSetClock(nullptr);
    if (hadZone_) {
      setenv("TZ", savedZone_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    ScratchTest::TearDown();
  }

  // Moves bytes as the transfers do: counted by the caps.
  static void Move(uint64_t received, uint64_t sent) {
    RkRateCapSpend(&DownloadCap, received, 0);
    RkRateCapSpend(&UploadCap, sent, 0);
  }

  static bool Allows(const TimeValue* deadline, std::string* log) {
    bool allowed = false;
    *log = ptest::CaptureLog([&] { allowed = NetworkDayAllows(deadline); });
    return allowed;
  }

  std::string savedZone_;
  bool hadZone_ = false;
};

TEST_F(NetworkDayTest, TheLimitHoldsSurvivesARestartAndResetsAtLocalMidnight) {
  NetworkLimitsStart(0, 0, true, 1000);
  std::string log;
  Move(300, 300);
  EXPECT_TRUE(Allows(nullptr, &log));
  Move(300, 100);
  EXPECT_FALSE(Allows(nullptr, &log));
  EXPECT_EQ(log,
            "- Daily transfer limit of 1000 bytes reached (1000 today); new transfers "
            "wait until midnight\n");
  // Told once a day.
  EXPECT_FALSE(Allows(nullptr, &log));
  EXPECT_EQ(log, "");
  NetworkDaySettle();
  EXPECT_EQ(ptest::ReadWholeFile(NETWORK_DAY_FILE_NAME),
            LocalDate(now) + " 1000\n");

  // A restart keeps the day's bytes.
  NetworkLimitsStart(0, 0, true, 1000);
  EXPECT_FALSE(Allows(nullptr, &log));

  // A minute before midnight it still holds; a second after, a new day
  // starts from nothing, and the file says so at the next settle.
  now = LocalInstant(23, 59);
  EXPECT_FALSE(Allows(nullptr, &log));
  now = LocalInstant(24, 0) + 1;
  EXPECT_TRUE(Allows(nullptr, &log));
  Move(10, 0);
  NetworkDaySettle();
  EXPECT_EQ(ptest::ReadWholeFile(NETWORK_DAY_FILE_NAME), LocalDate(now) + " 10\n");
  EXPECT_NE(LocalDate(now), LocalDate(LocalInstant(23, 0)));
}

TEST_F(NetworkDayTest, AnotherDaysFileCountsNothingAndABrokenOneIsSaidSo) {
  ptest::WriteWholeFile(NETWORK_DAY_FILE_NAME, LocalDate(now - 86400) + " 5000\n");
  NetworkLimitsStart(0, 0, true, 1000);
  std::string log;
  EXPECT_TRUE(Allows(nullptr, &log));

  for (const char* broken : {"", "yesterday 5000\n", "2026-12-17 lots\n", "2026-12-17 5\n5"}) {
    ptest::WriteWholeFile(NETWORK_DAY_FILE_NAME, broken);
    log = ptest::CaptureLog([] { NetworkLimitsStart(0, 0, true, 1000); });
    EXPECT_EQ(log, "- Warning: transfers.txt could not be read; today's transfers are "
                   "counted from 0\n")
        << broken;
    EXPECT_TRUE(Allows(nullptr, &log)) << broken;
  }
}

TEST_F(NetworkDayTest, WithoutALimitNothingWaitsAndNothingIsWritten) {
  NetworkLimitsStart(0, 0, false, 0);
  Move(1 << 30, 1 << 30);
  std::string log;
  EXPECT_TRUE(Allows(nullptr, &log));
  NetworkDaySettle();
  EXPECT_FALSE(std::filesystem::exists(NETWORK_DAY_FILE_NAME));
  // A limit that could not be read lets nothing new start.
  NetworkLimitsStart(0, 0, true, 0);
  EXPECT_FALSE(Allows(nullptr, &log));
}

TEST_F(NetworkDayTest, OnlyAResultDueBeforeTheResetGoesOnceTheLimitIsReached) {
  NetworkLimitsStart(0, 0, true, 100);
  Move(100, 0);
  const struct {
    const char* what;
    int64_t deadline;  // 0: none
    bool allowed;
  } cases[] = {
      {"no deadline", 0, false},
      {"due before midnight", LocalInstant(23, 30), true},
      {"due a second before midnight", LocalInstant(24, 0) - 1, true},
      {"due at midnight", LocalInstant(24, 0), false},
      {"due tomorrow", LocalInstant(24 + 12, 0), false},
      {"already passed", LocalInstant(22, 0), false},
  };
  for (const auto& c : cases) {
    const TimeValue deadline = TimeFromUnixSeconds(c.deadline);
    std::string log;
    EXPECT_EQ(Allows(c.deadline != 0 ? &deadline : nullptr, &log), c.allowed) << c.what;
    if (c.allowed) {
      EXPECT_EQ(log,
                "- Daily transfer limit reached, but this unit's deadline comes first: "
                "sending its result\n")
          << c.what;
    }
  }
}

// The rule where it acts: an upload held back never reaches the server, one
// due before the reset does.
TEST_F(NetworkDayTest, TheUploadOfAResultDueFirstIsSentAndOthersWait) {
  ptest::WriteWholeFile("work/wuresults_02.dat", std::string(700, 'r'));
  NetworkLimitsStart(0, 0, true, 100);
  Move(100, 0);
  for (const bool dueFirst : {false, true}) {
    QueueSlot slot{};
    slot.state = DONE;
    slot.hasDeadline = 1;
    slot.deadlineTime = TimeFromUnixSeconds(dueFirst ? LocalInstant(23, 30)
                                                     : LocalInstant(24 + 1, 0));
    WorkHeaderSet32(&slot, WORK_HEADER_RESULT_ADDRESS, testpeers::LOOPBACK);
    ptest::PacketServer server(
        [](int, const ptest::Request&) { return ptest::UploadReply(400); });
    WorkHeaderSet32(&slot, WORK_HEADER_RESULT_PORT, server.port());
    WorkQueue queue{};
    int result = 0;
    ptest::CaptureLog(
        [&] { result = UploadResults(&slot, "work/wuresults_02.dat", &queue); });
    server.Stop();
    EXPECT_EQ(result, dueFirst ? UPLOAD_RESULT_ACCEPTED : UPLOAD_RESULT_NOT_SENT);
    EXPECT_EQ(server.requests().size(), dueFirst ? 1u : 0u);
  }
  // What the sent one moved counts toward the day.
  EXPECT_GT(std::stoull(ptest::ReadWholeFile(NETWORK_DAY_FILE_NAME).substr(11)), 1200u);
}

TEST_F(NetworkDayTest, NoWorkIsAskedForOnceTheLimitIsReached) {
  NetworkLimitsStart(0, 0, true, 100);
  Move(100, 0);
  QueueSlot slot{};
  WorkQueue queue{};
  int result = 0;
  const std::string log =
      ptest::CaptureLog([&] { result = RequestWork(&slot, "work/wudata_01.dat", &queue); });
  EXPECT_EQ(result, -1);
  EXPECT_NE(log.find("- Daily transfer limit of 100 bytes reached"), std::string::npos)
      << log;
  // At verbosity 9 every connection is announced; none was made.
  EXPECT_EQ(log.find("Connecting to"), std::string::npos) << log;
}

// The caps over the client's own exchanges, each transport, measured on the
// server's side of the wire.
class CappedExchangeTest : public ptest::ScratchTest,
                           public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    Settings.useSystemSettings = GetParam();
    LogVerbosity = 3;
  }
  void TearDown() override {
    NetworkLimitsStart(0, 0, false, 0);
    ScratchTest::TearDown();
  }
};

constexpr uint64_t kRate = 256 * 1024;

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 11 + i / 509);
  return bytes;
}

TEST_P(CappedExchangeTest, ADownloadNeverPassesTheCapOverAnySecond) {
  NetworkLimitsStart(kRate, 0, false, 0);
  const std::string reply = Pattern(3 * kRate);
  ratemeter::MeteredPeer peer(ratemeter::MeteredPeer::Direction::kDownload, reply);
  std::string got(reply.size(), '\0');
  const std::string request(512, 'q');
  EXPECT_EQ(ServerExchange("127.0.0.1", peer.port(), request.data(), 512, got.data(),
                           static_cast<uint32_t>(got.size()), 0, nullptr),
            0);
  EXPECT_EQ(got, reply);
  ratemeter::ExpectKeptTo(peer.figures(), kRate);
}

TEST_P(CappedExchangeTest, AnUploadNeverPassesTheCapOverAnySecond) {
  NetworkLimitsStart(0, kRate, false, 0);
  const std::string request = Pattern(3 * kRate);
  ratemeter::MeteredPeer peer(ratemeter::MeteredPeer::Direction::kUpload, "ok");
  char reply[2] = {};
  EXPECT_EQ(ServerExchange("127.0.0.1", peer.port(), request.data(),
                           static_cast<uint32_t>(request.size()), reply, sizeof reply, 0,
                           nullptr),
            0);
  EXPECT_EQ(peer.requestBody(), request);
  ratemeter::ExpectKeptTo(peer.figures(), kRate);
}

INSTANTIATE_TEST_SUITE_P(Transports, CappedExchangeTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "System" : "Library";
                         });

}  // namespace
