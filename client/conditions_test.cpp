// The conditions watcher where its thread cannot start: the system bus
// (a fake logind), the uevent socket and the timer it opened are closed
// again, rather than left open with nobody to read them.
#include "client/conditions.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "facts/settings.h"
#include "testsupport/fake_logind.h"
#include "testsupport/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

// The descriptors open in this process now.
std::set<int> OpenFds() {
  std::set<int> fds;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    fds.insert(std::stoi(entry.path().filename().string()));
  }
  // The one the iterator itself had open is closed again by now.
  std::set<int> open;
  for (const int fd : fds) {
    if (fcntl(fd, F_GETFD) != -1) open.insert(fd);
  }
  return open;
}

// The end of the uevent stand-in that the test keeps.
int ueventPeer = -1;
int OpenPair() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  ueventPeer = pair[1];
  return pair[0];
}

// What was open when the watcher's thread was to start; no thread starts.
std::set<int> openAtStart;
int FailToStart(ThreadId* out, ThreadEntry, void*, uint32_t) {
  openAtStart = OpenFds();
  if (out != nullptr) *out = 0;
  return -1;
}

TEST(Conditions, AWatcherWhoseThreadCannotStartClosesWhatItOpened) {
  testsupport::FakeLogind logind;
  ASSERT_TRUE(logind.SetIdle(true));
  ASSERT_EQ(setenv("DBUS_SYSTEM_BUS_ADDRESS", logind.address().c_str(), 1), 0);
  const testsupport::ScratchFolder sysfs("tvx-sysfs");
  fs::create_directories(sysfs.path() / "class" / "power_supply");
  ConditionsTestSeams(sysfs.path().c_str(), OpenPair, FailToStart);
  Settings.idleOnly = true;
  Settings.mainsOnly = true;

  const std::set<int> before = OpenFds();
  ConditionsStart();
  const std::set<int> after = OpenFds();

  ASSERT_GE(ueventPeer, 0);
  // The bus, both ends of the uevent pair and the timer were open then...
  EXPECT_GE(openAtStart.size(), before.size() + 4);
  // ...and of them only the test's own end is left.
  std::set<int> expected = before;
  expected.insert(ueventPeer);
  EXPECT_EQ(after, expected);
  close(ueventPeer);
}

}  // namespace
