// The running client computes only when the machine is the volunteer's to
// lend: tvx4-test under a fake logind (python3-dbusmock on a private bus),
// with a fake sysfs tree whose changes the test announces on the client's
// stand-in uevent socket, and with computing and network hours a minute
// wide. Each change must act once, no sooner than the hold and within 2 s
// after it, however many changes came in a burst.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "tests/e2e_support.h"
#include "testsupport/fake_logind.h"
#include "testsupport/files.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using e2e::ClientProcess;
using e2e::Scratch;

constexpr int kHoldSeconds = 2;
constexpr auto kHold = std::chrono::seconds(kHoldSeconds);
constexpr auto kActWithin = std::chrono::seconds(2);  // after the hold
// What two readings of the clocks may differ by.
constexpr auto kEarly = std::chrono::milliseconds(100);

constexpr const char* kInUse = "+ The machine is in use\n";
constexpr const char* kIdle = "+ The machine is idle\n";
constexpr const char* kOnBattery = "+ The machine is on battery\n";
constexpr const char* kOnMains = "+ The machine is on mains power\n";

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

// "HH:MM" of a time of day in UTC, seconds after midnight.
std::string Clock24(int64_t seconds) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", static_cast<int>(seconds / 3600 % 24),
                static_cast<int>(seconds / 60 % 60));
  return text;
}

// Network hours that are shut for the next hours, so that the client waits
// quietly instead of asking the (closed) servers for work.
std::string ShutNetworkHours() {
  const int64_t now = time(nullptr) % 86400;
  return "nethours=" + Clock24(now + 6 * 3600) + "-" + Clock24(now + 7 * 3600) + "\n";
}

class Conditions : public ::testing::Test {
 protected:
  // Starts tvx4-test with these [settings] lines added.
  void Start(const std::string& settings) {
    const fs::path supplies = sysfs_ / "class" / "power_supply";
    fs::create_directories(supplies);
    scratch_.Install(
        "[settings]\nusername=e2e_tester\nteam=42\nasknet=no\nmachineid=3\n" + settings +
        "holdseconds=" + std::to_string(kHoldSeconds) +
        "\n\n[http]\nusereg=no\nactive=no\n\n"
        "[servers]\nassign1=127.0.0.1:1\nassign2=127.0.0.1:1\n\n");
    auto env = scratch_.Env();
    env["DBUS_SYSTEM_BUS_ADDRESS"] = logind_.address();
    env["TVX_TEST_SYSFS"] = sysfs_.string();
    env["TVX_TEST_UEVENT_SOCKET"] = uevents_.string();
    env["TZ"] = "UTC";
    client_ = std::make_unique<ClientProcess>(TVX4_TEST_PATH, std::vector<std::string>{},
                                              scratch_.work, env, "", true);
    ASSERT_TRUE(client_->WaitForOutput(e2e::kBenchmarking)) << client_->Output();
  }

  // Waits until text has been printed `times` times in all; how long that
  // took from `since`, or a minute and more when it never came.
  Clock::duration WaitFor(const std::string& text, size_t times,
                          Clock::time_point since) {
    const auto limit = Clock::now() + std::chrono::seconds(90);
    while (Count(client_->Output(), text) < times && Clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Clock::now() - since;
  }

  // Expects text a `times`-th time, no sooner than the hold after since and
  // within 2 s after that.
  void ExpectActed(const std::string& text, size_t times, Clock::time_point since) {
    const Clock::duration took = WaitFor(text, times, since);
    EXPECT_GE(took, kHold) << text;
    EXPECT_LE(took, kHold + kActWithin) << text << client_->Output();
  }

  // After every burst has had its hold and its 2 s, the lines printed.
  size_t Settled(const std::string& text) {
    std::this_thread::sleep_for(kHold + kActWithin);
    return Count(client_->Output(), text);
  }

  void Supply(const std::string& name, const std::string& type, const std::string& key,
              const std::string& value) {
    const fs::path folder = sysfs_ / "class" / "power_supply" / name;
    fs::create_directories(folder);
    testsupport::WriteWholeFile(folder / "type", type + "\n");
    testsupport::WriteWholeFile(folder / key, value + "\n");
  }

  // Sends one message in the kernel's uevent format to the client.
  void Announce(const std::string& subsystem) {
    const std::string message = "change@/devices/fake/" + subsystem +
                                std::string("\0ACTION=change\0SUBSYSTEM=", 25) +
                                subsystem + std::string(1, '\0');
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un to = {};
    to.sun_family = AF_UNIX;
    std::snprintf(to.sun_path, sizeof to.sun_path, "%s", uevents_.c_str());
    const ssize_t sent = sendto(fd, message.data(), message.size(), 0,
                                reinterpret_cast<const sockaddr*>(&to), sizeof to);
    close(fd);
    ASSERT_EQ(sent, static_cast<ssize_t>(message.size()));
  }

  void TearDown() override {
    if (client_ == nullptr) return;
    client_->Signal(SIGTERM);
    const e2e::ClientResult result = client_->Wait();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.errors, "");
  }

  Scratch scratch_;
  testsupport::FakeLogind logind_;
  fs::path sysfs_ = scratch_.root / "sys";
  fs::path uevents_ = scratch_.root / "uevents";
  std::unique_ptr<ClientProcess> client_;
};

