/*
 * Opens an RkSocket's connection, either straight to the destination or through a SOCKS proxy.
 * RkSocketConnect checks the record and starts the network layer, then calls either
 * SocketConnectDirect or ConnectThroughSocks. ConnectThroughSocks checks the proxy port and the
 * credentials, opens the proxy link with SocketConnectDirect, and lets SocksNegotiate ask the
 * proxy for the destination. SocketConnectDirect marks the record connected as soon as it has a
 * descriptor, so that every later failure passes through Fail and closes it. Under a receive cap,
 * the receive buffer is limited before bind and connect.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "netlib/socket.h"
#include "netlib/socket_internal.h"

namespace {

sockaddr_in MakeAddress(uint32_t address, uint16_t port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_addr.s_addr = htonl(address);
  result.sin_port = htons(port);
  return result;
}

// A connect interrupted by a signal goes on in the background; wait for it to
// finish and fetch its outcome instead of starting a second one.
bool ConnectBlocking(int fd, const sockaddr_in& peer) {
  if (connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0)
    return true;
  if (errno != EINTR) return false;
  pollfd waiting{fd, POLLOUT, 0};
  int ready;
  do {
    // Waits with no time limit for the background connect to finish, and waits again if a signal
    // interrupts the wait.
    ready = poll(&waiting, 1, -1);
  } while (ready < 0 && errno == EINTR);
  int error = 0;
  socklen_t size = sizeof error;
  // An error or hang-up event also makes poll return 1, so the outcome comes from SO_ERROR, which
  // is non-zero when the connect failed.
  return ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 &&
         error == 0;
}

// Binds to the asked local end; RK_SOCKET_SYSTEM or RK_SOCKET_BIND on failure.
int BindLocal(int fd, uint32_t localAddress, uint16_t localPort) {
  const int reuse = 1;
  // Address reuse lets a local port still held by an earlier closed connection be bound again.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
    return RK_SOCKET_SYSTEM;
  }
  const sockaddr_in local = MakeAddress(localAddress, localPort);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return RK_SOCKET_BIND;
  }
  return 0;
}

// Under a receive cap, the receive buffer the cap asks for (charged to it
// with the first bytes received). RK_SOCKET_SYSTEM when the system refuses.
int LimitReceiveBuffer(RkSocket* socket, int fd) {
  // Cleared first, so that a refused limit leaves nothing to charge.
  socket->windowDue = 0;
  if (RkRateCapLimitBuffer(socket->receiveCap, fd, &socket->window) != 0) {
    return RK_SOCKET_SYSTEM;
  }
  // With no cap the window is 0, so nothing is charged to a cap.
  socket->windowDue = socket->window != 0 ? 1 : 0;
  return 0;
}

// The record with the failure's code; the socket is closed first.
int Fail(RkSocket* socket, int code) {
  // The close result is ignored here: the caller's code tells the actual failure.
  SocketDrop(socket);
  return code;
}

// Splits "user;password" into its halves; false for a second semicolon.
bool SplitCredentials(const char* credentials, char* user, char* password) {
  user[0] = password[0] = '\0';
  if (credentials == nullptr) return true;
  const char* semicolon = std::strchr(credentials, ';');
  if (semicolon == nullptr) {
    std::strcpy(user, credentials);
    return true;
  }
  // For example "a;b;c" is refused, "a;b" gives user a and password b, and "a" gives user a with
  // an empty password.
  if (std::strchr(semicolon + 1, ';') != nullptr) return false;
  // Both halves fit their 64-byte arrays only because the caller has already rejected credential
  // text of 64 characters or more.
  std::memcpy(user, credentials, static_cast<size_t>(semicolon - credentials));
  user[semicolon - credentials] = '\0';
  std::strcpy(password, semicolon + 1);
  return true;
}

int ConnectThroughSocks(RkSocket* socket, uint32_t remoteAddress, uint16_t remotePort,
                        uint32_t localAddress, uint16_t localPort, int32_t type,
                        uint32_t socksAddress, uint16_t socksPort,
                        const char* credentials) {
  if (type == RK_SOCK_DGRAM) return RK_SOCKET_TYPE;
  if (socksPort == 0) return RK_SOCKET_PROXY_PORT;
  // strnlen stops at 64, so 63 characters plus the zero is the longest text accepted.
  if (credentials != nullptr &&
      strnlen(credentials, RK_SOCKS_CREDENTIALS_SIZE) >= RK_SOCKS_CREDENTIALS_SIZE) {
    return RK_SOCKET_CREDENTIALS;
  }
  char user[RK_SOCKS_CREDENTIALS_SIZE];
  char password[RK_SOCKS_CREDENTIALS_SIZE];
  if (!SplitCredentials(credentials, user, password)) return RK_SOCKET_CREDENTIALS;

  const int linked = SocketConnectDirect(socket, socksAddress, socksPort, localAddress,
                                         localPort, RK_SOCK_STREAM);
  // Only a refused or failed proxy link becomes PROXY_UNREACHABLE; bind and system codes pass
  // through unchanged.
  if (linked != 0)
    return linked == RK_SOCKET_FAILED ? RK_SOCKET_PROXY_UNREACHABLE : linked;
  const int granted = SocksNegotiate(socket, remoteAddress, remotePort, user, password);
  if (granted != 0) return granted;

  // Overwrites the remote fields that SocketConnectDirect set for the proxy, so they name the
  // final destination. The local fields stay those of the proxy link.
  socket->socksAddress = socksAddress;
  socket->socksPort = socksPort;
  std::memset(socket->socksCredentials, 0, sizeof socket->socksCredentials);
  if (credentials != nullptr) std::strcpy(socket->socksCredentials, credentials);
  socket->remoteAddress = remoteAddress;
  socket->remotePort = remotePort;
  socket->type = type;
  return 0;
}

}  // namespace

int SocketConnectDirect(RkSocket* socket, uint32_t remoteAddress, uint16_t remotePort,
                        uint32_t localAddress, uint16_t localPort, int32_t type) {
  // Any type value other than RK_SOCK_DGRAM gets a stream socket.
  const int kind = type == RK_SOCK_DGRAM ? SOCK_DGRAM : SOCK_STREAM;
  const int fd = ::socket(AF_INET, kind | SOCK_CLOEXEC, 0);
  if (fd < 0) return RK_SOCKET_SYSTEM;
  socket->handle = fd;
  socket->state = 1;  // so that every failure below closes it

  // Done before connecting, so the window offered during the handshake is already the limited one.
  if (const int limited = LimitReceiveBuffer(socket, fd); limited != 0) {
    return Fail(socket, limited);
  }
  if (localAddress != 0 || localPort != 0) {
    const int bound = BindLocal(fd, localAddress, localPort);
    if (bound != 0) return Fail(socket, bound);
  }
  if (!ConnectBlocking(fd, MakeAddress(remoteAddress, remotePort))) {
    return Fail(socket, RK_SOCKET_FAILED);
  }
  sockaddr_in own{};
  socklen_t size = sizeof own;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &size) != 0) {
    return Fail(socket, RK_SOCKET_SYSTEM);
  }
  socket->localAddress = ntohl(own.sin_addr.s_addr);
  socket->localPort = ntohs(own.sin_port);
  socket->remoteAddress = remoteAddress;
  socket->remotePort = remotePort;
  socket->type = type;
  // Clears the proxy fields, so that a reused record does not keep a proxy from an earlier
  // connection.
  socket->socksAddress = 0;
  socket->socksPort = 0;
  return 0;
}

int RkSocketConnect(RkSocket* socket, uint32_t remoteAddress, uint16_t remotePort,
                    uint32_t localAddress, uint16_t localPort, int32_t type,
                    uint32_t socksAddress, uint16_t socksPort, const char* credentials) {
  if (socket == nullptr) return RK_SOCKET_ARGUMENT;
  if (socket->state != 0) return RK_SOCKET_CONNECTED;
  if (RkNetInit() != 0) {
    socket->state = 0;
    return RK_SOCKET_START;
  }
  if (socksAddress == 0) {
    return SocketConnectDirect(socket, remoteAddress, remotePort, localAddress, localPort,
                               type);
  }
  const int result =
      ConnectThroughSocks(socket, remoteAddress, remotePort, localAddress, localPort,
                          type, socksAddress, socksPort, credentials);
  // Failures before the proxy link leave the record closed, and failures of the link close it
  // themselves. Only a negotiation failure leaves a connected descriptor, and this closes it.
  if (result != 0 && socket->state != 0) SocketDrop(socket);
  return result;
}
