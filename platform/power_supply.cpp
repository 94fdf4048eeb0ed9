#include "platform/power_supply.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// A uevent is a few hundred bytes; the kernel's limit is 2 KiB of fields.
constexpr size_t kUeventSize = 8192;
constexpr unsigned kKernelGroup = 1;

// The first line of a small sysfs attribute, without its line end; empty
// when it cannot be read.
std::string Attribute(const std::string& folder, const char* name) {
  const int fd = open((folder + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char text[64];
  ssize_t got = -1;
  do {
    got = read(fd, text, sizeof text - 1);
  } while (got < 0 && errno == EINTR);
  close(fd);
  if (got <= 0) return {};
  text[got] = '\0';
  text[strcspn(text, "\n")] = '\0';
  return text;
}

struct Supplies {
  bool battery = false;      // a battery that powers the machine
  bool discharging = false;  // one of them says so
  bool online = false;       // another supply is online
  bool offline = false;      // another supply says it is offline
};

void Take(const std::string& folder, Supplies* seen) {
  const std::string type = Attribute(folder, "type");
  if (type.empty()) return;
  if (type == "Battery") {
    if (Attribute(folder, "scope") == "Device") return;
    seen->battery = true;
    if (Attribute(folder, "status") == "Discharging") seen->discharging = true;
    return;
  }
  const std::string online = Attribute(folder, "online");
  if (online == "1") seen->online = true;
  if (online == "0") seen->offline = true;
}

}  // namespace

bool PowerOnBattery(const char* sysfsRoot) {
  if (sysfsRoot == nullptr) return false;
  const std::string classFolder = std::string(sysfsRoot) + "/class/power_supply";
  DIR* dir = opendir(classFolder.c_str());
  if (dir == nullptr) return false;
  Supplies seen;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    Take(classFolder + "/" + entry->d_name, &seen);
  }
  closedir(dir);
  return seen.battery && !seen.online && (seen.offline || seen.discharging);
}

int UeventOpen() {
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                        NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return -1;
  sockaddr_nl address = {};
  address.nl_family = AF_NETLINK;
  address.nl_groups = kKernelGroup;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

bool UeventIsPowerSupply(const char* message, size_t size) {
  static constexpr char kField[] = "SUBSYSTEM=power_supply";
  for (size_t at = 0; at < size;) {
    const size_t length = strnlen(message + at, size - at);
    if (length == sizeof kField - 1 && std::memcmp(message + at, kField, length) == 0) {
      return true;
    }
    at += length + 1;
  }
  return false;
}

bool UeventPowerSupplyChanged(int fd) {
  bool changed = false;
  char message[kUeventSize];
  for (;;) {
    sockaddr_storage from = {};
    socklen_t fromSize = sizeof from;
    const ssize_t got = recvfrom(fd, message, sizeof message, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromSize);
    if (got < 0) {
      if (errno == EINTR) continue;
      // ENOBUFS: events were lost while the socket was full; look again.
      return changed || errno == ENOBUFS;
    }
    if (from.ss_family == AF_NETLINK &&
        reinterpret_cast<const sockaddr_nl*>(&from)->nl_pid != 0) {
      continue;  // only the kernel speaks for the hardware
    }
    if (UeventIsPowerSupply(message, static_cast<size_t>(got))) changed = true;
  }
}
