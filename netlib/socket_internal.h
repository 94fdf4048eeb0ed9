// Steps shared by the socket operations; not part of the library's interface.
#pragma once

#include <cstdint>

#include "netlib/socket.h"

struct Mutex;

// The lock that serialises every name lookup of the process. It exists once
// RkNetInit has succeeded.
Mutex* ResolverLock();

// Closes the system socket of a connected record and marks it closed,
// without starting the network layer. 0, or RK_SOCKET_CLOSE when the
// system's close failed (the record is closed all the same).
int SocketDrop(RkSocket* socket);

// The direct connect: create, optionally bind, connect, learn the own end.
// On failure the record is closed and the code is one of RK_SOCKET_SYSTEM,
// RK_SOCKET_BIND or RK_SOCKET_FAILED.
int SocketConnectDirect(RkSocket* socket, uint32_t remoteAddress, uint16_t remotePort,
                        uint32_t localAddress, uint16_t localPort, int32_t type);

// Runs the SOCKS handshake on a record already connected to the proxy,
// asking it to connect to remoteAddress:remotePort. user and password are
// zero-terminated and at most 63 bytes each. On failure the record is closed.
int SocksNegotiate(RkSocket* socket, uint32_t remoteAddress, uint16_t remotePort,
                   const char* user, const char* password);
