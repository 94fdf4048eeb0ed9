#include "netlib/rate_cap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "netlib/http.h"
#include "netlib/rate_cap_test_support.h"
#include "netlib/socket.h"
#include "netlib/test_peers.h"

namespace {

// A clock that moves only when the cap sleeps, so that the pacing itself is
// what the test sees, free of the machine's load.
int64_t virtualNow = 0;
int64_t VirtualNow() {
  return virtualNow;
}
void VirtualSleepUntil(int64_t when) {
  virtualNow = std::max(virtualNow, when);
}
constexpr RkRateCapClock kVirtualClock = {VirtualNow, VirtualSleepUntil};

constexpr int64_t kSecond = 1000000000;

struct Move {
  int64_t when;
  uint64_t bytes;
};

// The most bytes moved within any one second.
uint64_t BusiestSecond(const std::vector<Move>& moves) {
  uint64_t busiest = 0;
  for (size_t i = 0; i < moves.size(); ++i) {
    uint64_t sum = 0;
    for (size_t j = i; j < moves.size() && moves[j].when - moves[i].when < kSecond; ++j) {
      sum += moves[j].bytes;
    }
    busiest = std::max(busiest, sum);
  }
  return busiest;
}

class RateCapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    virtualNow = 1000 * kSecond;
    cap_.clock = &kVirtualClock;
  }
  // Moves total bytes through the cap as a socket would, in portions of at
  // most wanted, each moved at once and then paid for; every
  // pauseEvery-th move is followed by a pause of pauseNs (a peer that
  // stops for a while).
  std::vector<Move> Transfer(uint64_t total, uint32_t wanted, size_t pauseEvery = 0,
                             int64_t pauseNs = 0) {
    std::vector<Move> moves;
    while (total > 0) {
      const uint32_t portion = RkRateCapPortion(&cap_, static_cast<uint32_t>(
                                                           std::min<uint64_t>(total, wanted)));
      moves.push_back({virtualNow, portion});
      RkRateCapSpend(&cap_, portion, 0);
      total -= portion;
      if (pauseEvery != 0 && moves.size() % pauseEvery == 0) virtualNow += pauseNs;
    }
    return moves;
  }
  RkRateCap cap_;
};

TEST_F(RateCapTest, OffItOnlyCounts) {
  EXPECT_EQ(RkRateCapPortion(&cap_, 1 << 20), 1u << 20);
  EXPECT_EQ(RkRateCapBuffer(&cap_), 0u);
  EXPECT_EQ(RkRateCapSpend(&cap_, 1 << 30, 0), 0);
  EXPECT_EQ(virtualNow, 1000 * kSecond);
  EXPECT_EQ(cap_.counted.load(), 1u << 30);
  // No cap at all: nothing to count either.
  EXPECT_EQ(RkRateCapPortion(nullptr, 77), 77u);
  EXPECT_EQ(RkRateCapSpend(nullptr, 77, 0), 0);
  EXPECT_EQ(RkRateCapBuffer(nullptr), 0u);
}

TEST_F(RateCapTest, AStreamKeepsToTheRateOverEverySecondAndLosesNothingToIt) {
  for (const uint64_t rate : {4096u, 65536u, 1000000u, 50000000u}) {
    SCOPED_TRACE(rate);
    RkRateCapSet(&cap_, rate);
    const int64_t start = virtualNow;
    const std::vector<Move> moves = Transfer(rate * 5, 1 << 20);
    const uint32_t portion = RkRateCapPortion(&cap_, 1 << 20);
    EXPECT_LE(portion, std::max<uint64_t>(rate / 128, RK_RATE_CAP_LEAST_PORTION));
    // Two allowances ahead and one portion, as the header promises.
    EXPECT_LE(BusiestSecond(moves), rate + 2 * rate / 256 + portion);
    // Five seconds' worth takes five seconds, less what may run ahead.
    EXPECT_GE(virtualNow - start, 5 * kSecond - 2 * kSecond / 256);
    EXPECT_LE(virtualNow - start, 5 * kSecond);
    EXPECT_EQ(cap_.counted.exchange(0), rate * 5);
  }
}

TEST_F(RateCapTest, APauseEarnsNoBurst) {
  const uint64_t rate = 100000;
  RkRateCapSet(&cap_, rate);
  // Half a second of silence after every eighth of a second's worth.
  const std::vector<Move> moves = Transfer(rate * 4, 1 << 20, 8, kSecond / 2);
  const uint32_t portion = RkRateCapPortion(&cap_, 1 << 20);
  EXPECT_LE(BusiestSecond(moves), rate + 2 * rate / 256 + portion);
}

TEST_F(RateCapTest, SocketsSharingACapShareItsRate) {
  const uint64_t rate = 200000;
  RkRateCapSet(&cap_, rate);
  // Two sockets take turns; together they keep to the one rate.
  std::vector<Move> moves;
  for (int turn = 0; turn < 400; ++turn) {
    const uint32_t portion = RkRateCapPortion(&cap_, turn % 2 == 0 ? 700 : 1 << 20);
    moves.push_back({virtualNow, portion});
    RkRateCapSpend(&cap_, portion, 0);
  }
  EXPECT_LE(BusiestSecond(moves), rate + 2 * rate / 256 + rate / 128);
}

TEST_F(RateCapTest, ExtraBytesArePacedButNotCounted) {
  RkRateCapSet(&cap_, 10000);
  const int64_t start = virtualNow;
  RkRateCapSpend(&cap_, 1000, 9000);
  EXPECT_EQ(cap_.counted.load(), 1000u);
  // One second's worth charged, less the credit a fresh cap gives: the
  // allowance behind and the allowance ahead.
  EXPECT_EQ(virtualNow - start, kSecond - 2 * RK_RATE_CAP_AHEAD_US * 1000);
}

