// Linked only into tvx4-test, the client built for the end-to-end tests:
// TVX_TEST_SYSFS names a folder that stands in for /sys, and
// TVX_TEST_UEVENT_SOCKET a path where the client binds a datagram socket in
// place of the kernel's uevent socket, so that a test can change a fake
// power supply and announce it as the kernel would (a test cannot make the
// kernel send uevents). The installed client has neither.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "client/conditions.h"

namespace {

int OpenTestSocket() {
  const char* path = std::getenv("TVX_TEST_UEVENT_SOCKET");
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (path == nullptr || std::strlen(path) >= sizeof address.sun_path) return -1;
  std::strcpy(address.sun_path, path);
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int Install() {
  const char* root = std::getenv("TVX_TEST_SYSFS");
  if (root != nullptr) ConditionsTestSeams(root, OpenTestSocket);
  return 1;
}

const int installed = Install();

}  // namespace
