#include <atomic>

#include "client/instance_check.h"
#include "facts/settings.h"

namespace {

// Until the settings are loaded the machine ID is only a default, and a
// marker removed under it could belong to another client.
std::atomic<bool> machineIdKnown{false};

}  // namespace

void InstanceCheckMachineIdKnown() {
  machineIdKnown = true;
}

void InstanceCheck(int mode) {
  InstanceCheckFor(mode, machineIdKnown ? Settings.machineId : 0);
}