TEST_F(RateCapTest, TheReceiveBufferAskedIsASixteenthOfASecondsWorthWithinBounds) {
  const struct {
    uint64_t rate;
    uint32_t buffer;
  } cases[] = {{1024, RK_RATE_CAP_LEAST_PORTION}, {160000, 10000}, {1ull << 40, 1u << 20}};
  for (const auto& c : cases) {
    RkRateCapSet(&cap_, c.rate);
    EXPECT_EQ(RkRateCapBuffer(&cap_), c.buffer) << c.rate;
  }
}

// Over a real loopback connection, measured on the peer's side of the wire.
constexpr uint64_t kRate = 256 * 1024;

std::string Body(size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 7 + i / 251);
  return body;
}

std::string Url(uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/";
}

// Downloads the peer's body through record under caps; what arrived.
std::string Download(RkHTTP* record, uint32_t timeoutMs) {
  int32_t status = 0;
  std::string got;
  if (RkHTTPGet(record, &status, "/", timeoutMs) != 0 || status != 200) return got;
  char block[10240];
  for (uint32_t delivered = sizeof block; delivered == sizeof block;) {
    RkHTTPRead(block, &delivered, record, sizeof block, timeoutMs);
    got.append(block, delivered);
  }
  return got;
}

// Opens record for the peer on port, its receives under receiveCap and its
// sends under sendCap (nothing: none).
bool OpenUnder(RkHTTP* record, uint16_t port, RkRateCap* receiveCap,
               RkRateCap* sendCap) {
  if (RkHTTPOpen(record, Url(port).c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr) != 0) {
    return false;
  }
  record->socket.receiveCap = receiveCap;
  record->socket.sendCap = sendCap;
  return true;
}

TEST(RateCapWire, ACappedDownloadNeverPassesTheRateOverAnySecond) {
  const std::string body = Body(3 * kRate);
  ratemeter::MeteredPeer peer(ratemeter::MeteredPeer::Direction::kDownload, body);
  RkRateCap cap;
  RkRateCapSet(&cap, kRate);
  RkHTTP record{};
  ASSERT_TRUE(OpenUnder(&record, peer.port(), &cap, nullptr));
  EXPECT_EQ(Download(&record, 30000), body);
  RkHTTPClose(&record);
  ratemeter::ExpectKeptTo(peer.figures(), kRate);
  EXPECT_GE(cap.counted.load(), body.size());
}

TEST(RateCapWire, ACappedUploadNeverPassesTheRateOverAnySecond) {
  const std::string body = Body(3 * kRate);
  ratemeter::MeteredPeer peer(ratemeter::MeteredPeer::Direction::kUpload, "ok");
  RkRateCap cap;
  RkRateCapSet(&cap, kRate);
  RkHTTP record{};
  ASSERT_TRUE(OpenUnder(&record, peer.port(), nullptr, &cap));
  int32_t status = 0;
  ASSERT_EQ(RkHTTPPost(&record, &status, "/", body.data(),
                       static_cast<uint32_t>(body.size()), 30000),
            0);
  RkHTTPClose(&record);
  EXPECT_EQ(peer.requestBody(), body);
  ratemeter::ExpectKeptTo(peer.figures(), kRate);
}

// The measurement can see a transfer above the rate: without a cap the same
// download passes it many times over.
TEST(RateCapWire, TheMeterSeesAnUncappedDownloadPassTheRate) {
  const std::string body = Body(3 * kRate);
  ratemeter::MeteredPeer peer(ratemeter::MeteredPeer::Direction::kDownload, body);
  RkHTTP record{};
  ASSERT_TRUE(OpenUnder(&record, peer.port(), nullptr, nullptr));
  EXPECT_EQ(Download(&record, 30000), body);
  RkHTTPClose(&record);
  EXPECT_GT(peer.figures().busiestSecond, kRate * 2);
}

// A receive that waits for the cap longer than its time-out is not cut: the
// time-out is the peer's to use up, not the cap's. The peer sends a second's
// worth at once and the rest two seconds after it began; the receive, with a
// time-out of a second and a half, then waits about a second for the peer
// after a second of waiting for the cap.
TEST(RateCapWire, TimeSpentWaitingForTheCapDoesNotCountAgainstATimeOut) {
  constexpr uint32_t kCap = 32 * 1024;
  const std::string body = Body(kCap * 3 / 2);
  testpeers::ScriptedPeer peer([&](int fd, int) {
    const auto begun = std::chrono::steady_clock::now();
    testpeers::SendAll(fd, body.substr(0, kCap));
    std::this_thread::sleep_until(begun + std::chrono::seconds(2));
    testpeers::SendAll(fd, body.substr(kCap));
    testpeers::ReadToClose(fd);
  });
  RkRateCap cap;
  RkRateCapSet(&cap, kCap);
  RkSocket socket{};
  socket.receiveCap = &cap;
  ASSERT_EQ(RkSocketConnect(&socket, testpeers::LOOPBACK, peer.port(), 0, 0,
                            RK_SOCK_STREAM, 0, 0, nullptr),
            0);
  std::string got(body.size(), '\0');
  uint32_t received = 0;
  EXPECT_EQ(RkSocketRecv(got.data(), &received, &socket,
                         static_cast<uint32_t>(got.size()), 1500),
            0);
  EXPECT_EQ(got, body);
  RkSocketClose(&socket);
}

}  // namespace
