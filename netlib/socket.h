// Blocking IPv4 sockets, direct or through a SOCKS 4 or SOCKS 5 proxy.
//
// An RkSocket is a plain record owned by its user; a zero-filled record is
// closed and ready for use, and nothing needs releasing except a connected
// socket (RkSocketClose). Addresses and ports cross this interface in host
// byte order. A record is used by one thread at a time and carries no lock;
// name lookups are serialised by a process-wide resolver lock.
//
// Every operation returns 0 or one of the RK_SOCKET_* codes below, except
// RkResolveHost, which returns a count. Nothing here prints or logs. Every
// descriptor opened here is close-on-exec, and sends never raise SIGPIPE.
//
// Failure of a send or receive closes the socket, except a time-out of
// RkSocketRecv (RK_SOCKET_TIMEOUT): the socket stays connected and the
// received count keeps the bytes that did arrive.
//
// A record may name a rate cap for each direction (netlib/rate_cap.h),
// before it is connected: its sends and receives then keep to the cap's
// rate and are counted by it. Time spent waiting for a cap never counts
// against a receive's time-out: the time-out is the peer's.
#pragma once

#include <cstdint>

#include "netlib/rate_cap.h"

inline constexpr int RK_SOCK_STREAM = 85;
inline constexpr int RK_SOCK_DGRAM = 153;

inline constexpr int RK_SOCKET_FAILED = -1;  // refused or failed; SOCKS request rejected
inline constexpr int RK_SOCKET_BIND = -2;    // binding the local address failed
inline constexpr int RK_SOCKET_PROXY_UNREACHABLE =
    -3;                                          // the SOCKS proxy could not be reached
inline constexpr int RK_SOCKET_PROXY_PORT = -4;  // SOCKS proxy port of 0
inline constexpr int RK_SOCKET_CREDENTIALS =
    -5;  // bad credential text, authentication refused
inline constexpr int RK_SOCKET_CONNECTED = -6;  // the record is already connected
inline constexpr int RK_SOCKET_LOST =
    -7;  // not connected, lost, peer closed, send failed
inline constexpr int RK_SOCKET_TIMEOUT = -8;    // nothing arrived in time, or no clock
inline constexpr int RK_SOCKET_TYPE = -9;       // wrong socket type for the operation
inline constexpr int RK_SOCKET_ARGUMENT = -10;  // missing argument or zero length
inline constexpr int RK_SOCKET_CLOSE = -11;     // closing the system socket failed
inline constexpr int RK_SOCKET_SYSTEM = -12;    // a system socket call failed
inline constexpr int RK_SOCKET_START = -13;     // the socket library could not be started

// Longest SOCKS credential text plus its terminating zero.
inline constexpr uint32_t RK_SOCKS_CREDENTIALS_SIZE = 64;

struct RkSocket {
  int64_t handle;          // system descriptor, meaningful only while connected
  int32_t state;           // 0 closed, 1 connected
  int32_t type;            // RK_SOCK_STREAM or RK_SOCK_DGRAM
  uint32_t remoteAddress;  // the final destination, even through SOCKS
  uint32_t localAddress;   // own end after the connect (of the proxy link with SOCKS)
  uint16_t remotePort;
  uint16_t localPort;
  char
      socksCredentials[RK_SOCKS_CREDENTIALS_SIZE];  // "user;password" when SOCKS was used
  uint32_t socksAddress;                            // 0 for a direct connection
  uint16_t socksPort;
  // Not owned; nothing for no cap. Kept by connect and close.
  RkRateCap* receiveCap;
  RkRateCap* sendCap;
  // Under a receive cap: the receive buffer the system granted, charged to
  // the cap with the first bytes received after each send (windowDue 1),
  // since the peer may fill it before anything is read.
  uint32_t window;
  int32_t windowDue;
};

// Starts the network layer once per process, even when threads race, and
// makes sure the resolver lock exists. 0, or -1 if the socket library cannot
// be started (never on Linux). The other operations call it themselves.
int RkNetInit();

// Stores up to capacity IPv4 addresses of host in addresses and returns how
// many; 0 on any failure (missing array or name, capacity 0, no result). A
// dotted address is converted without a lookup and yields exactly one.
// Others are looked up under the resolver lock, in the order returned.
uint32_t RkResolveHost(uint32_t* addresses, uint32_t capacity, const char* host);

// Connects a closed record to remoteAddress:remotePort, with a datagram
// socket for RK_SOCK_DGRAM and a stream socket for any other type value (send
// and receive refuse only the datagram kind). A non-zero local address or
// port binds the socket there first (with address reuse). A non-zero
// socksAddress goes through that SOCKS proxy: credentials is "user;password"
// (missing means empty), shorter than 64 characters; an empty password
// selects SOCKS 4 with the user name as its user id, any other SOCKS 5 with
// user name and password authentication. Blocks for as long as the system's
// connect does; SOCKS replies are awaited for 120 s each.
int RkSocketConnect(RkSocket* socket, uint32_t remoteAddress, uint16_t remotePort,
                    uint32_t localAddress, uint16_t localPort, int32_t type,
                    uint32_t socksAddress, uint16_t socksPort, const char* credentials);

// Sends all length bytes of data on a connected stream socket; *sent counts
// what the system accepted, which is length on success.
int RkSocketSend(RkSocket* socket, uint32_t* sent, const void* data, uint32_t length);

// Receives exactly wanted bytes into destination within timeoutMs for the
// whole call (0 polls once). *received counts the bytes stored, also on
// failure. RK_SOCKET_TIMEOUT leaves the socket connected.
int RkSocketRecv(void* destination, uint32_t* received, RkSocket* socket, uint32_t wanted,
                 uint32_t timeoutMs);

// Receives what has arrived, at least one byte and at most capacity, waiting
// up to timeoutMs for the first. *received counts the bytes stored. Failures
// as for RkSocketRecv; RK_SOCKET_TIMEOUT when nothing came in time.
int RkSocketRecvSome(void* destination, uint32_t* received, RkSocket* socket,
                     uint32_t capacity, uint32_t timeoutMs);

// Closes a connected record; a closed one is left alone (0). The record is
// marked closed whatever the system reports; RK_SOCKET_CLOSE tells that the
// system's close failed.
int RkSocketClose(RkSocket* socket);
