// A connection to the D-Bus system bus of our own, small enough for a
// client that asks one service a few questions and follows its signals:
// connect to the bus's UNIX socket, authenticate with the process's user
// (EXTERNAL), say Hello, then send method calls and frame what arrives.
//
// The bus is the one DBUS_SYSTEM_BUS_ADDRESS names (its first "unix:path="
// or "unix:abstract=" address), else /run/dbus/system_bus_socket. A
// connection is owned by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/dbus_wire.h"

// Messages longer than this are read past and dropped; the client's
// questions and the signals it follows are far shorter.
inline constexpr size_t SYSTEM_BUS_MESSAGE_MAX = 64 * 1024;

struct SystemBus {
  int fd = -1;
  uint32_t serial = 0;    // of the last call sent
  std::string received;   // bytes of messages not yet whole
  uint64_t dropping = 0;  // bytes of an overlong message still to read past
};

// Connects, authenticates and says Hello; every step waits at most
// timeoutMs. 0, or -1 with the bus closed.
int SystemBusOpen(SystemBus* bus, uint32_t timeoutMs);

// Sends call; *serial (when given) receives its number, which the reply
// names. 0, or -1 when the connection failed.
int SystemBusCall(SystemBus* bus, const DbusCall& call, uint32_t* serial);

// Called for each whole message received, with its parsed header.
using SystemBusHandler = void (*)(void* context, const uint8_t* message, size_t size,
                                  const DbusHeader& header);

// Reads what has arrived, without blocking, and hands each whole message to
// handler; malformed messages are dropped. 0, or -1 when the bus hung up or
// sent something that is not D-Bus (the connection is then useless; close it).
int SystemBusReceive(SystemBus* bus, SystemBusHandler handler, void* context);

// Closes the connection (if open) and forgets what was received.
void SystemBusClose(SystemBus* bus);
