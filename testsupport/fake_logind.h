// A fake logind for tests: a private D-Bus daemon on a socket in a scratch
// folder and python3-dbusmock's logind template on it, both started by the
// test and stopped when the FakeLogind ends. Point the code under test at
// address() through DBUS_SYSTEM_BUS_ADDRESS.
//
// Starting throws std::runtime_error when the daemon or the mock does not
// come up (missing packages: dbus, python3-dbusmock).
#pragma once

#include <sys/types.h>

#include <string>

#include "testsupport/scratch_folder.h"

namespace testsupport {

class FakeLogind {
 public:
  FakeLogind();
  ~FakeLogind();
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  // "unix:path=<folder>/system_bus_socket"
  const std::string& address() const { return address_; }

  // Sets the Manager's IdleHint, which sends PropertiesChanged to whoever
  // listens; false when dbus-send failed.
  bool SetIdle(bool idle);

 private:
  ScratchFolder folder_{"tvx-logind"};
  std::string address_;
  pid_t daemon_ = -1;
  pid_t mock_ = -1;
};

}  // namespace testsupport
