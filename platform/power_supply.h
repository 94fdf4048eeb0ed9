// Whether the machine runs on battery, from the kernel's power-supply class
// in sysfs, and the kernel's uevents that say when to look again.
//
// Each folder under <root>/class/power_supply is one supply with text
// attributes: "type" (Battery, Mains, USB, UPS, ...), "online" (1 or 0, for
// what is not a battery), "status" (Charging, Discharging, Full, ...) and,
// for batteries that power a device rather than the machine (a wireless
// mouse), "scope" Device.
#pragma once

#include <cstddef>

// The sysfs root of the running system.
inline constexpr const char* POWER_SUPPLY_SYSFS = "/sys";

// Whether the machine runs on battery now: it has a battery of its own, no
// other supply is online, and either one of them says it is offline or a
// battery says it is discharging. A machine with no battery of its own is
// never on battery, nor is one whose supplies tell nothing either way (a
// battery "Full" with no mains supply listed). sysfsRoot is read fresh on
// every call; a missing or unreadable tree reads as no battery.
bool PowerOnBattery(const char* sysfsRoot);

// Opens a socket that receives the kernel's uevents (NETLINK_KOBJECT_UEVENT,
// its kernel group), close-on-exec and non-blocking: the descriptor, or -1
// with errno. The caller closes it.
int UeventOpen();

// Reads every waiting message from fd (UeventOpen's socket, or a datagram
// socket standing in for it in tests): true when one concerns a power
// supply (its SUBSYSTEM=power_supply). On a netlink socket, messages that
// come from a process rather than the kernel are ignored. Never blocks.
bool UeventPowerSupplyChanged(int fd);

// Whether one uevent message (KEY=VALUE fields separated by NUL bytes,
// after an "action@devpath" line) names the power_supply subsystem.
bool UeventIsPowerSupply(const char* message, size_t size);