TEST_F(Conditions, IdleAndBusyActOnceAfterTheHold) {
  ASSERT_TRUE(logind_.SetIdle(true));
  Start("idleonly=yes\n" + ShutNetworkHours());
  ASSERT_TRUE(client_->WaitForOutput(kIdle)) << client_->Output();
  EXPECT_EQ(Count(client_->Output(), kInUse), 0u);

  Clock::time_point changed = Clock::now();
  ASSERT_TRUE(logind_.SetIdle(false));
  ExpectActed(kInUse, 1, changed);

  changed = Clock::now();
  ASSERT_TRUE(logind_.SetIdle(true));
  ExpectActed(kIdle, 2, changed);

  // A key touched: busy and idle again within the hold, no action.
  ASSERT_TRUE(logind_.SetIdle(false));
  ASSERT_TRUE(logind_.SetIdle(true));
  EXPECT_EQ(Settled(kInUse), 1u);
  EXPECT_EQ(Count(client_->Output(), kIdle), 2u);

  // A burst that ends busy: one action, the hold counted from its last change.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(logind_.SetIdle(false));
    ASSERT_TRUE(logind_.SetIdle(true));
  }
  changed = Clock::now();
  ASSERT_TRUE(logind_.SetIdle(false));
  ExpectActed(kInUse, 2, changed);
  EXPECT_EQ(Settled(kInUse), 2u);
  EXPECT_EQ(Count(client_->Output(), kIdle), 2u);
}

TEST_F(Conditions, BatteryAndMainsFollowPowerSupplyUevents) {
  Supply("AC", "Mains", "online", "1");
  Supply("BAT0", "Battery", "status", "Charging");
  Start("mainsonly=yes\n" + ShutNetworkHours());
  ASSERT_TRUE(client_->WaitForOutput(kOnMains));

  // The tree changes, but an event of another subsystem is no reason to look.
  Supply("AC", "Mains", "online", "0");
  Supply("BAT0", "Battery", "status", "Discharging");
  Announce("usb");
  EXPECT_EQ(Settled(kOnBattery), 0u);

  Clock::time_point changed = Clock::now();
  Announce("power_supply");
  ExpectActed(kOnBattery, 1, changed);

  // Plugged in and out and in again, each announced: one action.
  Supply("AC", "Mains", "online", "1");
  Announce("power_supply");
  Supply("AC", "Mains", "online", "0");
  Announce("power_supply");
  changed = Clock::now();
  Supply("AC", "Mains", "online", "1");
  Announce("power_supply");
  Announce("power_supply");
  ExpectActed(kOnMains, 2, changed);
  EXPECT_EQ(Settled(kOnMains), 2u);
  EXPECT_EQ(Count(client_->Output(), kOnBattery), 1u);
}

TEST_F(Conditions, HoursOpenAndCloseAtTheirEdges) {
  // A window from the next whole minute (at least 5 s away) to the one after.
  const int64_t now = time(nullptr);
  int64_t opens = (now / 60 + 1) * 60;
  if (opens - now < 5) opens += 60;
  const std::string span = Clock24(opens % 86400) + "-" + Clock24((opens + 60) % 86400);
  Start("computehours=" + span + "\nnethours=" + span + "\n");
  ASSERT_TRUE(client_->WaitForOutput("+ Outside the computing hours (until "));
  ASSERT_TRUE(
      client_->WaitForOutput("+ Outside the network hours: transfers wait (until "));
  ASSERT_TRUE(client_->WaitForOutput("- Waiting for the network hours (they open "));
  EXPECT_EQ(Count(client_->Output(), "to get work failed"), 0u);

  const auto edge = [](int64_t at) {
    const auto wall = std::chrono::system_clock::from_time_t(static_cast<time_t>(at));
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                              wall - std::chrono::system_clock::now());
  };
  const Clock::time_point opening = edge(opens);
  const std::string inside = "+ Inside the computing hours\n";
  const Clock::duration opened = WaitFor(inside, 1, opening);
  EXPECT_GE(opened, -kEarly);
  EXPECT_LE(opened, kActWithin) << client_->Output();
  EXPECT_LE(WaitFor("+ Inside the network hours: transfers may go on\n", 1, opening),
            kActWithin);
  // The fetch that waited goes now (and fails: the servers are closed).
  EXPECT_LE(WaitFor("to get work failed", 1, opening), kActWithin + kActWithin);

  const Clock::time_point closing = edge(opens + 60);
  const Clock::duration closed =
      WaitFor("+ Outside the computing hours (until ", 2, closing);
  EXPECT_GE(closed, -kEarly);
  EXPECT_LE(closed, kActWithin) << client_->Output();
  // The network hours close at the same edge, logged just after.
  EXPECT_LE(WaitFor("+ Outside the network hours: transfers wait (until ", 2, closing),
            kActWithin);
  EXPECT_EQ(Count(client_->Output(), inside), 1u);

  // The fetch, failing on, waits again: no attempt once the retry waits
  // (at most 3 s in this client) have had their turn.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const size_t attempts = Count(client_->Output(), "to get work failed");
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_EQ(Count(client_->Output(), "to get work failed"), attempts);
  EXPECT_EQ(Count(client_->Output(), "- Waiting for the network hours (they open "), 2u);
}

}  // namespace
