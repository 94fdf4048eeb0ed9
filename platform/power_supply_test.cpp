/*
 * Tests three things. Battery detection runs against sysfs-like trees written in scratch folders.
 * The uevent field matcher runs against hand-built messages. The uevent reader runs against a
 * datagram socket pair, and UeventOpen against the kernel's own netlink socket.
 */
#include "platform/power_supply.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testsupport/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

struct Attribute {
  const char* supply;
  const char* name;
  const char* value;
};

// Writes a sysfs-like tree of power supplies (values end in a line feed,
// as the kernel writes them) under a scratch root.
void Build(const fs::path& root, const std::vector<Attribute>& attributes) {
  for (const Attribute& a : attributes) {
    const fs::path folder = root / "class" / "power_supply" / a.supply;
    fs::create_directories(folder);
    // Each attribute is one file, so a supply folder is built from several entries sharing a
    // supply name. The trailing line feed exercises PowerOnBattery's stripping of it.
    std::ofstream(folder / a.name) << a.value << "\n";
  }
}

TEST(PowerSupply, TellsBatteryFromMains) {
  struct Case {
    const char* what;
    std::vector<Attribute> tree;
    bool onBattery;
  };
  // The cases cover a battery that counts alone when discharging, but not when Full with nothing
  // offline. A USB supply online outweighs an offline mains supply. A battery with scope Device is
  // not the machine's own.
  const Case cases[] = {
      {"a desktop: no supplies at all", {}, false},
      {"a desktop with a mains supply",
       {{"AC", "type", "Mains"}, {"AC", "online", "1"}},
       false},
      {"a laptop plugged in",
       {{"AC", "type", "Mains"},
        {"AC", "online", "1"},
        {"BAT0", "type", "Battery"},
        {"BAT0", "status", "Charging"}},
       false},
      {"a laptop unplugged",
       {{"AC", "type", "Mains"},
        {"AC", "online", "0"},
        {"BAT0", "type", "Battery"},
        {"BAT0", "status", "Discharging"}},
       true},
      {"unplugged, battery not yet discharging",
       {{"ADP1", "type", "Mains"},
        {"ADP1", "online", "0"},
        {"BAT1", "type", "Battery"},
        {"BAT1", "status", "Unknown"}},
       true},
      {"a battery discharging, no mains supply listed",
       {{"BAT0", "type", "Battery"}, {"BAT0", "status", "Discharging"}},
       true},
      {"a full battery, no mains supply listed",
       {{"BAT0", "type", "Battery"}, {"BAT0", "status", "Full"}},
       false},
      {"plugged in through USB-C, the mains supply offline",
       {{"AC", "type", "Mains"},
        {"AC", "online", "0"},
        {"ucsi", "type", "USB"},
        {"ucsi", "online", "1"},
        {"BAT0", "type", "Battery"},
        {"BAT0", "status", "Discharging"}},
       false},
      {"a desktop with a wireless mouse's battery",
       {{"hid-mouse", "type", "Battery"},
        {"hid-mouse", "scope", "Device"},
        {"hid-mouse", "status", "Discharging"}},
       false},
      {"a mains supply offline but no battery of the machine's own",
       {{"AC", "type", "Mains"},
        {"AC", "online", "0"},
        {"hid-pad", "type", "Battery"},
        {"hid-pad", "scope", "Device"}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::ScratchFolder root("tvx-sysfs");
    // The class folder is made even for the empty tree, so the first case reads an empty listing
    // rather than a missing folder.
    fs::create_directories(root / "class" / "power_supply");
    Build(root.path(), c.tree);
    EXPECT_EQ(PowerOnBattery(root.path().c_str()), c.onBattery);
  }
  EXPECT_FALSE(PowerOnBattery("/nonexistent/sysfs"));
  EXPECT_FALSE(PowerOnBattery(nullptr));
}

std::string Message(const std::vector<std::string>& fields) {
  std::string message;
  // Every field, the last included, is followed by a NUL as in a kernel uevent. std::string(1,
  // '\0') is needed because appending a plain "\0" literal would add nothing.
  for (const std::string& field : fields) message += field + std::string(1, '\0');
  return message;
}

TEST(PowerSupply, FindsThePowerSupplySubsystemInAUevent) {
  const std::string power =
      Message({"change@/devices/LNXSYSTM:00/ACPI0003:00/power_supply/AC", "ACTION=change",
               "DEVPATH=/devices/ACPI0003:00/power_supply/AC", "SUBSYSTEM=power_supply",
               "POWER_SUPPLY_ONLINE=0", "SEQNUM=4021"});
  EXPECT_TRUE(UeventIsPowerSupply(power.data(), power.size()));
  const std::string usb = Message({"add@/devices/pci0000:00/usb1/1-1", "ACTION=add",
                                   "SUBSYSTEM=usb", "DEVTYPE=usb_device"});
  EXPECT_FALSE(UeventIsPowerSupply(usb.data(), usb.size()));
  // Only the whole field counts, not a prefix, a longer name or a value.
  for (const char* field :
       {"SUBSYSTEM=power_supply_x", "SUBSYSTEM=power_suppl", "XSUBSYSTEM=power_supply",
        "DEVPATH=SUBSYSTEM=power_supply"}) {
    SCOPED_TRACE(field);
    const std::string other = Message({"change@/x", field});
    EXPECT_FALSE(UeventIsPowerSupply(other.data(), other.size()));
  }
  // A message cut short inside the field, without its terminator.
  const std::string cut = std::string("change@/x\0", 10) + "SUBSYSTEM=power_sup";
  EXPECT_FALSE(UeventIsPowerSupply(cut.data(), cut.size()));
  const std::string unterminated =
      std::string("change@/x\0", 10) + "SUBSYSTEM=power_supply";
  EXPECT_TRUE(UeventIsPowerSupply(unterminated.data(), unterminated.size()));
}

TEST(PowerSupply, ReadsEveryWaitingUeventWithoutBlocking) {
  int pair[2];
  // A non-blocking datagram pair stands in for the netlink socket. Each send is one message, and
  // the sender is not AF_NETLINK, so none is dropped as coming from a process.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, pair), 0);
  EXPECT_FALSE(UeventPowerSupplyChanged(pair[0]));  // nothing waiting

  const std::string usb = Message({"add@/x", "SUBSYSTEM=usb"});
  const std::string power = Message({"change@/y", "SUBSYSTEM=power_supply"});
  ASSERT_EQ(send(pair[1], usb.data(), usb.size(), 0), static_cast<ssize_t>(usb.size()));
  // A waiting message outside power_supply is read and taken, yet reports no change.
  EXPECT_FALSE(UeventPowerSupplyChanged(pair[0]));

  for (const std::string* m : {&usb, &power, &usb}) {
    ASSERT_EQ(send(pair[1], m->data(), m->size(), 0), static_cast<ssize_t>(m->size()));
  }
  // One power_supply message among the three is enough for true. The reader drains all of them in
  // one call, as the following false shows.
  EXPECT_TRUE(UeventPowerSupplyChanged(pair[0]));
  EXPECT_FALSE(UeventPowerSupplyChanged(pair[0]));  // all three were taken
  close(pair[0]);
  close(pair[1]);
}

TEST(PowerSupply, OpensTheKernelsUeventSocket) {
  const int fd = UeventOpen();
  ASSERT_GE(fd, 0) << strerror(errno);
  // O_NONBLOCK is a file status flag, read with F_GETFL. FD_CLOEXEC is a descriptor flag, read
  // with F_GETFD.
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  sockaddr_nl bound = {};
  socklen_t size = sizeof bound;
  // getsockname reports the multicast groups the socket was bound to.
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size), 0);
  EXPECT_EQ(bound.nl_family, AF_NETLINK);
  EXPECT_EQ(bound.nl_groups, 1u);  // the kernel's group, not udev's
  close(fd);
}

}  // namespace
